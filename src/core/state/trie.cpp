#include "core/state/trie.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "core/common/log.hpp"

namespace orvane::state {

namespace detail {

// One immutable pair in a single allocation, key bytes then value bytes, so the root hash
// reads each pair as one contiguous run. Shared by every tree that holds it.
struct TrieEntry {
  std::atomic<uint32_t> refs{1};
  size_t key_len = 0;
  size_t value_len = 0;

  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  std::span<const uint8_t> key() const { return {bytes(), key_len}; }
  std::span<const uint8_t> value() const { return {bytes() + key_len, value_len}; }
  std::span<const uint8_t> pair() const { return {bytes(), key_len + value_len}; }
};

// A node of the B+tree. A node reachable from more than one tree is never changed: a writer
// that finds its path shared copies the nodes on it first.
struct TrieNode {
  std::atomic<uint32_t> refs{1};
  bool leaf = true;
  // Leaf: the pairs in ascending key order.
  std::vector<Ref<TrieEntry>> entries;
  // Inner: every key under children[i] is below seps[i], which is at most every key under
  // children[i + 1]. seps.size() == children.size() - 1.
  std::vector<Ref<TrieEntry>> seps;
  std::vector<Ref<TrieNode>> children;
};

void Retain(TrieNode* p) { p->refs.fetch_add(1, std::memory_order_relaxed); }
void Release(TrieNode* p) {
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
}
void Retain(TrieEntry* p) { p->refs.fetch_add(1, std::memory_order_relaxed); }
void Release(TrieEntry* p) {
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    p->~TrieEntry();
    ::operator delete(p);
  }
}

}  // namespace detail

