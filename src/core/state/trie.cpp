#include "core/state/trie.hpp"


#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "core/crypto/digest.hpp"

namespace orvane::state {

namespace detail {

// Where one key (and, in a leaf, its value right after it) sits in its node's bytes. prefix
// holds the key's first 8 bytes big-endian, zero-padded: comparing prefixes orders most keys
// without touching the bytes.
struct Slot {
  uint64_t prefix;
  size_t off;
  size_t key_len;
  size_t value_len;
};

// A node of the B+tree. A node reachable from more than one tree is never changed: a writer
// that finds its path shared copies the nodes on it first.
struct TrieNode {
  std::atomic<uint32_t> refs{1};
  bool leaf = true;
  // The keys in ascending order, packed back to back in data. In a leaf each key is followed
  // by its value: data is exactly the bytes the root hashes, so hashing reads long runs. In
  // an inner node the keys are separators: every key under children[i] is below key i,
  // which is at most every key under children[i + 1].
  std::vector<uint8_t> data;
  std::vector<Slot> slots;
  std::vector<Ref<TrieNode>> children;  // inner only: slots.size() + 1 of them

  std::span<const uint8_t> key(size_t i) const { return {data.data() + slots[i].off, slots[i].key_len}; }
  std::span<const uint8_t> value(size_t i) const {
    return {data.data() + slots[i].off + slots[i].key_len, slots[i].value_len};
  }
};

namespace {

// Released nodes are kept, buffers and all, for the next copy-on-write: every block copies
// and later frees a few hundred leaves, and handing that memory back to the allocator makes
// it return pages to the system and fault them in again on the next block.
class NodePool {
 public:
  TrieNode* Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        TrieNode* n = free_.back();
        free_.pop_back();
        n->refs.store(1, std::memory_order_relaxed);
        return n;
      }
    }
    return new TrieNode;
  }

  void Put(TrieNode* n) {
    n->children.clear();  // may release further nodes into the pool: not under mu_
    n->slots.clear();
    n->data.clear();
    n->leaf = true;
    if (n->data.capacity() <= kMaxKeptBytes) {
      std::lock_guard lock(mu_);
      if (free_.size() < kMaxKept) {
        free_.push_back(n);
        return;
      }
    }
    delete n;
  }

 private:
  static constexpr size_t kMaxKept = 1024;
  static constexpr size_t kMaxKeptBytes = 32 * 1024;

  std::mutex mu_;
  std::vector<TrieNode*> free_;  // guarded by mu_
};

NodePool& Pool() {
  static NodePool* pool = new NodePool;  // never destroyed: tries may outlive static objects
  return *pool;
}

}  // namespace

void Retain(TrieNode* p) { p->refs.fetch_add(1, std::memory_order_relaxed); }
void Release(TrieNode* p) {
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Pool().Put(p);
}

TrieNode* NewNode(bool leaf) {
  TrieNode* n = Pool().Get();
  n->leaf = leaf;
  return n;
}

}  // namespace detail

