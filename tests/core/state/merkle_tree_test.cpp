#include "core/state/merkle_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"

namespace orvane::state {
namespace {

using Bytes = std::vector<uint8_t>;
using types::Hash;
using Model = std::map<Hash, Bytes>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A key with exactly the given bits set, bit 0 being the top bit of the first byte.
Hash KeyWithBits(std::initializer_list<int> ones) {
  Hash k;
  for (int i : ones) k.bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
  return k;
}

// The definition, spelled out with no shortcut.
Hash Empty() { return Hash{}; }

Hash Leaf(const Hash& k, const Bytes& v) {
  auto vh = crypto::Sha256(v);
  Bytes in{0x00};
  in.insert(in.end(), k.bytes.begin(), k.bytes.end());
  in.insert(in.end(), vh.begin(), vh.end());
  Hash h;
  h.bytes = crypto::Sha256(in);
  return h;
}

Hash Inner(const Hash& l, const Hash& r) {
  Bytes in{0x01};
  in.insert(in.end(), l.bytes.begin(), l.bytes.end());
  in.insert(in.end(), r.bytes.begin(), r.bytes.end());
  Hash h;
  h.bytes = crypto::Sha256(in);
  return h;
}

int BitOf(const Hash& k, int i) { return (k.bytes[i / 8] >> (7 - i % 8)) & 1; }

// T(S, d): Empty, the single leaf, or Inner over the split on bit d. S is given in key order,
// so the pairs whose bit d is 0 come first.
Hash ReferenceT(std::span<const std::pair<const Hash, Bytes>* const> s, int d) {
  if (s.empty()) return Empty();
  if (s.size() == 1) return Leaf(s[0]->first, s[0]->second);
  auto ones = std::partition_point(s.begin(), s.end(),
                                   [&](const auto* p) { return BitOf(p->first, d) == 0; });
  auto zeros = size_t(ones - s.begin());
  return Inner(ReferenceT(s.first(zeros), d + 1), ReferenceT(s.subspan(zeros), d + 1));
}

Hash ReferenceRoot(const Model& m) {
  std::vector<const std::pair<const Hash, Bytes>*> sorted;
  for (const auto& p : m) sorted.push_back(&p);
  return ReferenceT(sorted, 0);
}

// Keys that share long prefixes: a few fixed upper parts, few low bytes, so paths run deep,
// branch at every height and keys are written again.
Hash ClusteredKey(std::mt19937_64& rng) {
  Hash k;
  switch (rng() % 3) {
    case 0:  // anywhere
      for (auto& b : k.bytes) b = uint8_t(rng());
      break;
    case 1:  // all bits shared but the last byte's
      k.bytes.fill(0x5a);
      k.bytes[31] = uint8_t(rng() % 8);
      break;
    default:  // one of a few prefixes, then one byte somewhere in the middle
      k.bytes.fill(uint8_t(rng() % 2 == 0 ? 0xff : 0x00));
      k.bytes[rng() % 32] = uint8_t(rng() % 4);
      break;
  }
  return k;
}

std::shared_ptr<MerkleTree> TreeOf(const Model& m) {
  auto t = NewMerkleTree();
  for (const auto& [k, v] : m) t->Put(k, v);
  return t;
}

TEST(MerkleTreeTest, MerkleKeyIsSha256OfTheRawBytes) {
  Bytes addr(20, 0xab);
  EXPECT_EQ(MerkleKey(addr).bytes, crypto::Sha256(addr));
}

// Fixed answers, computed apart from this code (a few lines of Python over hashlib following
// the definition), so a change to the tags, the order of the parts or the empty hash shows.
TEST(MerkleTreeTest, RootsMatchFixedAnswers) {
  auto t = NewMerkleTree();
  EXPECT_EQ(t->RootHash().Hex(), "0x" + std::string(64, '0'));
  t->Put(MerkleKey(crypto::AsBytes("a")), crypto::AsBytes("1"));
  EXPECT_EQ(t->RootHash().Hex(),
            "0x565388d4bc00257133f799d9366ac97f6e949c18acc53d17457f8859ba0f08d3");
  t->Put(MerkleKey(crypto::AsBytes("b")), crypto::AsBytes("2"));
  t->Put(MerkleKey(crypto::AsBytes("c")), crypto::AsBytes("3"));
  EXPECT_EQ(t->RootHash().Hex(),
            "0x8e2a164a410203f51300d7c6645b7a37f549768457be109acc126c63573a9e0a");
}

// Small trees whose roots are written out from the definition by hand.
TEST(MerkleTreeTest, RootsOfSmallTreesFollowTheDefinition) {
  Hash k0 = KeyWithBits({});      // 00000000 …
  Hash k1 = KeyWithBits({0});     // 10000000 …
  Hash k2 = KeyWithBits({2});     // 00100000 …
  Hash k3 = KeyWithBits({0, 2});  // 10100000 …
  Hash k4 = KeyWithBits({1});     // 01000000 …
  Hash k5 = KeyWithBits({255});   // 00000000 … 00000001
  Bytes a = B("a"), b = B("b"), c = B("c"), none;

  // Above two keys that first differ in bit d: d inner nodes with Empty beside them.
  Hash deep = Inner(Leaf(k0, a), Leaf(k5, b));
  for (int i = 0; i < 255; ++i) deep = Inner(deep, Empty());

  struct Case {
    const char* name;
    Model pairs;
    Hash want;
  };
  std::vector<Case> cases = {
      {"empty", {}, Empty()},
      {"one pair", {{k0, a}}, Leaf(k0, a)},
      {"one pair, empty value", {{k2, none}}, Leaf(k2, none)},
      {"split at bit 0", {{k0, a}, {k1, b}}, Inner(Leaf(k0, a), Leaf(k1, b))},
      {"split at bit 2, left half",
       {{k0, a}, {k2, b}},
       Inner(Inner(Inner(Leaf(k0, a), Leaf(k2, b)), Empty()), Empty())},
      {"split at bit 2, right half",
       {{k1, a}, {k3, b}},
       Inner(Empty(), Inner(Inner(Leaf(k1, a), Leaf(k3, b)), Empty()))},
      {"three keys",
       {{k0, a}, {k4, b}, {k1, c}},
       Inner(Inner(Leaf(k0, a), Leaf(k4, b)), Leaf(k1, c))},
      {"four keys",
       {{k0, a}, {k2, b}, {k1, c}, {k3, a}},
       Inner(Inner(Inner(Leaf(k0, a), Leaf(k2, b)), Empty()),
             Inner(Inner(Leaf(k1, c), Leaf(k3, a)), Empty()))},
      {"split at the last bit", {{k0, a}, {k5, b}}, deep},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ReferenceRoot(tc.pairs), tc.want);  // the reference agrees with the hand

    auto forward = TreeOf(tc.pairs);
    EXPECT_EQ(forward->RootHash(), tc.want);
    EXPECT_EQ(forward->Len(), tc.pairs.size());

    auto backward = NewMerkleTree();
    for (auto it = tc.pairs.rbegin(); it != tc.pairs.rend(); ++it)
      backward->Put(it->first, it->second);
    EXPECT_EQ(backward->RootHash(), tc.want);

    // Built as part of a larger tree and cut back down to these pairs.
    auto cut = NewMerkleTree();
    std::vector<MerkleChange> changes;
    for (int i = 0; i < 40; ++i) changes.push_back({KeyWithBits({i * 6, 7}), B("x")});
    for (const auto& [k, v] : tc.pairs) changes.push_back({k, v});
    cut->Apply(changes);
    (void)cut->RootHash();  // memoize the larger tree's hashes first
    for (int i = 0; i < 40; ++i) cut->Delete(KeyWithBits({i * 6, 7}));
    EXPECT_EQ(cut->RootHash(), tc.want);
    EXPECT_EQ(cut->Len(), tc.pairs.size());
  }
}

TEST(MerkleTreeTest, RootDependsOnlyOnContentsNotOnOrderOfWrites) {
  std::mt19937_64 rng(1);
  std::vector<std::pair<Hash, Bytes>> pairs;
  for (int i = 0; i < 2000; ++i)
    pairs.push_back({ClusteredKey(rng), Bytes(rng() % 50, uint8_t(i))});
  Model model;
  for (const auto& [k, v] : pairs) model[k] = v;  // the last write of a key wins
  Hash want = ReferenceRoot(model);

  for (int order = 0; order < 3; ++order) {
    // A different order each time, each key first given a value that is overwritten, and
    // keys that are not in the final set added and removed again, with roots taken midway.
    std::vector<Hash> keys;
    for (const auto& [k, v] : model) keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), rng);
    auto t = NewMerkleTree();
    for (size_t i = 0; i < keys.size(); ++i) {
      t->Put(keys[i], B("first"));
      Hash extra = ClusteredKey(rng);
      if (!model.contains(extra)) t->Put(extra, B("gone"));
      if (i % 300 == 0) (void)t->RootHash();
      if (!model.contains(extra)) t->Delete(extra);
    }
    for (const auto& k : keys) t->Put(k, model[k]);
    EXPECT_EQ(t->Len(), model.size());
    EXPECT_EQ(t->RootHash(), want) << "order " << order;
  }
  std::vector<MerkleChange> history;
  for (const auto& [k, v] : pairs) history.push_back({k, v});
  auto loaded = NewMerkleTree();
  loaded->Apply(history);  // built in one pass
  EXPECT_EQ(loaded->Len(), model.size());
  EXPECT_EQ(loaded->RootHash(), want);
}

