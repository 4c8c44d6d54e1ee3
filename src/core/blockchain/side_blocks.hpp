// SideBlocks: verified blocks beside the chain — parts of branches, and blocks ahead of the
// head waiting for their parents — kept so that a branch can be assembled once its blocks
// are in. Bounded by bytes, in all and per peer, and by height around the head: when full,
// the block farthest from the head goes first. Blocks of a branch the node asked for are
// charged to the total only. Not safe for concurrent use; its owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/types/records.hpp"

namespace orvane::blockchain {

// Who delivered a block: an opaque number per connection; 0 is nobody in particular.
using PeerId = uint64_t;

struct SideLimits {
  size_t MaxBytes = size_t{64} << 20;
  // One peer's share of MaxBytes, for the blocks it announced.
  size_t MaxPeerBytes = (size_t{64} << 20) / 4;
  // Heights kept: above head - Behind (a branch starting deeper cannot be switched to) and at
  // most Ahead above the head.
  uint64_t Behind = 64;
  uint64_t Ahead = 1000;
};

class SideBlocks {
 public:
  explicit SideBlocks(SideLimits limits = {}) : limits_(limits) {}

  const SideLimits& limits() const { return limits_; }
  // The lowest and highest heights kept while the head is at head.
  uint64_t Lowest(uint64_t head) const {
    return head >= limits_.Behind ? head - limits_.Behind + 1 : 0;
  }
  uint64_t Highest(uint64_t head) const { return head + limits_.Ahead; }
  // Whether height is one the store keeps while the head is at head.
  bool InWindow(uint64_t height, uint64_t head) const {
    return height + limits_.Behind > head && height <= head + limits_.Ahead;
  }

  // Keeps block (its encoding is bytes long) as delivered by from; fetched blocks (of a
  // branch the node asked for) count against the total only. Then evicts, farthest from head
  // first, until the total and from's share fit. False when the block was already kept, is
  // outside the window, or was itself evicted.
  bool Add(const types::Block& block, size_t bytes, PeerId from, bool fetched, uint64_t head);
  bool Has(const types::Hash& hash) const { return blocks_.contains(hash); }
  // Takes a kept block out and returns it; an empty block (no header) when it is not kept.
  types::Block Take(const types::Hash& hash);
  // The kept children of hash.
  std::vector<types::Hash> Children(const types::Hash& hash) const;

  size_t Size() const { return blocks_.size(); }
  size_t Bytes() const { return bytes_; }
  // What from's announced blocks take.
  size_t PeerBytes(PeerId from) const;

  // The branch through block, from the first block whose parent inChain accepts, in height
  // order, to the highest block kept that descends from it; or, when a parent is neither
  // kept nor in the chain, that missing parent's hash and the height of the lowest block
  // kept on the way down.
  struct Assembled {
    std::vector<types::Block> blocks;  // empty when a parent is missing
    types::Hash missing;
    uint64_t lowest = 0;
  };
  Assembled Assemble(const types::Hash& block,
                     const std::function<bool(const types::Hash&)>& inChain) const;

  // Forgets every block outside the window around head.
  void Prune(uint64_t head);
  // Forgets every block from delivered: memory comes back when a peer leaves.
  void DropPeer(PeerId from);

 private:
  struct Entry {
    types::Block block;
    size_t bytes = 0;
    PeerId from = 0;
    bool fetched = false;
  };
  void erase(const types::Hash& hash);
  // Evicts the block farthest from head among those in byHeight (the whole store's or one
  // peer's); the evicted hash.
  types::Hash evictFarthest(const std::multimap<uint64_t, types::Hash>& byHeight, uint64_t head);
  // The longest run of kept descendants of hash, nearest first.
  std::vector<types::Hash> longestDescent(const types::Hash& hash) const;

  const SideLimits limits_;
  std::unordered_map<types::Hash, Entry> blocks_;
  std::multimap<uint64_t, types::Hash> byHeight_;
  std::unordered_map<PeerId, std::multimap<uint64_t, types::Hash>> byPeer_;  // announced only
  std::unordered_map<PeerId, size_t> peerBytes_;                             // announced only
  std::unordered_multimap<types::Hash, types::Hash> children_;  // parent hash to kept child
  size_t bytes_ = 0;
};

}  // namespace orvane::blockchain
