#include "core/state/merkle_tree.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#include "core/crypto/digest.hpp"

namespace orvane::state {

namespace detail {

using crypto::Digest;

// What a branch's state holds: which child slots need hashing again, and whether a thread is
// writing their hashes now.
constexpr uint8_t kDirtyLeft = 1;
constexpr uint8_t kDirtyRight = 2;
constexpr uint8_t kDirtyBoth = kDirtyLeft | kDirtyRight;
constexpr uint8_t kHashing = 4;

// A node of the tree: a leaf holding one pair, or a branch whose two subtrees hold the keys
// that agree on every bit above `bit` and differ in it (left: 0). A node reachable from more
// than one tree is never changed, except for the memoized hashes, which are written once,
// by the one thread that claimed them (kHashing), and read only once they are done.
struct MerkleNode {
  explicit MerkleNode(bool is_leaf, uint8_t crit = 0) : leaf(is_leaf), bit(crit) {}
  std::atomic<uint32_t> refs{1};
  const bool leaf;
  const uint8_t bit;                       // branch only
  std::atomic<uint8_t> state{kDirtyBoth};  // branch only
};

struct MerkleBranch : MerkleNode {
  explicit MerkleBranch(uint8_t crit) : MerkleNode(false, crit) {}
  Ref<MerkleNode> child[2];
  // The hash of each subtree as it stands right below this branch (at height bit + 1),
  // valid while its dirty flag is clear.
  Digest slot[2];

