// MerkleTree: a map from 32-byte keys to byte-string values whose root hash commits to every
// pair and is updated in O(changes × log n): a persistent, path-compressed binary tree (a
// crit-bit tree) hashed as a sparse Merkle tree. Safe for concurrent use like Trie: a
// reader-writer lock per tree, nothing called out while it is held. Keys and values are copied
// in and out; Copy is O(1) and shares nodes, which a later write copies along its path only.
//
// The root is that of Diem's sparse Merkle tree (the hashing of its Jellyfish Merkle tree),
// with SHA-256, one-byte domain tags and a zero empty hash in place of Diem's own hash, salts
// and placeholder. For the set S of (key, value) pairs in the tree:
//   bit i of a key is (key[i / 8] >> (7 - i % 8)) & 1, most significant bit first;
//   Empty        = 32 zero bytes
//   Leaf(k, v)   = SHA-256(0x00 ‖ k ‖ SHA-256(v))
//   Inner(l, r)  = SHA-256(0x01 ‖ l ‖ r)
//   T(S, d)      = Empty when S is empty; Leaf(k, v) when S holds the single pair (k, v);
//                  otherwise Inner(T(S0, d + 1), T(S1, d + 1)), where Sb holds the pairs of S
//                  whose bit d is b
//   RootHash     = T(S, 0)
// A pair alone in its subtree stands for the whole subtree, at whatever height: two pairs
// alone whose keys first differ in bit m give Inner(Leaf, Leaf) under m inner nodes that each
// have Empty on one side. The root depends on the pairs only, never on the order of the writes
// that made them.
//
// Keys are meant to be digests (MerkleKey: SHA-256 of the 20 address bytes for an account, of
// the 32-byte slot for a contract's storage), so they spread evenly: a path is about log2(n)
// nodes, and a path d bits deeper than that costs whoever wants it about 2^d hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/state/trie.hpp"
#include "core/types/address.hpp"

namespace orvane::state {

namespace detail {
struct MerkleNode;
void Retain(MerkleNode* p);
void Release(MerkleNode* p);
}  // namespace detail

// The key under which raw (an address, a storage slot) is kept: SHA-256(raw).
types::Hash MerkleKey(std::span<const uint8_t> raw);

// One write of MerkleTree::Apply: value stores, nullopt deletes.
struct MerkleChange {
  types::Hash key;
  std::optional<std::vector<uint8_t>> value;
};

class MerkleTree {
 public:
  MerkleTree();
  ~MerkleTree();
  MerkleTree(const MerkleTree&) = delete;
  MerkleTree& operator=(const MerkleTree&) = delete;

  // Stores a copy of value under key, replacing any earlier value. An empty value is a value.
  void Put(const types::Hash& key, std::span<const uint8_t> value);
  // A copy of the value under key, or nullopt when the key is absent.
  std::optional<std::vector<uint8_t>> Get(const types::Hash& key) const;
  // Removes key; nothing happens when it is absent.
  void Delete(const types::Hash& key);
  // Applies the changes in the order given (of two changes to one key the later wins) as one
  // write: a reader sees all of them or none.
  void Apply(std::span<const MerkleChange> changes);
  // Number of keys.
  size_t Len() const;

  // T(S, 0) above; Empty (the zero hash) for an empty tree. Computed on demand: only the
  // nodes on paths written since the last call are hashed again, and the result is kept until
  // the next write.
  types::Hash RootHash() const;

  // A new, independent tree with the same pairs, in O(1): a later write on either side is
  // invisible to the other.
  std::shared_ptr<MerkleTree> Copy() const;

  // Calls fn with each pair in ascending key order (byte-wise) until it returns false. Walks
  // the pairs as they were when it started, with no lock held: fn may use this tree, writes
  // included, and sees them in its own reads but not in the walk.
  using Visitor = std::function<bool(const types::Hash& key, std::span<const uint8_t> value)>;
  void ForEach(const Visitor& fn) const;

 private:
  // Each requires mu_ held for writing and returns whether the tree changed.
  bool putLocked(const types::Hash& key, std::span<const uint8_t> value);
  bool deleteLocked(const types::Hash& key);
  // Drops the cached root; requires mu_ held for writing.
  void invalidateRoot();

  // Guards root_ and len_. A node reachable from more than one tree (or from a walk) is never
  // changed; a node only this tree reaches is changed under mu_ held for writing.
  mutable std::shared_mutex mu_;
  detail::Ref<detail::MerkleNode> root_;  // null when empty
  size_t len_ = 0;

  // Computing the root writes the memoized hashes of this tree's nodes, so readers take turns
  // (a concurrent second reader waits and then finds the root cached).
  mutable std::mutex hashMu_;
  // The cached root is read by Copy as well, under a leaf lock of its own.
  mutable std::mutex rootMu_;
  mutable std::optional<types::Hash> rootHash_;  // guarded by rootMu_
};

// A new empty tree.
std::shared_ptr<MerkleTree> NewMerkleTree();

}  // namespace orvane::state
