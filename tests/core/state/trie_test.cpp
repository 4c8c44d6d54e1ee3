/*
 * Checks the tries made by NewTrie() against results worked out independently: hand-written
 * digests, and a std::map whose contents ModelRoot hashes from scratch. The larger tests apply the
 * same writes to trie and map, then compare length and root. Comparing roots covers the whole
 * content at once, because ModelRoot feeds every key and value into a single SHA-256. Other tests
 * pin down isolation: caller buffers, copies, walks in progress and copies made beside a writing
 * thread must not see each other's changes. The random generators have fixed seeds, so each run
 * repeats the same operations.
 */
#include "core/state/trie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"

namespace orvane::state {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Byte-wise order, a prefix first, as a plain loop: g++ 12 at -O3 warns (stringop-overread)
// about the memcmp that std::less<std::vector<uint8_t>> inlines into a map's insertion.
struct ByteOrder {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};
using Model = std::map<Bytes, Bytes, ByteOrder>;

// The straightforward root: sort the keys, hash key ‖ value of each in that order.
types::Hash ModelRoot(const Model& m) {
  // The empty case needs its own branch, because SHA-256 of no input is not zero, while an empty
  // trie must have the zero root.
  if (m.empty()) return {};
  Bytes all;
  for (const auto& [k, v] : m) {  // byte-wise, prefixes first
    all.insert(all.end(), k.begin(), k.end());
    all.insert(all.end(), v.begin(), v.end());
  }
  types::Hash h;
  h.bytes = crypto::Sha256(all);
  return h;
}

TEST(TrieTest, EmptyTrieAndTrieEmptiedByDeleteHaveZeroRoot) {
  auto t = NewTrie();
  EXPECT_TRUE(t->RootHash().IsZero());
  t->Put(B("k"), B("v"));
  EXPECT_FALSE(t->RootHash().IsZero());
  t->Delete(B("k"));
  EXPECT_TRUE(t->RootHash().IsZero());
  EXPECT_EQ(t->Len(), 0u);
  t->Delete(B("absent"));  // no effect
  EXPECT_EQ(t->Len(), 0u);
}

TEST(TrieTest, RootIsShaOfKeysAndValuesInByteOrderPrefixFirst) {
  auto t = NewTrie();
  t->Put(B("key"), B("value"));
  types::Hash one;
  one.bytes = crypto::Sha256(B("keyvalue"));
  EXPECT_EQ(t->RootHash(), one);

  // "ab" is a prefix of "abc" and sorts before it; "b" sorts after both.
  t = NewTrie();
  t->Put(B("b"), B("3"));
  t->Put(B("abc"), B("2"));
  t->Put(B("ab"), B("1"));
  types::Hash three;
  // Inserted in reverse order, the pairs are hashed as "ab"+"1", "abc"+"2", "b"+"3".
  three.bytes = crypto::Sha256(B("ab1abc2b3"));
  EXPECT_EQ(t->RootHash(), three);
}

TEST(TrieTest, RootDependsOnContentNotInsertionOrder) {
  auto a = NewTrie();
  auto b = NewTrie();
  // The low byte comes first, so counting order is not key order: i = 256 gives {0, 1}, which
  // sorts between i = 0 and i = 1. The high byte keeps all 300 keys distinct.
  for (int i = 0; i < 300; ++i) a->Put({{uint8_t(i), uint8_t(i >> 8)}}, {{uint8_t(i * 7)}});
  for (int i = 299; i >= 0; --i) b->Put({{uint8_t(i), uint8_t(i >> 8)}}, {{uint8_t(i * 7)}});
  EXPECT_EQ(a->RootHash(), b->RootHash());
  b->Put({{5, 0}}, {{36}});  // was 35
  EXPECT_NE(a->RootHash(), b->RootHash());
}

TEST(TrieTest, BuffersAreNeverShared) {
  auto t = NewTrie();
  Bytes key = B("k");
  Bytes value = B("value");
  t->Put(key, value);
  // Changing the caller's buffers after Put shows that the trie kept bytes of its own; the later
  // write through the result of Get checks the same on the way out.
  value[0] = 'X';
  key[0] = 'X';
  auto got = t->Get(B("k"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, B("value"));
  (*got)[0] = 'Y';
  EXPECT_EQ(*t->Get(B("k")), B("value"));
  EXPECT_FALSE(t->Get(B("X")));
}

TEST(TrieTest, CopyIsIndependentOfSource) {
  auto src = NewTrie();
  for (int i = 0; i < 5000; ++i) src->Put({{uint8_t(i), uint8_t(i >> 8)}}, {{1}});
  types::Hash before = src->RootHash();
  auto copy = src->Copy();
  EXPECT_EQ(copy->RootHash(), before);

  // One key added, one overwritten and one deleted leaves the copy at 5000 + 1 - 1 = 5000 entries,
  // the length checked at the end.
  copy->Put(B("new"), B("x"));
  copy->Put({{7, 0}}, {{2}});
  copy->Delete({{8, 0}});
  EXPECT_EQ(src->RootHash(), before);
  EXPECT_EQ(src->Len(), 5000u);
  EXPECT_EQ(*src->Get({{7, 0}}), Bytes{1});
  EXPECT_TRUE(src->Get({{8, 0}}));

  // The opposite direction: a write to the source must not reach the copy, which still reads 1
  // here.
  src->Put({{9, 0}}, {{3}});
  EXPECT_EQ(*copy->Get({{9, 0}}), Bytes{1});
  EXPECT_EQ(copy->Len(), 5000u);
}

// Random puts, overwrites, deletes and copies against a plain ordered map; every live copy
// must keep matching the model it was taken from.
TEST(TrieTest, MatchesOrderedMapModelThroughWritesDeletesAndCopies) {
  std::mt19937_64 rng(42);
  auto randomKey = [&] {
    // Short keys over a small alphabet collide, nest as prefixes and force overwrites.
    Bytes k(1 + rng() % 4);
    for (auto& b : k) b = uint8_t(rng() % 6);
    return k;
  };
  struct Version {
    std::shared_ptr<Trie> trie;
    Model model;
  };
  std::vector<Version> versions{{NewTrie(), {}}};
  for (int step = 0; step < 20000; ++step) {
    Version& v = versions[rng() % versions.size()];
    uint64_t op = rng() % 100;
    if (op < 60) {
      Bytes k = randomKey();
      // Lengths run from 0 to 39, so empty values are stored too and must count as present.
      Bytes val(rng() % 40, uint8_t(step));
      v.trie->Put(k, val);
      v.model[k] = val;
    } else if (op < 90) {
      Bytes k = randomKey();
      v.trie->Delete(k);
      v.model.erase(k);
    } else if (op < 92 && versions.size() < 8) {
      // The new Version is built before push_back can move the elements, and v is not used again
      // in this step, so it does not matter that the reference may go stale. At 8 versions this
      // range of op falls through to the read branch.
      versions.push_back({v.trie->Copy(), v.model});
    } else {
      Bytes k = randomKey();
      auto got = v.trie->Get(k);
      auto it = v.model.find(k);
      ASSERT_EQ(got.has_value(), it != v.model.end());
      if (got) {
        ASSERT_EQ(*got, it->second);
      }
    }
    // Each check rehashes every model in full, so it runs only on every 97th step.
    if (step % 97 == 0) {
      for (const auto& each : versions) {
        ASSERT_EQ(each.trie->Len(), each.model.size()) << "step " << step;
        ASSERT_EQ(each.trie->RootHash(), ModelRoot(each.model)) << "step " << step;
      }
    }
  }
  // The last check in the loop is at step 19982; this one covers the 17 steps after it.
  for (const auto& each : versions) EXPECT_EQ(each.trie->RootHash(), ModelRoot(each.model));
}

TEST(TrieTest, LargeTrieGrowsAndShrinksCorrectly) {
  auto t = NewTrie();
  Model model;
  std::mt19937_64 rng(7);
  std::vector<Bytes> keys;
  for (int i = 0; i < 20000; ++i) {
    Bytes k(20);
    for (auto& b : k) b = uint8_t(rng());
    keys.push_back(k);
    t->Put(k, {{uint8_t(i)}});
    model[k] = {uint8_t(i)};
  }
  EXPECT_EQ(t->RootHash(), ModelRoot(model));
  auto snap = t->Copy();
  auto snapModel = model;
  // Every second key goes, while snap still has to match the model saved before the deletions.
  for (size_t i = 0; i < keys.size(); i += 2) {
    t->Delete(keys[i]);
    model.erase(keys[i]);
  }
  EXPECT_EQ(t->Len(), model.size());
  EXPECT_EQ(t->RootHash(), ModelRoot(model));
  EXPECT_EQ(snap->RootHash(), ModelRoot(snapModel));
  // Half of these keys are already gone, so this mixes real deletes with deletes of absent keys.
  // The Put that follows shows that an emptied trie can be used again.
  for (const auto& k : keys) t->Delete(k);
  EXPECT_EQ(t->Len(), 0u);
  EXPECT_TRUE(t->RootHash().IsZero());
  t->Put(keys[0], {{1}});
  EXPECT_EQ(*t->Get(keys[0]), Bytes{1});
  EXPECT_EQ(snap->Len(), snapModel.size());
}

TEST(TrieTest, ForEachWalksThePairsInKeyOrderAsTheyWereWhenItStarted) {
  auto t = NewTrie();
  Model model;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {  // enough for inner nodes
    // One-byte keys have only 256 values and repeat over 5000 rounds, so some puts overwrite;
    // expected sizes therefore come from the model, not from the loop count.
    Bytes k(1 + rng() % 20);
    for (auto& b : k) b = uint8_t(rng());
    Bytes v(rng() % 8, uint8_t(i));
    t->Put(k, v);
    model[k] = v;
  }
  Model seen;
  std::vector<Bytes> order;
  t->ForEach([&](std::span<const uint8_t> k, std::span<const uint8_t> v) {
    Bytes key(k.begin(), k.end());
    order.push_back(key);
    seen[key] = Bytes(v.begin(), v.end());
    // Writing from inside the callback also requires that the walk holds no lock that Put would
    // wait for.
    if (order.size() == 1) t->Put(B("written during the walk"), B("x"));  // not seen by it
    return true;
  });
  EXPECT_EQ(seen, model);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), ByteOrder()));
  // A pair visited twice would merge in seen and still pass is_sorted; only the count reveals it.
  EXPECT_EQ(order.size(), model.size());

  size_t calls = 0;
  // Returning false ends the walk: calls 1 and 2 return true, the third returns false, and no
  // fourth may follow.
  t->ForEach([&](std::span<const uint8_t>, std::span<const uint8_t>) { return ++calls < 3; });
  EXPECT_EQ(calls, 3u);
  NewTrie()->ForEach([](std::span<const uint8_t>, std::span<const uint8_t>) -> bool { ADD_FAILURE(); return true; });
}

