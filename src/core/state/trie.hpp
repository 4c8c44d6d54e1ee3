// Trie: the container of the world state, a flat ordered map from byte-string keys to
// byte-string values with a root hash over the whole content. Safe for concurrent use: each
// operation takes the trie's own reader-writer lock for its whole length and calls nothing
// outside the trie. Keys and values are copied in and out; no caller shares a buffer with it.
//
// The map is a persistent B+tree whose nodes are shared between a trie and its copies, so
// Copy costs O(1) and a later write copies only the nodes on its path (copy-on-write). The
// keys stay ordered, each leaf keeps its pairs back to back in the very byte layout the root
// hashes, and the root is cached until the next write.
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

#include "core/types/address.hpp"

namespace orvane::state {

namespace detail {

struct TrieNode;
void Retain(TrieNode* p);
void Release(TrieNode* p);

// An owning pointer to a reference-counted, shared tree part.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over the one reference a freshly made object starts with.
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_ != nullptr) Retain(p_);
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    T* tmp = p_;
    p_ = o.p_;
    o.p_ = tmp;
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) Release(p_);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace detail

class Trie {
 public:
  Trie();
  ~Trie();
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Stores a copy of value under key, replacing any earlier value.
  void Put(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // A copy of the value under key, or nullopt when the key is absent.
  std::optional<std::vector<uint8_t>> Get(std::span<const uint8_t> key) const;
  // Removes key; nothing happens when it is absent.
  void Delete(std::span<const uint8_t> key);
  // Number of keys.
  size_t Len() const;

  // SHA-256 over key ‖ value of every pair in ascending byte-wise key order (a key that is a
  // prefix of another sorts first), with nothing between them; the zero hash when empty.
  types::Hash RootHash() const;

  // A new, independent trie with the same pairs: a later write on either side is invisible
  // to the other.
  std::shared_ptr<Trie> Copy() const;

  // Calls fn with each pair in ascending key order until it returns false. Walks the pairs
  // as they were when it started, with no lock held, like MerkleTree::ForEach.
  using Visitor = std::function<bool(std::span<const uint8_t> key, std::span<const uint8_t> value)>;
  void ForEach(const Visitor& fn) const;

 private:
  // Guards tree_ and len_; a node reachable from tree_ is never changed while shared.
  mutable std::shared_mutex mu_;
  detail::Ref<detail::TrieNode> tree_;  // null when empty
  size_t len_ = 0;

  // The root cache is filled by readers, so it has a small lock of its own (a leaf lock:
  // nothing is called while it is held).
  mutable std::mutex rootMu_;
  mutable std::optional<types::Hash> rootHash_;  // guarded by rootMu_
};

// A new empty trie.
std::shared_ptr<Trie> NewTrie();

}  // namespace orvane::state