TEST(MerkleTreeTest, DeletingEverythingGivesTheEmptyRootAndAbsentDeletesChangeNothing) {
  std::mt19937_64 rng(2);
  auto t = NewMerkleTree();
  EXPECT_TRUE(t->RootHash().IsZero());
  t->Delete(KeyWithBits({3}));  // on an empty tree
  EXPECT_EQ(t->Len(), 0u);

  std::vector<Hash> keys;
  for (int i = 0; i < 500; ++i) {
    keys.push_back(ClusteredKey(rng));
    t->Put(keys.back(), B("v"));
  }
  Hash full = t->RootHash();
  size_t len = t->Len();
  Hash absent = KeyWithBits({1, 2, 3, 100});
  t->Delete(absent);
  EXPECT_EQ(t->Len(), len);
  EXPECT_EQ(t->RootHash(), full);
  EXPECT_FALSE(t->Get(absent));

  std::shuffle(keys.begin(), keys.end(), rng);
  for (const auto& k : keys) t->Delete(k);
  EXPECT_EQ(t->Len(), 0u);
  EXPECT_TRUE(t->RootHash().IsZero());
  t->Put(keys[0], B("again"));
  EXPECT_EQ(t->RootHash(), Leaf(keys[0], B("again")));
}

TEST(MerkleTreeTest, GetReturnsCopiesOfStoredValues) {
  auto t = NewMerkleTree();
  Hash k = KeyWithBits({9});
  Bytes v = B("value");
  t->Put(k, v);
  v[0] = 'X';
  auto got = t->Get(k);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, B("value"));
  (*got)[0] = 'Y';
  EXPECT_EQ(*t->Get(k), B("value"));
  EXPECT_FALSE(t->Get(KeyWithBits({10})));

  Bytes big(100000, 7);
  t->Put(k, big);
  EXPECT_EQ(*t->Get(k), big);
  t->Put(k, {});
  ASSERT_TRUE(t->Get(k));
  EXPECT_TRUE(t->Get(k)->empty());
}