// Copies taken while a writer runs must each be a consistent, frozen state: with keys 0..n-1
// written in order, a copy of length n holds exactly those keys, and keeps holding them.
TEST(TrieTest, CopiesTakenDuringWritesAreConsistentAndFrozen) {
  auto t = NewTrie();
  // High byte first, so byte order equals numeric order and the writer always appends at the end.
  auto key = [](uint32_t i) { return Bytes{uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}; };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 0; i < 30000; ++i) t->Put(key(i), {{uint8_t(i)}});
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto c = t->Copy();
        size_t n = c->Len();
        types::Hash root = c->RootHash();
        // The guard for n = 0 matters because n - 1 would wrap around. Since keys arrive in order,
        // finding key n - 1 and missing key n pins down where the copy was cut.
        if (n > 0 && !c->Get(key(uint32_t(n - 1)))) ++failures;
        if (c->Get(key(uint32_t(n)))) ++failures;
        std::this_thread::yield();
        // The yield gives the writer a chance to run on, so a copy still sharing changeable state
        // with t could show a different length or root.
        if (c->Len() != n || c->RootHash() != root) ++failures;
        (void)t->Get(key(uint32_t(n / 2)));
      }
    });
  }
  // The writer sets done as its last act, which is what lets the reader loops end.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(t->Len(), 30000u);
}

}  // namespace
}  // namespace orvane::state