namespace {

using detail::NewNode;
using detail::Ref;
using detail::Slot;
using detail::TrieNode;
using Bytes = std::vector<uint8_t>;

// A leaf splits when it holds more pairs or more bytes than this (a leaf always keeps at
// least one pair). Small leaves keep the cost of copying one on write low.
constexpr size_t kMaxPairs = 32;
constexpr size_t kMaxLeafBytes = 16 * 1024;
constexpr size_t kMaxChildren = 64;  // children per inner node

// A key to look up, with its prefix computed once.
struct Key {
  explicit Key(std::span<const uint8_t> b) : bytes(b) {
    for (size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < b.size() ? b[i] : 0);
  }
  std::span<const uint8_t> bytes;
  uint64_t prefix = 0;
};

// Byte-wise order; a key that is a prefix of a longer one sorts first. Zero-padded prefixes
// that differ order their keys the same way; equal ones need the full comparison.
int Compare(const TrieNode& n, size_t i, const Key& k) {
  const Slot& s = n.slots[i];
  if (s.prefix != k.prefix) return s.prefix < k.prefix ? -1 : 1;
  auto a = n.key(i);
  size_t len = std::min(a.size(), k.bytes.size());
  if (len != 0) {
    int c = std::memcmp(a.data(), k.bytes.data(), len);
    if (c != 0) return c;
  }
  return a.size() < k.bytes.size() ? -1 : (a.size() > k.bytes.size() ? 1 : 0);
}

// Index of the first key of n that is not below k.
size_t LowerBound(const TrieNode& n, const Key& k) {
  size_t lo = 0;
  size_t hi = n.slots.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (Compare(n, mid, k) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Index of the child of an inner node whose range holds k: the number of separators <= k.
size_t ChildIndex(const TrieNode& n, const Key& k) {
  size_t lo = 0;
  size_t hi = n.slots.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (Compare(n, mid, k) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool KeyAt(const TrieNode& n, size_t i, const Key& k) {
  return i < n.slots.size() && Compare(n, i, k) == 0;
}

// The leaf whose range holds k, or null for an empty tree.
const TrieNode* FindLeaf(const TrieNode* n, const Key& k) {
  while (n != nullptr && !n->leaf) n = n->children[ChildIndex(*n, k)].get();
  return n;
}

// Replaces remove bytes at off with a then b.
void Splice(Bytes& d, size_t off, size_t remove, std::span<const uint8_t> a,
            std::span<const uint8_t> b = {}) {
  size_t add = a.size() + b.size();
  size_t tail = d.size() - off - remove;
  if (add > remove) d.resize(d.size() + (add - remove));
  if (add != remove && tail != 0) std::memmove(d.data() + off + add, d.data() + off + remove, tail);
  if (add < remove) d.resize(d.size() - (remove - add));
  if (!a.empty()) std::memcpy(d.data() + off, a.data(), a.size());
  if (!b.empty()) std::memcpy(d.data() + off + a.size(), b.data(), b.size());
}

void ShiftOffsets(TrieNode& n, size_t from, ptrdiff_t delta) {
  for (size_t j = from; j < n.slots.size(); ++j) {
    n.slots[j].off = static_cast<size_t>(static_cast<ptrdiff_t>(n.slots[j].off) + delta);
  }
}

// Inserts key k (with value, in a leaf) as the i-th key of n.
void InsertSlot(TrieNode& n, size_t i, const Key& k, std::span<const uint8_t> value) {
  size_t off = i < n.slots.size() ? n.slots[i].off : n.data.size();
  Splice(n.data, off, 0, k.bytes, value);
  n.slots.insert(n.slots.begin() + static_cast<ptrdiff_t>(i),
                 Slot{k.prefix, off, k.bytes.size(), value.size()});
  ShiftOffsets(n, i + 1, static_cast<ptrdiff_t>(k.bytes.size() + value.size()));
}

void RemoveSlot(TrieNode& n, size_t i) {
  Slot s = n.slots[i];
  Splice(n.data, s.off, s.key_len + s.value_len, {});
  n.slots.erase(n.slots.begin() + static_cast<ptrdiff_t>(i));
  ShiftOffsets(n, i, -static_cast<ptrdiff_t>(s.key_len + s.value_len));
}

// Moves the keys from index `from` on, with their bytes, into the empty node right.
void MoveSlots(TrieNode& n, size_t from, TrieNode& right) {
  size_t cut = n.slots[from].off;
  right.data.assign(n.data.begin() + static_cast<ptrdiff_t>(cut), n.data.end());
  right.slots.assign(n.slots.begin() + static_cast<ptrdiff_t>(from), n.slots.end());
  ShiftOffsets(right, 0, -static_cast<ptrdiff_t>(cut));
  n.data.resize(cut);
  n.data.shrink_to_fit();
  n.slots.resize(from);
}

// The node in slot, made private to this tree: a node that other trees share is replaced by
// a copy (which shares the children in turn).
TrieNode* Own(Ref<TrieNode>& slot) {
  if (slot->refs.load(std::memory_order_acquire) != 1) {
    TrieNode* copy = NewNode(slot->leaf);
    copy->data.assign(slot->data.begin(), slot->data.end());
    copy->slots.assign(slot->slots.begin(), slot->slots.end());
    copy->children.assign(slot->children.begin(), slot->children.end());
    slot = Ref<TrieNode>::Adopt(copy);
  }
  return slot.get();
}

struct Split {
  Bytes sep;  // lowest key under right
  Ref<TrieNode> right;
};

// Puts the pair into the subtree in slot; returns true when its key is new. An overfull node
// is halved and the upper half handed back through split for the parent to take in.
bool Insert(Ref<TrieNode>& slot, const Key& k, std::span<const uint8_t> value,
            std::optional<Split>& split) {
  TrieNode* n = Own(slot);
  if (n->leaf) {
    size_t i = LowerBound(*n, k);
    if (KeyAt(*n, i, k)) {
      Slot& s = n->slots[i];
      Splice(n->data, s.off + s.key_len, s.value_len, value);
      auto delta = static_cast<ptrdiff_t>(value.size()) - static_cast<ptrdiff_t>(s.value_len);
      s.value_len = value.size();
      if (delta != 0) ShiftOffsets(*n, i + 1, delta);
      return false;
    }
    InsertSlot(*n, i, k, value);
    if (n->slots.size() > kMaxPairs || (n->data.size() > kMaxLeafBytes && n->slots.size() > 1)) {
      TrieNode* right = NewNode(true);
      MoveSlots(*n, n->slots.size() / 2, *right);
      auto low = right->key(0);
      split = Split{Bytes(low.begin(), low.end()), Ref<TrieNode>::Adopt(right)};
    }
    return true;
  }

  size_t c = ChildIndex(*n, k);
  std::optional<Split> child_split;
  bool added = Insert(n->children[c], k, value, child_split);
  if (child_split) {
    InsertSlot(*n, c, Key(child_split->sep), {});
    n->children.insert(n->children.begin() + static_cast<ptrdiff_t>(c + 1),
                       std::move(child_split->right));
    if (n->children.size() > kMaxChildren) {
      // Children [h, end) move right; separator h - 1 goes up to the parent.
      size_t h = n->children.size() / 2;
      TrieNode* right = NewNode(false);
      right->children.assign(std::make_move_iterator(n->children.begin() + static_cast<ptrdiff_t>(h)),
                             std::make_move_iterator(n->children.end()));
      n->children.resize(h);
      MoveSlots(*n, h, *right);
      auto up = n->key(h - 1);
      Bytes sep(up.begin(), up.end());
      RemoveSlot(*n, h - 1);
      split = Split{std::move(sep), Ref<TrieNode>::Adopt(right)};
    }
  }
  return added;
}

// Removes k, which the subtree in slot holds; returns true when the subtree is left empty.
// Nodes are not merged when they shrink: the state only grows, so an empty node is simply
// dropped from its parent.
bool Erase(Ref<TrieNode>& slot, const Key& k) {
  TrieNode* n = Own(slot);
  if (n->leaf) {
    RemoveSlot(*n, LowerBound(*n, k));
    return n->slots.empty();
  }
  size_t c = ChildIndex(*n, k);
  if (Erase(n->children[c], k)) {
    n->children.erase(n->children.begin() + static_cast<ptrdiff_t>(c));
    if (!n->slots.empty()) RemoveSlot(*n, c > 0 ? c - 1 : 0);
  }
  return n->children.empty();
}

void Prefetch(const void* p, size_t len) {
  const auto* c = static_cast<const char*>(p);
  for (size_t off = 0; off < len; off += 64) __builtin_prefetch(c + off);
}

void HashSubtree(const TrieNode* n, crypto::Sha256Stream& h) {
  if (n->leaf) {
    h.Update(n->data);
    return;
  }
  // Leaves live wherever they were allocated: while one leaf is hashed, fetch the next
  // one's bytes and the node after it, to hide the memory latency.
  const auto& cs = n->children;
  for (size_t i = 0; i < cs.size(); ++i) {
    if (i + 2 < cs.size()) __builtin_prefetch(cs[i + 2].get());
    if (i + 1 < cs.size() && cs[i + 1]->leaf) {
      Prefetch(cs[i + 1]->data.data(), std::min<size_t>(cs[i + 1]->data.size(), 4096));
    }
    HashSubtree(cs[i].get(), h);
  }
}

}  // namespace

Trie::Trie() = default;
Trie::~Trie() = default;

void Trie::Put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  std::unique_lock lock(mu_);
  if (!tree_) tree_ = Ref<TrieNode>::Adopt(NewNode(true));
  std::optional<Split> split;
  if (Insert(tree_, Key(key), value, split)) ++len_;
  if (split) {
    TrieNode* top = NewNode(false);
    top->children.push_back(std::move(tree_));
    top->children.push_back(std::move(split->right));
    InsertSlot(*top, 0, Key(split->sep), {});
    tree_ = Ref<TrieNode>::Adopt(top);
  }
  std::lock_guard cache(rootMu_);
  rootHash_.reset();
}

std::optional<std::vector<uint8_t>> Trie::Get(std::span<const uint8_t> key) const {
  std::shared_lock lock(mu_);
  Key k(key);
  const TrieNode* leaf = FindLeaf(tree_.get(), k);
  if (leaf == nullptr) return std::nullopt;
  size_t i = LowerBound(*leaf, k);
  if (!KeyAt(*leaf, i, k)) return std::nullopt;
  auto v = leaf->value(i);
  return std::vector<uint8_t>(v.begin(), v.end());
}

void Trie::Delete(std::span<const uint8_t> key) {
  std::unique_lock lock(mu_);
  Key k(key);
  const TrieNode* leaf = FindLeaf(tree_.get(), k);
  if (leaf == nullptr || !KeyAt(*leaf, LowerBound(*leaf, k), k)) return;  // keep sharing
  if (Erase(tree_, k)) {
    tree_ = Ref<TrieNode>();
  } else {
    while (!tree_->leaf && tree_->children.size() == 1) {
      Ref<TrieNode> only = tree_->children.front();
      tree_ = std::move(only);
    }
  }
  --len_;
  std::lock_guard cache(rootMu_);
  rootHash_.reset();
}

size_t Trie::Len() const {
  std::shared_lock lock(mu_);
  return len_;
}

types::Hash Trie::RootHash() const {
  std::shared_lock lock(mu_);
  {
    std::lock_guard cache(rootMu_);
    if (rootHash_) return *rootHash_;
  }
  types::Hash root;
  if (len_ != 0) {
    crypto::Sha256Stream h;
    HashSubtree(tree_.get(), h);
    root.bytes = h.Final();
  }
  std::lock_guard cache(rootMu_);
  rootHash_ = root;
  return root;
}

std::shared_ptr<Trie> Trie::Copy() const {
  auto copy = std::make_shared<Trie>();
  std::shared_lock lock(mu_);
  copy->tree_ = tree_;
  copy->len_ = len_;
  std::lock_guard cache(rootMu_);
  copy->rootHash_ = rootHash_;
  return copy;
}

void Trie::ForEach(const Visitor& fn) const {
  // Holding the root keeps every node of this version shared, so writes made meanwhile copy
  // their paths and leave the walk's nodes as they are.
  Ref<TrieNode> root;
  {
    std::shared_lock lock(mu_);
    root = tree_;
  }
  if (!root) return;
  std::vector<const TrieNode*> stack{root.get()};
  while (!stack.empty()) {
    const TrieNode* n = stack.back();
    stack.pop_back();
    if (n->leaf) {
      for (size_t i = 0; i < n->slots.size(); ++i) {
        if (!fn(n->key(i), n->value(i))) return;
      }
    } else {
      for (size_t i = n->children.size(); i-- > 0;) stack.push_back(n->children[i].get());
    }
  }
}

std::shared_ptr<Trie> NewTrie() { return std::make_shared<Trie>(); }

}  // namespace orvane::state
