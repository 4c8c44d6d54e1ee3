/*
 * Keeps blocks off the chain by hash, with byHeight_ to find the lowest and children_ to go from
 * parent to child. Add stores a block and trims the store to its limit, Assemble joins a branch
 * downwards to the chain and upwards through its longest run, and PruneAtOrBelow discards old
 * heights. Unlike the other two containers, byHeight_ is not touched by erase, so callers must
 * update it themselves.
 */
#include "core/blockchain/side_branches.hpp"

#include <algorithm>

namespace orvane::blockchain {

void SideBranches::Add(const types::Block& block) {
  if (!block.Header) return;
  const types::Hash hash = types::HeaderHash(*block.Header);
  if (!blocks_.emplace(hash, block).second) return;
  byHeight_.emplace(block.Header->Height, hash);
  children_.emplace(block.Header->PrevBlockHash, hash);
  // The new block is counted too, so it is dropped straight away if it is the lowest.
  while (blocks_.size() > kMaxSideBlocks) {
    auto lowest = byHeight_.begin();
    const types::Hash gone = lowest->second;
    byHeight_.erase(lowest);
    erase(gone);
  }
}

void SideBranches::erase(const types::Hash& hash) {
  auto it = blocks_.find(hash);
  if (it == blocks_.end()) return;
  auto [first, last] = children_.equal_range(it->second.Header->PrevBlockHash);
  for (auto c = first; c != last; ++c) {
    if (c->second == hash) {
      children_.erase(c);
      break;
    }
  }
  blocks_.erase(it);
}

// Each child's run is that child followed by its own longest descent; the longest wins, and the
// first found wins a tie.
std::vector<types::Hash> SideBranches::longestDescent(const types::Hash& hash) const {
  std::vector<types::Hash> best;
  auto [first, last] = children_.equal_range(hash);
  for (auto c = first; c != last; ++c) {
    std::vector<types::Hash> run = longestDescent(c->second);
    run.insert(run.begin(), c->second);
    if (run.size() > best.size()) best = std::move(run);
  }
  return best;
}

SideBranches::Assembled SideBranches::Assemble(const types::Hash& block,
                                               const std::function<bool(const types::Hash&)>& inChain) const {
  Assembled out;
  types::Hash at = block;
  while (true) {
    auto it = blocks_.find(at);
    if (it == blocks_.end()) {
      out.blocks.clear();
      out.missing = at;
      return out;
    }
    // This name hides the parameter inside the loop only; the longestDescent call below gets the
    // hash that was asked for.
    const types::Block& block = it->second;
    out.blocks.push_back(block);
    out.lowest = block.Header->Height;
    if (inChain(block.Header->PrevBlockHash)) break;
    at = block.Header->PrevBlockHash;
  }
  std::reverse(out.blocks.begin(), out.blocks.end());
  for (const auto& hash : longestDescent(block)) out.blocks.push_back(blocks_.at(hash));
  return out;
}

void SideBranches::PruneAtOrBelow(uint64_t height) {
  auto end = byHeight_.upper_bound(height);
  // erase takes a reference to the hash inside the byHeight_ node, so the nodes go only after the
  // loop.
  for (auto it = byHeight_.begin(); it != end; ++it) erase(it->second);
  byHeight_.erase(byHeight_.begin(), end);
}

}  // namespace orvane::blockchain