TEST(MerkleTreeTest, ApplyLetsTheLaterChangeToAKeyWin) {
  Hash a = KeyWithBits({0, 5});
  Hash b = KeyWithBits({4});
  Hash c = KeyWithBits({200});
  Hash d = KeyWithBits({201});
  std::vector<MerkleChange> changes{{a, B("1")}, {b, B("2")}, {a, std::nullopt}, {c, std::nullopt},
                                    {b, B("3")}, {c, B("4")}, {d, std::nullopt}, {d, B("5")}};
  Model want{{b, B("3")}, {c, B("4")}, {d, B("5")}};
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "into an empty tree" : "into a tree");
    auto t = NewMerkleTree();
    if (!empty) t->Put(c, B("old"));
    t->Apply(changes);
    EXPECT_FALSE(t->Get(a));
    EXPECT_EQ(*t->Get(b), B("3"));
    EXPECT_EQ(*t->Get(c), B("4"));
    EXPECT_EQ(t->Len(), 3u);
    EXPECT_EQ(t->RootHash(), ReferenceRoot(want));
    t->Apply(std::vector<MerkleChange>{{a, std::nullopt}});  // nothing to delete
    EXPECT_EQ(t->RootHash(), ReferenceRoot(want));
  }
  auto none = NewMerkleTree();
  none->Apply(std::vector<MerkleChange>{{a, B("1")}, {a, std::nullopt}});
  EXPECT_EQ(none->Len(), 0u);
  EXPECT_TRUE(none->RootHash().IsZero());
}

