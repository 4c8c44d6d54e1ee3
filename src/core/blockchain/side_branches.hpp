// SideBranches: blocks received that do not extend the head — the parts of branches beside
// the chain — kept so that a longer branch can be assembled once its blocks are in. Bounded:
// past kMaxSideBlocks the lowest blocks go first. Not safe for concurrent use; its owner
// serialises calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/types/records.hpp"

namespace orvane::blockchain {

inline constexpr size_t kMaxSideBlocks = 1000;

class SideBranches {
 public:
  // Keeps block (one with a header); a block already kept is ignored.
  void Add(const types::Block& block);
  bool Has(const types::Hash& hash) const { return blocks_.contains(hash); }
  size_t Size() const { return blocks_.size(); }

  // The branch through block, from the first block whose parent inChain accepts, in height
  // order, to the highest block kept that descends from it; or, when a parent is neither
  // kept nor in the chain, that missing parent's hash and the height of the lowest block
  // kept on the way down.
  struct Assembled {
    std::vector<types::Block> blocks;  // empty when a parent is missing
    types::Hash missing;
    uint64_t lowest = 0;
  };
  Assembled Assemble(const types::Hash& block, const std::function<bool(const types::Hash&)>& inChain) const;

  // Forgets every block at or below height: no branch can start there any more.
  void PruneAtOrBelow(uint64_t height);

 private:
  void erase(const types::Hash& hash);
  // The longest run of kept descendants of hash, nearest first.
  std::vector<types::Hash> longestDescent(const types::Hash& hash) const;

  std::unordered_map<types::Hash, types::Block> blocks_;
  std::multimap<uint64_t, types::Hash> byHeight_;
  std::unordered_multimap<types::Hash, types::Hash> children_;  // parent hash to kept child
};

}  // namespace orvane::blockchain