  void MarkDirty(int side) {
    state.store(state.load(std::memory_order_relaxed) | uint8_t(1 << side),
                std::memory_order_relaxed);
  }
};

// The value's bytes follow the struct in the same allocation.
struct MerkleLeaf : MerkleNode {
  MerkleLeaf(const types::Hash& k, size_t n) : MerkleNode(true), size(n), key(k) {}
  size_t size;
  types::Hash key;
  uint8_t* value() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* value() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  std::span<const uint8_t> bytes() const { return {value(), size}; }
};

void Retain(MerkleNode* p) { p->refs.fetch_add(1, std::memory_order_relaxed); }

void Release(MerkleNode* p) {
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (p->leaf) {
    auto* l = static_cast<MerkleLeaf*>(p);
    l->~MerkleLeaf();
    ::operator delete(l);
  } else {
    delete static_cast<MerkleBranch*>(p);  // releases the children in turn
  }
}

}  // namespace detail

namespace {

using crypto::Digest;
using detail::kDirtyBoth;
using detail::kHashing;
using detail::MerkleBranch;
using detail::MerkleLeaf;
using detail::MerkleNode;
using detail::Ref;

constexpr int kKeyBits = 256;
constexpr Digest kEmpty{};
constexpr uint8_t kLeafTag = 0x00;
constexpr uint8_t kInnerTag = 0x01;

MerkleBranch* AsBranch(MerkleNode* n) { return static_cast<MerkleBranch*>(n); }
const MerkleBranch* AsBranch(const MerkleNode* n) { return static_cast<const MerkleBranch*>(n); }
MerkleLeaf* AsLeaf(MerkleNode* n) { return static_cast<MerkleLeaf*>(n); }
const MerkleLeaf* AsLeaf(const MerkleNode* n) { return static_cast<const MerkleLeaf*>(n); }

int Bit(const types::Hash& key, int i) { return (key.bytes[i >> 3] >> (7 - (i & 7))) & 1; }

// The first bit in which a and b differ, or kKeyBits when they are equal.
int FirstDiff(const types::Hash& a, const types::Hash& b) {
  for (int i = 0; i < 32; ++i) {
    if (uint8_t x = a.bytes[i] ^ b.bytes[i]; x != 0) return i * 8 + __builtin_clz(x) - 24;
  }
  return kKeyBits;
}

Ref<MerkleNode> NewLeaf(const types::Hash& key, std::span<const uint8_t> value) {
  void* mem = ::operator new(sizeof(MerkleLeaf) + value.size());
  auto* l = new (mem) MerkleLeaf(key, value.size());
  if (!value.empty()) std::memcpy(l->value(), value.data(), value.size());
  return Ref<MerkleNode>::Adopt(l);
}

Digest Tagged(uint8_t tag, const uint8_t* a, const uint8_t* b) {
  uint8_t buf[65];
  buf[0] = tag;
  std::memcpy(buf + 1, a, 32);
  std::memcpy(buf + 33, b, 32);
  return crypto::Sha256(buf);
}

Digest Inner(const Digest& l, const Digest& r) { return Tagged(kInnerTag, l.data(), r.data()); }

Digest LeafHash(const MerkleLeaf& l) {
  Digest v = crypto::Sha256(l.bytes());
  return Tagged(kLeafTag, l.key.data(), v.data());
}

// Any key under n: all of them agree above n's bit.
const types::Hash& AnyKey(const MerkleNode* n) {
  while (!n->leaf) n = AsBranch(n)->child[0].get();
  return AsLeaf(n)->key;
}

Digest BranchHash(MerkleBranch* b);

// The hash of the subtree under n as it stands at height `at` (the root stands at 0): a leaf
// is its own hash at any height; a branch deeper than `at` is topped with one inner node per
// bit between, each with Empty beside it.
Digest SubtreeHash(MerkleNode* n, int at) {
  if (n->leaf) return LeafHash(*AsLeaf(n));
  MerkleBranch* b = AsBranch(n);
  Digest h = BranchHash(b);
  if (b->bit > at) {
    const types::Hash& key = AnyKey(b);
    for (int j = b->bit - 1; j >= at; --j) {
      h = Bit(key, j) == 0 ? Inner(h, kEmpty) : Inner(kEmpty, h);
    }
  }
  return h;
}

// Inner(left, right) of b, hashing again only the dirty sides. The first thread to claim b
// memoizes what it computes; another thread that finds b claimed (a copy of this tree sharing
// b, being hashed at the same time) computes its own answer and keeps nothing.
Digest BranchHash(MerkleBranch* b) {
  uint8_t st = b->state.load(std::memory_order_acquire);
  if ((st & kDirtyBoth) == 0) return Inner(b->slot[0], b->slot[1]);
  bool mine = (st & kHashing) == 0 &&
              b->state.compare_exchange_strong(st, st | kHashing, std::memory_order_acq_rel,
                                               std::memory_order_acquire);
  if (!mine && (st & kDirtyBoth) == 0) return Inner(b->slot[0], b->slot[1]);
  // The dirty flags stay as read until the claimant clears them all at once, and it writes
  // only dirty slots: the clean ones can be read by anyone.
  Digest h[2];
  for (int s = 0; s < 2; ++s) {
    h[s] = (st & (1 << s)) != 0 ? SubtreeHash(b->child[s].get(), b->bit + 1) : b->slot[s];
  }
  if (mine) {
    for (int s = 0; s < 2; ++s) {
      if ((st & (1 << s)) != 0) b->slot[s] = h[s];
    }
    b->state.store(0, std::memory_order_release);
  }
  return Inner(h[0], h[1]);
}

// The branch in slot, made private to this tree: a branch that others share is replaced by a
// copy, which shares the children and keeps the memoized hashes that are done.
MerkleBranch* OwnBranch(Ref<MerkleNode>& slot) {
  MerkleBranch* b = AsBranch(slot.get());
  if (b->refs.load(std::memory_order_acquire) == 1) return b;
  auto* copy = new MerkleBranch(b->bit);
  copy->child[0] = b->child[0];
  copy->child[1] = b->child[1];
  uint8_t dirty = b->state.load(std::memory_order_acquire) & kDirtyBoth;
  for (int s = 0; s < 2; ++s) {
    if ((dirty & (1 << s)) == 0) copy->slot[s] = b->slot[s];
  }
  copy->state.store(dirty, std::memory_order_relaxed);
  slot = Ref<MerkleNode>::Adopt(copy);
  return copy;
}

// The leaf the search for key ends at (the one holding key, if any); root must not be null.
const MerkleLeaf* Search(const MerkleNode* n, const types::Hash& key) {
  while (!n->leaf) n = AsBranch(n)->child[Bit(key, AsBranch(n)->bit)].get();
  return AsLeaf(n);
}

// The tree holding the given pairs: distinct keys in ascending order, at least one.
Ref<MerkleNode> Build(std::span<const MerkleChange* const> pairs) {
  if (pairs.size() == 1) return NewLeaf(pairs[0]->key, *pairs[0]->value);
  int d = FirstDiff(pairs.front()->key, pairs.back()->key);
  auto ones = std::partition_point(pairs.begin(), pairs.end(),
                                   [&](const auto* c) { return Bit(c->key, d) == 0; });
  auto* b = new MerkleBranch(static_cast<uint8_t>(d));
  auto zeros = static_cast<size_t>(ones - pairs.begin());
  b->child[0] = Build(pairs.first(zeros));
  b->child[1] = Build(pairs.subspan(zeros));
  return Ref<MerkleNode>::Adopt(b);
}

}  // namespace

types::Hash MerkleKey(std::span<const uint8_t> raw) {
  types::Hash h;
  h.bytes = crypto::Sha256(raw);
  return h;
}

MerkleTree::MerkleTree() = default;
MerkleTree::~MerkleTree() = default;

bool MerkleTree::putLocked(const types::Hash& key, std::span<const uint8_t> value) {
  if (!root_) {
    root_ = NewLeaf(key, value);
    len_ = 1;
    return true;
  }
  const MerkleLeaf* near = Search(root_.get(), key);
  int d = FirstDiff(near->key, key);
  if (d == kKeyBits && std::ranges::equal(near->bytes(), value)) return false;  // keep sharing

  // Down to where the key's leaf is (d == kKeyBits) or where its new branch goes: above the
  // first node that branches below bit d.
  Ref<MerkleNode>* slot = &root_;
  while (!(*slot)->leaf && (*slot)->bit < d) {
    MerkleBranch* b = OwnBranch(*slot);
    int side = Bit(key, b->bit);
    b->MarkDirty(side);
    slot = &b->child[side];
  }
  if (d == kKeyBits) {
    MerkleLeaf* l = AsLeaf(slot->get());
    if (l->refs.load(std::memory_order_acquire) == 1 && l->size == value.size()) {
      std::memcpy(l->value(), value.data(), value.size());
    } else {
      *slot = NewLeaf(key, value);
    }
    return true;
  }
  auto* b = new MerkleBranch(static_cast<uint8_t>(d));
  int side = Bit(key, d);
  b->child[side] = NewLeaf(key, value);
  b->child[1 - side] = std::move(*slot);
  *slot = Ref<MerkleNode>::Adopt(b);
  ++len_;
  return true;
}

bool MerkleTree::deleteLocked(const types::Hash& key) {
  if (!root_ || Search(root_.get(), key)->key != key) return false;  // keep sharing
  --len_;
  if (root_->leaf) {
    root_ = Ref<MerkleNode>();
    return true;
  }
  // The leaf's parent gives way to the leaf's sibling.
  Ref<MerkleNode>* slot = &root_;
  while (true) {
    int side = Bit(key, (*slot)->bit);
    if (AsBranch(slot->get())->child[side]->leaf) {
      Ref<MerkleNode> sibling = AsBranch(slot->get())->child[1 - side];
      *slot = std::move(sibling);
      return true;
    }
    MerkleBranch* b = OwnBranch(*slot);
    b->MarkDirty(side);
    slot = &b->child[side];
  }
}

void MerkleTree::invalidateRoot() {
  std::lock_guard cache(rootMu_);
  rootHash_.reset();
}

void MerkleTree::Put(const types::Hash& key, std::span<const uint8_t> value) {
  std::unique_lock lock(mu_);
  if (putLocked(key, value)) invalidateRoot();
}

std::optional<std::vector<uint8_t>> MerkleTree::Get(const types::Hash& key) const {
  std::shared_lock lock(mu_);
  if (!root_) return std::nullopt;
  const MerkleLeaf* l = Search(root_.get(), key);
  if (l->key != key) return std::nullopt;
  return std::vector<uint8_t>(l->value(), l->value() + l->size);
}

void MerkleTree::Delete(const types::Hash& key) {
  std::unique_lock lock(mu_);
  if (deleteLocked(key)) invalidateRoot();
}

void MerkleTree::Apply(std::span<const MerkleChange> changes) {
  // In key order, neighbouring writes share their upper paths, which stay in cache.
  std::vector<const MerkleChange*> sorted;
  sorted.reserve(changes.size());
  for (const auto& c : changes) sorted.push_back(&c);
  auto byKey = [](const auto* a, const auto* b) { return a->key < b->key; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), byKey)) {
    std::stable_sort(sorted.begin(), sorted.end(), byKey);
  }
  std::unique_lock lock(mu_);
  bool changed = false;
  if (!root_) {
    // Loading: the final value of each key, then the tree built in one pass.
    std::vector<const MerkleChange*> puts;
    for (size_t i = 0; i < sorted.size(); ++i) {
      bool last = i + 1 == sorted.size() || sorted[i + 1]->key != sorted[i]->key;
      if (last && sorted[i]->value) puts.push_back(sorted[i]);
    }
    if (!puts.empty()) {
      root_ = Build(puts);
      len_ = puts.size();
      changed = true;
    }
  } else {
    for (const auto* c : sorted) {
      changed |= c->value ? putLocked(c->key, *c->value) : deleteLocked(c->key);
    }
  }
  if (changed) invalidateRoot();
}