// Copies taken with and without their root hashed, each written afterwards: every version
// keeps matching the model it was taken from, its root included.
TEST(MerkleTreeTest, MatchesTheReferenceThroughWritesDeletesAndCopies) {
  std::mt19937_64 rng(42);
  struct Version {
    std::shared_ptr<MerkleTree> tree;
    Model model;
  };
  std::vector<Version> versions{{NewMerkleTree(), {}}};
  for (int step = 0; step < 8000; ++step) {
    Version& v = versions[rng() % versions.size()];
    uint64_t op = rng() % 100;
    if (op < 55) {
      Hash k = ClusteredKey(rng);
      Bytes val(rng() % 3 == 0 ? rng() % 40 : 8, uint8_t(step));  // mostly one length
      v.tree->Put(k, val);
      v.model[k] = val;
    } else if (op < 85) {
      Hash k = ClusteredKey(rng);
      v.tree->Delete(k);
      v.model.erase(k);
    } else if (op < 88) {
      if (versions.size() < 8) {
        versions.push_back({v.tree->Copy(), v.model});
      } else {
        versions[rng() % versions.size()] = {v.tree->Copy(), v.model};
      }
    } else if (op < 90) {
      ASSERT_EQ(v.tree->RootHash(), ReferenceRoot(v.model)) << "step " << step;
    } else {
      Hash k = ClusteredKey(rng);
      auto got = v.tree->Get(k);
      auto it = v.model.find(k);
      ASSERT_EQ(got.has_value(), it != v.model.end());
      if (got) {
        ASSERT_EQ(*got, it->second);
      }
    }
    if (step % 400 == 0) {
      for (const auto& each : versions) {
        ASSERT_EQ(each.tree->Len(), each.model.size()) << "step " << step;
        ASSERT_EQ(each.tree->RootHash(), ReferenceRoot(each.model)) << "step " << step;
      }
    }
  }
  for (const auto& each : versions) EXPECT_EQ(each.tree->RootHash(), ReferenceRoot(each.model));
}

TEST(MerkleTreeTest, CopyIsIndependentOfItsSource) {
  std::mt19937_64 rng(3);
  Model model;
  for (int i = 0; i < 3000; ++i) model[ClusteredKey(rng)] = Bytes(8, uint8_t(i));
  auto src = TreeOf(model);
  // Taken before the root is ever hashed: the two share nodes whose hashes are still due.
  auto copy = src->Copy();
  Hash key = model.begin()->first;
  Hash gone = std::next(model.begin(), 10)->first;

  copy->Put(key, Bytes(8, 0xee));  // same length as before
  copy->Delete(gone);
  copy->Put(KeyWithBits({77}), B("new"));
  EXPECT_EQ(src->RootHash(), ReferenceRoot(model));
  EXPECT_EQ(src->Len(), model.size());
  EXPECT_EQ(*src->Get(key), model[key]);
  EXPECT_TRUE(src->Get(gone));

  src->Put(gone, B("src only"));
  Model copyModel = model;
  copyModel[key] = Bytes(8, 0xee);
  copyModel.erase(gone);
  copyModel[KeyWithBits({77})] = B("new");
  EXPECT_EQ(copy->RootHash(), ReferenceRoot(copyModel));
  EXPECT_EQ(copy->Len(), copyModel.size());
  EXPECT_FALSE(copy->Get(gone));
}

TEST(MerkleTreeTest, ForEachWalksKeysInByteOrderAndStopsWhenAsked) {
  std::mt19937_64 rng(4);
  Model model;
  for (int i = 0; i < 1000; ++i) model[ClusteredKey(rng)] = Bytes(1 + rng() % 5, uint8_t(i));
  auto t = TreeOf(model);
  std::vector<std::pair<Hash, Bytes>> seen;
  t->ForEach([&](const Hash& k, std::span<const uint8_t> v) {
    seen.push_back({k, Bytes(v.begin(), v.end())});
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<Hash, Bytes>>(model.begin(), model.end())));

  int calls = 0;
  t->ForEach([&](const Hash&, std::span<const uint8_t>) { return ++calls < 10; });
  EXPECT_EQ(calls, 10);

  NewMerkleTree()->ForEach([&](const Hash&, std::span<const uint8_t>) {
    ADD_FAILURE() << "called on an empty tree";
    return true;
  });
}