namespace {

using detail::Ref;
using detail::TrieEntry;
using detail::TrieNode;

constexpr size_t kMaxEntries = 64;   // pairs per leaf
constexpr size_t kMaxChildren = 64;  // children per inner node

Ref<TrieEntry> MakeEntry(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  void* mem = ::operator new(sizeof(TrieEntry) + key.size() + value.size());
  auto* e = new (mem) TrieEntry;
  e->key_len = key.size();
  e->value_len = value.size();
  auto* out = reinterpret_cast<uint8_t*>(e + 1);
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  if (!value.empty()) std::memcpy(out + key.size(), value.data(), value.size());
  return Ref<TrieEntry>::Adopt(e);
}

// Byte-wise order; a key that is a prefix of a longer one sorts first.
int Compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Index of the first entry whose key is not below key.
size_t LowerBound(const std::vector<Ref<TrieEntry>>& v, std::span<const uint8_t> key) {
  auto it = std::lower_bound(v.begin(), v.end(), key, [](const Ref<TrieEntry>& e, auto k) {
    return Compare(e->key(), k) < 0;
  });
  return static_cast<size_t>(it - v.begin());
}

// Index of the child of an inner node whose range holds key.
size_t ChildIndex(const TrieNode& n, std::span<const uint8_t> key) {
  auto it = std::upper_bound(n.seps.begin(), n.seps.end(), key, [](auto k, const Ref<TrieEntry>& e) {
    return Compare(k, e->key()) < 0;
  });
  return static_cast<size_t>(it - n.seps.begin());
}

const TrieEntry* Find(const TrieNode* n, std::span<const uint8_t> key) {
  while (n != nullptr && !n->leaf) n = n->children[ChildIndex(*n, key)].get();
  if (n == nullptr) return nullptr;
  size_t i = LowerBound(n->entries, key);
  if (i < n->entries.size() && Compare(n->entries[i]->key(), key) == 0) return n->entries[i].get();
  return nullptr;
}

// The node in slot, made private to this tree: a node that other trees share is replaced by
// a copy (which shares the children in turn).
TrieNode* Own(Ref<TrieNode>& slot) {
  if (slot->refs.load(std::memory_order_acquire) != 1) {
    auto* copy = new TrieNode;
    copy->leaf = slot->leaf;
    copy->entries = slot->entries;
    copy->seps = slot->seps;
    copy->children = slot->children;
    slot = Ref<TrieNode>::Adopt(copy);
  }
  return slot.get();
}

struct Split {
  Ref<TrieEntry> sep;  // lowest key of right
  Ref<TrieNode> right;
};

// Puts e into the subtree in slot; returns true when its key is new. An overfull node is
// halved and the upper half handed back through split for the parent to take in.
bool Insert(Ref<TrieNode>& slot, const Ref<TrieEntry>& e, std::optional<Split>& split) {
  TrieNode* n = Own(slot);
  if (n->leaf) {
    size_t i = LowerBound(n->entries, e->key());
    if (i < n->entries.size() && Compare(n->entries[i]->key(), e->key()) == 0) {
      n->entries[i] = e;
      return false;
    }
    n->entries.insert(n->entries.begin() + static_cast<ptrdiff_t>(i), e);
    if (n->entries.size() > kMaxEntries) {
      auto* right = new TrieNode;
      size_t half = n->entries.size() / 2;
      right->entries.assign(std::make_move_iterator(n->entries.begin() + static_cast<ptrdiff_t>(half)),
                            std::make_move_iterator(n->entries.end()));
      n->entries.resize(half);
      split = Split{right->entries.front(), Ref<TrieNode>::Adopt(right)};
    }
    return true;
  }

  size_t c = ChildIndex(*n, e->key());
  std::optional<Split> child_split;
  bool added = Insert(n->children[c], e, child_split);
  if (child_split) {
    n->seps.insert(n->seps.begin() + static_cast<ptrdiff_t>(c), std::move(child_split->sep));
    n->children.insert(n->children.begin() + static_cast<ptrdiff_t>(c + 1),
                       std::move(child_split->right));
    if (n->children.size() > kMaxChildren) {
      auto* right = new TrieNode;
      right->leaf = false;
      auto h = static_cast<ptrdiff_t>(n->children.size() / 2);
      right->children.assign(std::make_move_iterator(n->children.begin() + h),
                             std::make_move_iterator(n->children.end()));
      right->seps.assign(std::make_move_iterator(n->seps.begin() + h),
                         std::make_move_iterator(n->seps.end()));
      Ref<TrieEntry> up = std::move(n->seps[static_cast<size_t>(h - 1)]);
      n->children.resize(static_cast<size_t>(h));
      n->seps.resize(static_cast<size_t>(h - 1));
      split = Split{std::move(up), Ref<TrieNode>::Adopt(right)};
    }
  }
  return added;
}

// Removes key, which the subtree in slot holds; returns true when the subtree is left empty.
// Nodes are not merged when they shrink: the state only grows, so an empty node is simply
// dropped from its parent.
bool Erase(Ref<TrieNode>& slot, std::span<const uint8_t> key) {
  TrieNode* n = Own(slot);
  if (n->leaf) {
    size_t i = LowerBound(n->entries, key);
    n->entries.erase(n->entries.begin() + static_cast<ptrdiff_t>(i));
    return n->entries.empty();
  }
  size_t c = ChildIndex(*n, key);
  if (Erase(n->children[c], key)) {
    n->children.erase(n->children.begin() + static_cast<ptrdiff_t>(c));
    if (!n->seps.empty()) n->seps.erase(n->seps.begin() + static_cast<ptrdiff_t>(c > 0 ? c - 1 : 0));
  }
  return n->children.empty();
}

// An incremental SHA-256 computation.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      log::Fatalf("sha256: cannot initialise digest");
    }
  }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::span<const uint8_t> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  types::Hash Final() {
    types::Hash out;
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

void HashSubtree(const TrieNode* n, Sha256Stream& h) {
  if (!n->leaf) {
    for (const auto& c : n->children) HashSubtree(c.get(), h);
    return;
  }
  // Pairs live wherever they were allocated; fetching a few ahead hides the memory latency
  // behind the hashing of the current one.
  constexpr size_t kAhead = 4;
  const auto& es = n->entries;
  for (size_t i = 0; i < std::min(kAhead, es.size()); ++i) __builtin_prefetch(es[i].get());
  for (size_t i = 0; i < es.size(); ++i) {
    if (i + kAhead < es.size()) {
      const auto* p = reinterpret_cast<const char*>(es[i + kAhead].get());
      size_t len = sizeof(TrieEntry) + es[i + kAhead]->key_len + es[i + kAhead]->value_len;
      for (size_t off = 0; off < len; off += 64) __builtin_prefetch(p + off);
    }
    h.Update(es[i]->pair());
  }
}

}  // namespace

Trie::Trie() = default;
Trie::~Trie() = default;

void Trie::Put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  Ref<TrieEntry> e = MakeEntry(key, value);  // allocate before taking the lock
  std::unique_lock lock(mu_);
  if (!tree_) tree_ = Ref<TrieNode>::Adopt(new TrieNode);
  std::optional<Split> split;
  if (Insert(tree_, e, split)) ++len_;
  if (split) {
    auto* top = new TrieNode;
    top->leaf = false;
    top->children.push_back(std::move(tree_));
    top->children.push_back(std::move(split->right));
    top->seps.push_back(std::move(split->sep));
    tree_ = Ref<TrieNode>::Adopt(top);
  }
  std::lock_guard cache(rootMu_);
  rootHash_.reset();
}

std::optional<std::vector<uint8_t>> Trie::Get(std::span<const uint8_t> key) const {
  std::shared_lock lock(mu_);
  const TrieEntry* e = Find(tree_.get(), key);
  if (e == nullptr) return std::nullopt;
  auto v = e->value();
  return std::vector<uint8_t>(v.begin(), v.end());
}

void Trie::Delete(std::span<const uint8_t> key) {
  std::unique_lock lock(mu_);
  if (Find(tree_.get(), key) == nullptr) return;  // leave shared nodes shared
  if (Erase(tree_, key)) {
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
    Sha256Stream h;
    HashSubtree(tree_.get(), h);
    root = h.Final();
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

std::shared_ptr<Trie> NewTrie() { return std::make_shared<Trie>(); }

}  // namespace orvane::state
