/*
 * Holds blocks that sit off the chain until a branch can be joined up. blocks_ owns the entries,
 * while byHeight_, byPeer_, peerBytes_, children_ and bytes_ are derived from it and must change
 * with it. Add fills them, and erase is the one place that takes a block out again, so eviction,
 * Take, Prune and DropPeer all go through it. Assemble reads blocks_ to walk down to the chain,
 * then children_ to follow the longest kept run upwards.
 */
#include "core/blockchain/side_blocks.hpp"

#include <algorithm>

namespace orvane::blockchain {

bool SideBlocks::Add(const types::Block& block, size_t bytes, PeerId from, bool fetched,
                     uint64_t head) {
  // With the default limits and head at 100, heights 37 to 1100 pass: 37 + 64 is above 100, 36 +
  // 64 is not.
  if (!block.Header || !InWindow(block.Header->Height, head)) return false;
  const types::Hash hash = types::HeaderHash(*block.Header);
  // A duplicate must stop here, before the indexes and byte counts are charged a second time.
  if (!blocks_.emplace(hash, Entry{block, bytes, from, fetched}).second) return false;
  const uint64_t height = block.Header->Height;
  byHeight_.emplace(height, hash);
  children_.emplace(block.Header->PrevBlockHash, hash);
  bytes_ += bytes;
  if (!fetched) {
    byPeer_[from].emplace(height, hash);
    peerBytes_[from] += bytes;
  }
  // The new block is already counted, so it competes with the others and may be the one to go. In
  // that case return at once: erase may have dropped the peer's entries, and reading
  // peerBytes_[from] again would recreate one.
  while (!fetched && peerBytes_[from] > limits_.MaxPeerBytes) {
    if (evictFarthest(byPeer_[from], head) == hash) return false;
  }
  while (bytes_ > limits_.MaxBytes) {
    if (evictFarthest(byHeight_, head) == hash) return false;
  }
  return true;
}

// The index is sorted by height, so the farthest block is at one of its two ends. byHeight must
// not be empty. On a tie the higher end goes: with head 100 and ends 90 and 110, 110 is evicted.
types::Hash SideBlocks::evictFarthest(const std::multimap<uint64_t, types::Hash>& byHeight,
                                      uint64_t head) {
  const auto low = byHeight.begin();
  const auto high = std::prev(byHeight.end());
  const uint64_t below = low->first < head ? head - low->first : 0;
  const uint64_t above = high->first > head ? high->first - head : 0;
  // A copy, because erase removes the index node holding this hash and may destroy byHeight itself
  // when it is a peer's last block.
  const types::Hash gone = above >= below ? high->second : low->second;
  erase(gone);
  return gone;
}

void SideBlocks::erase(const types::Hash& hash) {
  auto it = blocks_.find(hash);
  if (it == blocks_.end()) return;
  const Entry& e = it->second;
  const uint64_t height = e.block.Header->Height;
  auto dropFrom = [&](std::multimap<uint64_t, types::Hash>& index) {
    // Several blocks can share a height, so the hash picks the right one.
    auto [first, last] = index.equal_range(height);
    for (auto i = first; i != last; ++i) {
      if (i->second == hash) {
        index.erase(i);
        return;
      }
    }
  };
  dropFrom(byHeight_);
  if (!e.fetched) {
    auto peer = byPeer_.find(e.from);
    dropFrom(peer->second);
    peerBytes_[e.from] -= e.bytes;
    // Dropping empty entries keeps both peer maps limited to peers that have announced blocks in
    // the store.
    if (peer->second.empty()) {
      byPeer_.erase(peer);
      peerBytes_.erase(e.from);
    }
  }
  auto [first, last] = children_.equal_range(e.block.Header->PrevBlockHash);
  for (auto c = first; c != last; ++c) {
    if (c->second == hash) {
      children_.erase(c);
      break;
    }
  }
  bytes_ -= e.bytes;
  // Last, because e refers into this entry and is read up to the line above.
  blocks_.erase(it);
}

types::Block SideBlocks::Take(const types::Hash& hash) {
  auto it = blocks_.find(hash);
  if (it == blocks_.end()) return {};
  // Copied out first, since erase destroys the entry.
  types::Block block = it->second.block;
  erase(hash);
  return block;
}

std::vector<types::Hash> SideBlocks::Children(const types::Hash& hash) const {
  std::vector<types::Hash> out;
  auto [first, last] = children_.equal_range(hash);
  for (auto c = first; c != last; ++c) out.push_back(c->second);
  return out;
}

size_t SideBlocks::PeerBytes(PeerId from) const {
  auto it = peerBytes_.find(from);
  return it == peerBytes_.end() ? 0 : it->second;
}

std::vector<types::Hash> SideBlocks::longestDescent(const types::Hash& hash) const {
  // Iterative: a branch may be a thousand blocks long.
  std::unordered_map<types::Hash, size_t> depth;  // the longest run below each visited block
  // Each block is pushed twice: the first visit queues its children, the second, reached once they
  // are all done, computes its depth from theirs.
  std::vector<std::pair<types::Hash, bool>> stack{{hash, false}};
  while (!stack.empty()) {
    auto [at, expanded] = stack.back();
    stack.pop_back();
    auto [first, last] = children_.equal_range(at);
    if (!expanded) {
      stack.push_back({at, true});
      for (auto c = first; c != last; ++c) stack.push_back({c->second, false});
      continue;
    }
    size_t best = 0;
    // A block without kept children gets 0; one whose children have depths 0 and 2 gets 3.
    for (auto c = first; c != last; ++c) best = std::max(best, depth[c->second] + 1);
    depth[at] = best;
  }
  std::vector<types::Hash> run;
  for (types::Hash at = hash;;) {
    auto [first, last] = children_.equal_range(at);
    if (first == last) break;
    auto next = first;
    for (auto c = first; c != last; ++c) {
      // Strictly greater, so between equally long runs the first child found wins.
      if (depth[c->second] > depth[next->second]) next = c;
    }
    at = next->second;
    run.push_back(at);
  }
  return run;
}

SideBlocks::Assembled SideBlocks::Assemble(
    const types::Hash& block, const std::function<bool(const types::Hash&)>& inChain) const {
  Assembled out;
  types::Hash at = block;
  while (true) {
    auto it = blocks_.find(at);
    if (it == blocks_.end()) {
      // The blocks gathered so far are useless without this parent, but lowest keeps the height
      // reached. If block itself is not kept, missing is block and lowest stays 0.
      out.blocks.clear();
      out.missing = at;
      return out;
    }
    const types::Block& kept = it->second.block;
    out.blocks.push_back(kept);
    out.lowest = kept.Header->Height;
    if (inChain(kept.Header->PrevBlockHash)) break;
    at = kept.Header->PrevBlockHash;
  }
  // The walk went downwards, say 7, 6, 5; reversed it reads 5, 6, 7, and the descendants 8, 9
  // follow on.
  std::reverse(out.blocks.begin(), out.blocks.end());
  for (const auto& hash : longestDescent(block)) out.blocks.push_back(blocks_.at(hash).block);
  return out;
}

void SideBlocks::Prune(uint64_t head) {
  // Hashes are collected first because erase changes byHeight_. If no kept block is inside the
  // window, both loops list the same ones, and the second erase of a hash does nothing.
  std::vector<types::Hash> gone;
  for (auto it = byHeight_.begin(); it != byHeight_.end() && !InWindow(it->first, head); ++it)
    gone.push_back(it->second);
  for (auto it = byHeight_.rbegin(); it != byHeight_.rend() && !InWindow(it->first, head); ++it) {
    gone.push_back(it->second);
  }
  for (const auto& hash : gone) erase(hash);
}

void SideBlocks::DropPeer(PeerId from) {
  std::vector<types::Hash> gone;
  for (const auto& [hash, e] : blocks_) {
    if (e.from == from) gone.push_back(hash);
  }
  for (const auto& hash : gone) erase(hash);
}

}  // namespace orvane::blockchain