// The walk sees the pairs as they were when it started, even when its callback rewrites and
// deletes them, and the tree takes the writes.
TEST(MerkleTreeTest, ForEachWalksAFrozenVersionWhileTheTreeIsWritten) {
  Model model;
  for (int i = 0; i < 300; ++i) model[KeyWithBits({i % 256, (i * 7) % 256})] = B("v");
  auto t = TreeOf(model);
  size_t walked = 0;
  t->ForEach([&](const Hash& k, std::span<const uint8_t> v) {
    EXPECT_EQ(Bytes(v.begin(), v.end()), B("v"));
    ++walked;
    t->Put(k, B("rewritten"));
    t->Delete(KeyWithBits({1, 8}));
    t->Put(KeyWithBits({250, 251, 252}), B("added"));
    return true;
  });
  EXPECT_EQ(walked, model.size());
  for (auto& [k, v] : model) v = B("rewritten");
  model.erase(KeyWithBits({1, 8}));
  model[KeyWithBits({250, 251, 252})] = B("added");
  EXPECT_EQ(t->RootHash(), ReferenceRoot(model));
}

// Readers (Get, RootHash, Copy, ForEach) run while a writer adds keys 0..n-1 in order: each
// copy holds exactly a prefix of them and stays as it was taken.
TEST(MerkleTreeTest, ReadersDuringWritesSeeConsistentFrozenCopies) {
  auto key = [](uint32_t i) { return MerkleKey(std::span(reinterpret_cast<uint8_t*>(&i), 4)); };
  auto t = NewMerkleTree();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 0; i < 6000; ++i) {
      t->Put(key(i), B("value"));
      if (i % 500 == 0) t->Put(key(i / 2), B("VALUE"));  // an overwrite of the same length
    }
    done = true;
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        auto c = t->Copy();
        auto n = uint32_t(c->Len());
        Hash root = r == 0 ? c->RootHash() : t->RootHash();
        if (n > 0 && !c->Get(key(n - 1))) ++failures;
        if (c->Get(key(n))) ++failures;
        size_t walked = 0;
        c->ForEach([&](const Hash&, std::span<const uint8_t>) { return ++walked < 100000; });
        if (walked != n) ++failures;
        if (c->Len() != n || (r == 0 && c->RootHash() != root)) ++failures;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  Model model;
  for (uint32_t i = 0; i < 6000; ++i) model[key(i)] = B("value");
  for (uint32_t i = 0; i < 6000; i += 500) model[key(i / 2)] = B("VALUE");
  EXPECT_EQ(t->RootHash(), ReferenceRoot(model));
}

// Copies share nodes whose hashes are still due; hashing them from several threads at once,
// while others copy and write the copies, must give every version its own right root.
TEST(MerkleTreeTest, CopiesSharingUnhashedNodesHashConcurrently) {
  std::mt19937_64 rng(5);
  Model base;
  for (int i = 0; i < 4000; ++i) base[ClusteredKey(rng)] = Bytes(8, uint8_t(i));
  std::vector<Hash> dirty;  // every 13th key, written again after the root was hashed
  size_t n = 0;
  for (const auto& [k, v] : base) {
    if (n++ % 13 == 0) dirty.push_back(k);
  }
  for (int round = 0; round < 4; ++round) {
    auto src = TreeOf(base);
    if (round % 2 == 1) {
      (void)src->RootHash();
      for (const auto& k : dirty) src->Put(k, B("dirty"));
    }
    Model srcModel = base;
    if (round % 2 == 1) {
      for (const auto& k : dirty) srcModel[k] = B("dirty");
    }
    std::vector<std::shared_ptr<MerkleTree>> trees{src, src->Copy(), src->Copy(), src->Copy()};
    std::vector<Model> models(trees.size(), srcModel);
    // Each thread writes its own copy (the writes copy paths whose hashes another thread may
    // be writing) and hashes it; one more thread only hashes the source.
    std::vector<std::thread> threads;
    for (size_t i = 1; i < trees.size(); ++i) {
      Hash k = KeyWithBits({int(i), int(round + 10)});
      models[i][k] = B("own");
      threads.emplace_back([&, i, k] {
        (void)trees[i]->RootHash();
        trees[i]->Put(k, B("own"));
        (void)trees[i]->RootHash();
      });
    }
    threads.emplace_back([&] { (void)trees[0]->RootHash(); });
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < trees.size(); ++i) {
      EXPECT_EQ(trees[i]->RootHash(), ReferenceRoot(models[i]))
          << "round " << round << " tree " << i;
    }
  }
}

}  // namespace
}  // namespace orvane::state