size_t MerkleTree::Len() const {
  std::shared_lock lock(mu_);
  return len_;
}

types::Hash MerkleTree::RootHash() const {
  std::shared_lock lock(mu_);
  {
    std::lock_guard cache(rootMu_);
    if (rootHash_) return *rootHash_;
  }
  std::lock_guard turn(hashMu_);
  {
    std::lock_guard cache(rootMu_);
    if (rootHash_) return *rootHash_;  // computed while this reader waited its turn
  }
  types::Hash root;  // Empty
  if (root_) root.bytes = SubtreeHash(root_.get(), 0);
  std::lock_guard cache(rootMu_);
  rootHash_ = root;
  return root;
}

std::shared_ptr<MerkleTree> MerkleTree::Copy() const {
  auto copy = std::make_shared<MerkleTree>();
  std::shared_lock lock(mu_);
  copy->root_ = root_;
  copy->len_ = len_;
  std::lock_guard cache(rootMu_);
  copy->rootHash_ = rootHash_;
  return copy;
}

void MerkleTree::ForEach(const Visitor& fn) const {
  // Holding the root keeps every node of this version shared, so writes made meanwhile copy
  // their paths and leave the walk's nodes as they are.
  Ref<MerkleNode> root;
  {
    std::shared_lock lock(mu_);
    root = root_;
  }
  if (!root) return;
  std::vector<const MerkleNode*> stack{root.get()};
  while (!stack.empty()) {
    const MerkleNode* n = stack.back();
    stack.pop_back();
    if (n->leaf) {
      if (!fn(AsLeaf(n)->key, AsLeaf(n)->bytes())) return;
    } else {
      stack.push_back(AsBranch(n)->child[1].get());
      stack.push_back(AsBranch(n)->child[0].get());
    }
  }
}

std::shared_ptr<MerkleTree> NewMerkleTree() { return std::make_shared<MerkleTree>(); }

}  // namespace orvane::state
