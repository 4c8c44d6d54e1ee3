/*
 * Drives StateDB through its public calls and pins what callers depend on: balances, nonces, code,
 * key images, contract storage, and the root hash that commits to the accounts and storage. The
 * first group runs under rules k0, where storage is refused; the second runs under k1, where slots
 * feed a Merkle root. Writes build up as pending changes, Snapshot and RevertToSnapshot undo them
 * within a block, and TakeUndo followed by MarkCommitted closes a block that ApplyUndo can later
 * roll back. Expected roots are hashed by hand or rebuilt from the contents, so an incrementally
 * kept root is compared with an independent one. Two tests run reader threads against a single
 * writer, and those threads must be joined before the shared state goes out of scope.
 */
#include "core/state/state_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "testutil/testutil.hpp"

namespace orvane::state {
namespace {

using types::Address;

// Fills the whole address with one byte, so different arguments give different addresses and
// sorted output follows the argument: Addr(1) comes before Addr(2).
Address Addr(uint8_t b) {
  Address a;
  a.bytes.fill(b);
  return a;
}

// Puts the marker in the first byte and leaves the rest zero. H(0) is therefore the zero hash,
// equal to a default one.
types::Hash H(uint8_t first) {
  types::Hash h;
  h.bytes[0] = first;
  return h;
}

TEST(StateDBTest, AbsentAccountReadsZeroWithoutChangingRoot) {
  StateDB s;
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(0));
  EXPECT_EQ(s.GetNonce(Addr(1)), 0u);
  EXPECT_TRUE(s.GetCode(Addr(1)).empty());
  EXPECT_FALSE(s.GetAccount(Addr(1)));
  // GetOrCreateAccount hands back a fresh account without storing it. The zero root on the next
  // line proves that; a caller has to pass the account to SetAccount for it to exist.
  EXPECT_EQ(s.GetOrCreateAccount(Addr(1)), types::NewAccount(Addr(1)));
  EXPECT_TRUE(s.StateRoot().IsZero());
}

TEST(StateDBTest, AddBalanceOfZeroCreatesTheAccount) {
  StateDB s;
  // A zero amount still writes an entry, so touching an account this way changes the root.
  // Skipping the write as a no-op would give a different root for the same calls.
  ASSERT_OK(s.AddBalance(Addr(1), 0));
  ASSERT_TRUE(s.GetAccount(Addr(1)));
  // The root covers the address bytes and the account's full encoding.
  auto enc = types::Encode(types::NewAccount(Addr(1)));
  ASSERT_OK(enc);
  Address a = Addr(1);
  std::vector<uint8_t> pre(a.bytes.begin(), a.bytes.end());
  pre.insert(pre.end(), enc->begin(), enc->end());
  EXPECT_EQ(s.StateRoot().bytes, crypto::Sha256(pre));
}

TEST(StateDBTest, BalanceArithmetic) {
  StateDB s;
  ASSERT_OK(s.AddBalance(Addr(1), 100));
  ASSERT_OK(s.AddBalance(Addr(1), -30));  // negative amounts apply as given
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(70));
  ASSERT_OK(s.SubBalance(Addr(1), 70));
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(0));

  // The message text is pinned word for word, with the balance before the amount. Changing the
  // wording in StateDB breaks this test and the others that compare it.
  Error err = s.SubBalance(Addr(1), 1);
  EXPECT_EQ(err.message(), "insufficient balance: have 0, want 1");
  ASSERT_OK(s.SubBalance(Addr(2), 0));  // an absent account with amount 0 is stored
  EXPECT_TRUE(s.GetAccount(Addr(2)));
}

TEST(StateDBTest, TransferMovesOrChangesNothing) {
  StateDB s;
  ASSERT_OK(s.AddBalance(Addr(1), 50));
  ASSERT_OK(s.AddBalance(Addr(2), 5));
  types::Hash root = s.StateRoot();

  // One more than the balance of 50. The root taken beforehand must still match, so the check has
  // to come before either side is written.
  Error err = s.Transfer(Addr(1), Addr(2), 51);
  EXPECT_EQ(err.message(), "insufficient balance: have 50, want 51");
  EXPECT_EQ(s.StateRoot(), root);
  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(5));

  ASSERT_OK(s.Transfer(Addr(1), Addr(2), 20));
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(30));
  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(25));

  // Sender and receiver are the same record. If the credit were computed from a copy read before
  // the debit, 30 would become 60; if the debit were written last, it would become 0.
  ASSERT_OK(s.Transfer(Addr(1), Addr(1), 30));  // to itself: unchanged
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(30));

  // 5 * 10^23 is far above the 64-bit limit of about 1.8 * 10^19, so any narrowing of the amount
  // on the way would show here. The receiver does not exist yet and is created by the transfer.
  BigInt big = *BigInt::FromDecimal("500000000000000000000000");
  ASSERT_OK(s.AddBalance(Addr(3), big));
  ASSERT_OK(s.Transfer(Addr(3), Addr(4), big - 1));
  EXPECT_EQ(s.GetBalance(Addr(3)), BigInt(1));
  EXPECT_EQ(s.GetBalance(Addr(4)), big - 1);
}

TEST(StateDBTest, IncrementNonceWrapsToZero) {
  StateDB s;
  ASSERT_OK(s.IncrementNonce(Addr(1)));
  EXPECT_EQ(s.GetNonce(Addr(1)), 1u);
  types::Account a = s.GetOrCreateAccount(Addr(1));
  // Incrementing through the public call cannot reach the limit in reasonable time, so the nonce
  // is planted with SetAccount. The next increment must succeed and give 0, not report an error.
  a.Nonce = UINT64_MAX;
  ASSERT_OK(s.SetAccount(a));
  ASSERT_OK(s.IncrementNonce(Addr(1)));
  EXPECT_EQ(s.GetNonce(Addr(1)), 0u);
}

TEST(StateDBTest, CodeIsStoredByHashAndEmptyCodeMakesAContract) {
  StateDB s;
  // Setting empty code differs from having no code: the account gets a nonzero code hash and
  // counts as a contract, though GetCode returns empty in both cases. Code that must tell them
  // apart has to look at CodeHash.
  ASSERT_OK(s.SetCode(Addr(1), {}));
  EXPECT_TRUE(s.GetCode(Addr(1)).empty());
  auto a = s.GetAccount(Addr(1));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsContract());
  EXPECT_EQ(a->CodeHash.Hex(), "0xe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::vector<uint8_t> code{0x60, 0x01, 0x00};
  // Two accounts with the same bytes end up with the same code hash, so one stored copy can serve
  // both. Removing code on behalf of one account would then affect the other, which the revert
  // test below guards against.
  ASSERT_OK(s.SetCode(Addr(2), code));
  ASSERT_OK(s.SetCode(Addr(3), code));
  EXPECT_EQ(s.GetCode(Addr(2)), code);
  EXPECT_EQ(s.GetCode(Addr(3)), code);
  EXPECT_EQ(s.GetAccount(Addr(2))->CodeHash, s.GetAccount(Addr(3))->CodeHash);

  // An account pointing at a hash the code map lacks has no code.
  types::Account b = types::NewAccount(Addr(4));
  b.CodeHash = H(9);
  ASSERT_OK(s.SetAccount(b));
  EXPECT_TRUE(s.GetCode(Addr(4)).empty());
}

TEST(StateDBTest, RevertRestoresAccountsCodesAndKeyImages) {
  StateDB s;
  ASSERT_OK(s.AddBalance(Addr(1), 10));
  const std::vector<uint8_t> kept{9, 9};
  // This code is stored before the snapshot and used again by another address after it. The revert
  // must drop that later use yet leave the bytes in place for Addr(3).
  ASSERT_OK(s.SetCode(Addr(3), kept));
  types::Hash root = s.StateRoot();
  auto snap = s.Snapshot();

  std::vector<uint8_t> code{1, 2, 3};
  ASSERT_OK(s.SetCode(Addr(1), code));
  ASSERT_OK(s.SetCode(Addr(4), kept));  // known code: nothing new to undo
  ASSERT_OK(s.AddBalance(Addr(2), 7));
  types::Hash image = H(0xAB);
  s.AddKeyImage(image);
  s.AddKeyImage(image);  // already present: no change
  EXPECT_NE(s.StateRoot(), root);

  // Everything since the snapshot goes at once: the code of Addr(1), the new accounts Addr(2) and
  // Addr(4), and the key image, which is one entry despite being added twice.
  s.RevertToSnapshot(snap);
  EXPECT_EQ(s.StateRoot(), root);
  EXPECT_TRUE(s.GetAccount(Addr(1))->CodeHash.IsZero());
  EXPECT_FALSE(s.GetAccount(Addr(2)));
  EXPECT_FALSE(s.HasKeyImage(image));
  EXPECT_EQ(s.GetCode(Addr(3)), kept);
  // The code added after the snapshot is gone with the account that pointed at it.
  types::Account a = *s.GetAccount(Addr(1));
  // Points the account back at the removed code by hash. If the revert had only reset the account
  // and left the bytes in the code map, GetCode would find them again here.
  a.CodeHash = CodeHashOf(code);
  ASSERT_OK(s.SetAccount(a));
  EXPECT_TRUE(s.GetCode(Addr(1)).empty());

  // Writes after a restore never reach the snapshot, so it can be restored again.
  s.RevertToSnapshot(snap);
  EXPECT_EQ(s.StateRoot(), root);
  s.RevertToSnapshot({});  // no accounts: ignored
  EXPECT_EQ(s.StateRoot(), root);
}

TEST(StateDBTest, PendingChangesAreWhatDiffersFromTheLastCommit) {
  StateDB s;
  ASSERT_OK(s.AddBalance(Addr(1), 10));
  ASSERT_OK(s.SetCode(Addr(2), std::vector<uint8_t>{1}));
  s.AddKeyImage(H(1));
  StateChanges first = s.PendingChanges();
  ASSERT_EQ(first.Accounts.size(), 2u);
  EXPECT_EQ(first.Accounts[0].address, Addr(1));  // in address order
  // An empty previous marks a record that did not exist at the last commit, which sets a creation
  // apart from an update.
  EXPECT_FALSE(first.Accounts[0].previous);
  EXPECT_EQ(first.Accounts[0].value, types::Encode(*s.GetAccount(Addr(1))).value());
  EXPECT_EQ(first.Codes.size(), 1u);
  EXPECT_EQ(first.KeyImages, std::vector<types::Hash>{H(1)});

  // Moves the baseline that PendingChanges compares with. The encoding saved below must be taken
  // before the next write, since it is what previous has to hold afterwards.
  s.MarkCommitted();
  EXPECT_TRUE(s.PendingChanges().Accounts.empty());
  const Bytes committed = *types::Encode(*s.GetAccount(Addr(1)));
  ASSERT_OK(s.AddBalance(Addr(1), 5));
  ASSERT_OK(s.AddBalance(Addr(3), 1));
  // At this point Addr(1) holds 15 and Addr(3) holds 1; the write that follows raises Addr(3) to
  // 2.
  auto snap = s.Snapshot();
  ASSERT_OK(s.AddBalance(Addr(3), 1));
  StateChanges second = s.PendingChanges();
  ASSERT_EQ(second.Accounts.size(), 2u);
  EXPECT_EQ(second.Accounts[0].previous, committed);
  EXPECT_TRUE(second.Codes.empty());
  EXPECT_TRUE(second.KeyImages.empty());

  // An account written and put back changes nothing.
  ASSERT_OK(s.SubBalance(Addr(1), 5));
  // The revert takes Addr(1) from 10 back to 15 and Addr(3) from 2 to 1. Subtracting 5 again
  // returns Addr(1) to its committed 10, so only Addr(3) is left as a change: the comparison is by
  // content, not by whether a write happened.
  s.RevertToSnapshot(snap);
  ASSERT_OK(s.SubBalance(Addr(1), 5));
  StateChanges third = s.PendingChanges();
  ASSERT_EQ(third.Accounts.size(), 1u);
  EXPECT_EQ(third.Accounts[0].address, Addr(3));
  EXPECT_EQ(s.GetBalance(Addr(3)), BigInt(1));
}

TEST(StateDBTest, UndecodableAccountReadsAbsentAndIsReplacedByTheNextWrite) {
  StateDB s;
  // A hand-built trie plants bytes that the account setters would not produce. Wrapping it in a
  // snapshot and restoring that makes it the live account set.
  auto trie = NewTrie();
  trie->Put(Addr(1).bytes, std::vector<uint8_t>{0xFF, 0x00, 0x13});
  // An account stored without a balance field: the balance counts as zero.
  types::Account noBalance = types::NewAccount(Addr(2));
  noBalance.Balance.reset();
  noBalance.Nonce = 4;
  auto enc = types::Encode(noBalance);
  ASSERT_OK(enc);
  trie->Put(Addr(2).bytes, *enc);
  s.RevertToSnapshot({trie});

  EXPECT_FALSE(s.GetAccount(Addr(1)));
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(0));
  // Unreadable bytes count as no account, so the addition starts from a fresh one: 0 + 3 = 3.
  ASSERT_OK(s.AddBalance(Addr(1), 3));
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(3));

  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(0));
  EXPECT_EQ(s.GetNonce(Addr(2)), 4u);
  EXPECT_EQ(s.SubBalance(Addr(2), 1).message(), "insufficient balance: have 0, want 1");
  // The missing balance is filled in on the decoded account, not on a new one, so the nonce of 4
  // must survive the write.
  ASSERT_OK(s.AddBalance(Addr(2), 9));
  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(9));
  EXPECT_EQ(s.GetNonce(Addr(2)), 4u);
}

// Readers on other threads while one thread transfers, snapshots and restores: every read
// sees a whole state, in which the two balances always sum to the total.
TEST(StateDBTest, ReadersSeeWholeStatesDuringWritesAndRestores) {
  StateDB s;
  ASSERT_OK(s.AddBalance(Addr(1), 1000));
  ASSERT_OK(s.AddBalance(Addr(2), 0));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Both balances are read from a private view of one snapshot. Two separate reads on the
        // shared state could fall on either side of a transfer and add up to something other than
        // 1000 without anything being wrong.
        auto snap = s.Snapshot();  // a frozen whole state
        StateDB view;
        view.RevertToSnapshot(snap);
        if (view.GetBalance(Addr(1)) + view.GetBalance(Addr(2)) != BigInt(1000)) ++failures;
        BigInt b = s.GetBalance(Addr(1));
        if (b < BigInt(0) || b > BigInt(1000)) ++failures;
        (void)s.GetNonce(Addr(1));
        (void)s.GetCode(Addr(1));
        (void)s.StateRoot();
        (void)s.HasKeyImage(types::Hash{});
      }
    });
  }
  for (int i = 0; i < 1200; ++i) {  // 800 transfers stay: the balance never runs out
    auto snap = s.Snapshot();
    // EXPECT is used instead of ASSERT while the readers run. ASSERT would return from the test
    // with threads still joinable, and destroying a joinable std::thread ends the process.
    EXPECT_OK(s.Transfer(Addr(1), Addr(2), 1));
    EXPECT_OK(s.IncrementNonce(Addr(1)));
    // Every third round is undone, 400 of 1200, including its nonce step. That leaves 800
    // transfers and a nonce of 800, with 200 still on Addr(1).
    if (i % 3 == 0) s.RevertToSnapshot(snap);
    if (i % 50 == 0) EXPECT_OK(s.SetCode(Addr(3), std::vector<uint8_t>{uint8_t(i)}));
    s.AddKeyImage(H(uint8_t(i)));
  }
  // Must come before the joins, because the readers loop until they see it.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(800));
  EXPECT_EQ(s.GetNonce(Addr(1)), 800u);
}

// ---- Contract storage and the rules-1 commitment ----

types::Hash V(uint64_t v) {
  // Writes v big-endian into the last 8 bytes: V(258) has 1 in byte 30 and 2 in byte 31. Byte
  // order therefore matches numeric order, and V(0) is the zero hash, which as a slot value means
  // absent.
  types::Hash h;
  for (int i = 0; i < 8; ++i) h.bytes[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return h;
}

Bytes Cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Leaf(k, v) of the Merkle tree, written out.
types::Hash LeafHash(const types::Hash& key, std::span<const uint8_t> value) {
  // The hashed input is 65 bytes: the leading 0x00, the 32-byte key and the 32-byte SHA-256 of the
  // value. The tests use the result directly as a root because a tree with a single leaf has that
  // leaf's hash as its root.
  Bytes pre{0x00};
  pre.insert(pre.end(), key.bytes.begin(), key.bytes.end());
  auto vh = crypto::Sha256(value);
  pre.insert(pre.end(), vh.begin(), vh.end());
  types::Hash h;
  h.bytes = crypto::Sha256(pre);
  return h;
}

TEST(StateDBStorageTest, SetGetDeleteAndClear) {
  StateDB s(types::Rules::k1);
  EXPECT_EQ(s.Rules(), types::Rules::k1);
  EXPECT_TRUE(s.GetStorage(Addr(1), V(1)).IsZero());
  ASSERT_OK(s.SetStorage(Addr(1), V(1), V(10)));
  ASSERT_OK(s.SetStorage(Addr(1), V(2), V(20)));
  ASSERT_OK(s.SetStorage(Addr(2), V(1), V(30)));
  ASSERT_OK(s.SetStorage(Addr(1), V(1), V(11)));  // overwrite
  EXPECT_EQ(s.GetStorage(Addr(1), V(1)), V(11));
  EXPECT_EQ(s.GetStorage(Addr(1), V(2)), V(20));
  EXPECT_EQ(s.GetStorage(Addr(2), V(1)), V(30));
  EXPECT_FALSE(s.GetAccount(Addr(1)));  // storage alone creates no account

  ASSERT_OK(s.SetStorage(Addr(1), V(2), V(0)));  // zero deletes
  EXPECT_TRUE(s.GetStorage(Addr(1), V(2)).IsZero());
  EXPECT_EQ(s.GetStorage(Addr(1), V(1)), V(11));

  s.ClearStorage(Addr(1));
  EXPECT_TRUE(s.GetStorage(Addr(1), V(1)).IsZero());
  EXPECT_EQ(s.GetStorage(Addr(2), V(1)), V(30));  // another contract's storage stays

  ASSERT_OK(s.AddBalance(Addr(2), 5));
  // Deleting an account takes its slots with it. Addr(1) was already cleared, so no leaf remains
  // and the root falls back to zero.
  s.DeleteAccount(Addr(2));
  EXPECT_FALSE(s.GetAccount(Addr(2)));
  EXPECT_TRUE(s.GetStorage(Addr(2), V(1)).IsZero());
  EXPECT_TRUE(s.StateRoot().IsZero());  // nothing left: the empty tree
}

TEST(StateDBStorageTest, RulesZeroKeepNoStorageAndTheirRoot) {
  StateDB s;
  EXPECT_EQ(s.Rules(), types::Rules::k0);
  ASSERT_OK(s.AddBalance(Addr(1), 7));
  const types::Hash root = s.StateRoot();
  // The refusal is an error the caller can match with Is, and it must leave no trace: no slot, no
  // root change and no pending entry.
  Error err = s.SetStorage(Addr(1), V(1), V(1));
  EXPECT_TRUE(Is(err, ErrNoStorage)) << err.message();
  EXPECT_TRUE(s.GetStorage(Addr(1), V(1)).IsZero());
  EXPECT_EQ(s.StateRoot(), root);
  EXPECT_TRUE(s.PendingChanges().Storage.empty());

  // The rules are chosen before the state holds anything.
  EXPECT_FALSE(s.SetRules(types::Rules::k1).ok());
  StateDB empty;
  ASSERT_OK(empty.SetRules(types::Rules::k1));
  EXPECT_EQ(empty.Rules(), types::Rules::k1);
}

// The leaf layout, hashed by hand: one account holding one slot, and one account alone.
TEST(StateDBStorageTest, RootFollowsTheDocumentedLeafLayout) {
  StateDB s(types::Rules::k1);
  ASSERT_OK(s.AddBalance(Addr(1), 42));
  const Bytes enc1 = *types::Encode(*s.GetAccount(Addr(1)));
  // An account without slots has 32 zero bytes in the place of its storage root, so its encoding
  // starts at the same offset as for an account with slots.
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(s.StateRoot(), LeafHash(MerkleKey(Addr(1).bytes), Cat(zero, enc1)));

  ASSERT_OK(s.SetStorage(Addr(1), V(7), V(9)));
  // The slot appears twice in its leaf: hashed by MerkleKey as the key, and raw in front of the
  // value. This one-leaf storage root then takes the place of the zero bytes.
  const types::Hash storageRoot = LeafHash(MerkleKey(V(7).bytes), Cat(V(7).bytes, V(9).bytes));
  EXPECT_EQ(s.StateRoot(), LeafHash(MerkleKey(Addr(1).bytes), Cat(storageRoot.bytes, enc1)));

  // Storage without an account: the root and nothing after it.
  s.DeleteAccount(Addr(1));
  // DeleteAccount has just dropped the slot, so it is written again to get storage with no account
  // beside it.
  ASSERT_OK(s.SetStorage(Addr(1), V(7), V(9)));
  EXPECT_EQ(s.StateRoot(), LeafHash(MerkleKey(Addr(1).bytes), storageRoot.bytes));
}

TEST(StateDBStorageTest, SnapshotRevertRestoresStorageAndRoot) {
  StateDB s(types::Rules::k1);
  ASSERT_OK(s.AddBalance(Addr(1), 1));
  ASSERT_OK(s.SetStorage(Addr(1), V(1), V(1)));
  ASSERT_OK(s.SetStorage(Addr(1), V(2), V(2)));
  const types::Hash root = s.StateRoot();
  const auto snap = s.Snapshot();

  ASSERT_OK(s.SetStorage(Addr(1), V(1), V(100)));
  ASSERT_OK(s.SetStorage(Addr(1), V(3), V(3)));
  ASSERT_OK(s.SetStorage(Addr(2), V(1), V(5)));
  // Clearing after the writes makes the revert bring back both slots 1 and 2, and slot 1 with its
  // value from before the overwrite to 100.
  s.ClearStorage(Addr(1));
  ASSERT_OK(s.AddBalance(Addr(3), 1));
  EXPECT_NE(s.StateRoot(), root);

  for (int round = 0; round < 2; ++round) {  // the snapshot can be restored again
    s.RevertToSnapshot(snap);
    EXPECT_EQ(s.StateRoot(), root);
    EXPECT_EQ(s.GetStorage(Addr(1), V(1)), V(1));
    EXPECT_EQ(s.GetStorage(Addr(1), V(2)), V(2));
    EXPECT_TRUE(s.GetStorage(Addr(1), V(3)).IsZero());
    EXPECT_TRUE(s.GetStorage(Addr(2), V(1)).IsZero());
    // Dirties the live state at the end of each round. The second restore only passes if this
    // deletion did not reach the snapshot.
    ASSERT_OK(s.SetStorage(Addr(1), V(2), V(0)));
  }
  // Written and put back: nothing pending beyond the first writes.
  s.RevertToSnapshot(snap);
  StateChanges changes = s.PendingChanges();
  // Nothing was committed in this test, so the baseline is empty and the two original slots still
  // count as new, without a previous value.
  ASSERT_EQ(changes.Storage.size(), 2u);
  EXPECT_EQ(changes.Storage[0].slot, V(1));
  EXPECT_EQ(changes.Storage[0].value, V(1));
  EXPECT_FALSE(changes.Storage[0].previous);
}

TEST(StateDBStorageTest, PendingChangesAndUndoCarrySlots) {
  StateDB s(types::Rules::k1);
  ASSERT_OK(s.SetStorage(Addr(2), V(1), V(1)));
  ASSERT_OK(s.SetStorage(Addr(1), V(9), V(9)));
  ASSERT_OK(s.SetStorage(Addr(1), V(4), V(4)));
  StateChanges first = s.PendingChanges();
  ASSERT_EQ(first.Storage.size(), 3u);  // in (address, slot) order
  EXPECT_EQ(first.Storage[0].address, Addr(1));
  EXPECT_EQ(first.Storage[0].slot, V(4));
  EXPECT_EQ(first.Storage[1].slot, V(9));
  EXPECT_EQ(first.Storage[2].address, Addr(2));
  (void)s.TakeUndo();
  // The undo for the first writes is taken and dropped before the commit, so the next one covers
  // just the block below.
  s.MarkCommitted();
  const types::Hash committedRoot = s.StateRoot();

  // One block: change, add, delete.
  ASSERT_OK(s.SetStorage(Addr(1), V(4), V(40)));
  ASSERT_OK(s.SetStorage(Addr(1), V(5), V(50)));
  ASSERT_OK(s.SetStorage(Addr(2), V(1), V(0)));
  ASSERT_OK(s.SetStorage(Addr(1), V(9), V(90)));
  ASSERT_OK(s.SetStorage(Addr(1), V(9), V(9)));  // put back: not in the block's changes
  StateChanges block = s.PendingChanges();
  // What remains is (1, 4) changed from 4 to 40, (1, 5) added and (2, 1) deleted. A missing
  // previous means the slot is new, and a missing value means it is removed.
  ASSERT_EQ(block.Storage.size(), 3u);
  EXPECT_EQ(block.Storage[0].previous, V(4));
  EXPECT_EQ(block.Storage[0].value, V(40));
  EXPECT_FALSE(block.Storage[1].previous);
  EXPECT_FALSE(block.Storage[2].value);
  BlockUndo undo = s.TakeUndo();
  ASSERT_EQ(undo.Storage.size(), 3u);
  s.MarkCommitted();
  const types::Hash blockRoot = s.StateRoot();

  // ApplyUndo works on a block that is already committed, whereas a snapshot restore does not take
  // committed slot writes back. That is why the undo has to be taken before MarkCommitted and kept
  // by the caller.
  s.ApplyUndo(undo);
  EXPECT_EQ(s.StateRoot(), committedRoot);
  EXPECT_EQ(s.GetStorage(Addr(1), V(4)), V(4));
  EXPECT_TRUE(s.GetStorage(Addr(1), V(5)).IsZero());
  EXPECT_EQ(s.GetStorage(Addr(2), V(1)), V(1));
  // The roll-back is itself a change to write, and has its own undo.
  StateChanges back = s.PendingChanges();
  ASSERT_EQ(back.Storage.size(), 3u);
  EXPECT_EQ(back.Storage[0].previous, V(40));
  // Taken after the roll-back, this undo reverses the roll-back itself, so applying it leads
  // forward to the block's root again.
  BlockUndo redo = s.TakeUndo();
  s.ApplyUndo(redo);
  EXPECT_EQ(s.StateRoot(), blockRoot);
}

// Random writes, reverts and undos over a few contracts; the incrementally kept root must
// equal one computed from scratch from the contents (and a state loaded from them).
TEST(StateDBStorageTest, RootEqualsARecomputationAfterRandomChanges) {
  using Slots = std::map<types::Hash, types::Hash>;
  // Holds storage only, as plain maps to compare with. Accounts have no model: the recomputation
  // reads them back from the state under test.
  struct Model {
    std::map<Address, Slots> storage;
  };
  // With a fixed seed, and modulo in place of a standard distribution whose results vary between
  // libraries, a failing block number can be reproduced anywhere.
  std::mt19937_64 rng(20261218);
  auto pick = [&](uint64_t n) { return rng() % n; };
  std::set<Address> addrs;
  for (uint8_t i = 1; i <= 24; ++i) addrs.insert(Addr(i));

  // Computes the root twice from the contents: once with bare MerkleTrees following the leaf
  // layout, once by loading a fresh StateDB. The two must agree before the result is compared with
  // the incrementally kept root.
  auto scratchRoot = [&](const StateDB& s, const Model& m) {
    MerkleTree top;
    StateDB loaded(types::Rules::k1);
    for (const auto& addr : addrs) {
      auto account = s.GetAccount(addr);
      auto it = m.storage.find(addr);
      // Erasing the last slot, or a slot that was not there, leaves an empty map in the model. It
      // has to count as no storage, or an address with nothing in it would get a leaf.
      const bool hasSlots = it != m.storage.end() && !it->second.empty();
      if (!account && !hasSlots) continue;
      Bytes leaf(32, 0);
      if (hasSlots) {
        MerkleTree st;
        for (const auto& [slot, value] : it->second) {
          st.Put(MerkleKey(slot.bytes), Cat(slot.bytes, value.bytes));
          loaded.LoadStorage(addr, slot, value);
        }
        const types::Hash r = st.RootHash();
        std::copy(r.bytes.begin(), r.bytes.end(), leaf.begin());
      }
      if (account) {
        const Bytes enc = *types::Encode(*account);
        leaf.insert(leaf.end(), enc.begin(), enc.end());
        loaded.LoadAccount(addr, enc);
      }
      top.Put(MerkleKey(addr.bytes), leaf);
    }
    EXPECT_EQ(loaded.StateRoot(), top.RootHash());
    return top.RootHash();
  };
  // Reads all 12 slots that randomOp can touch, including absent ones, which must come back zero.
  // ASSERT inside a lambda only leaves the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test.
  auto checkStorage = [&](const StateDB& s, const Model& m) {
    for (const auto& addr : addrs) {
      for (uint64_t k = 0; k < 12; ++k) {
        auto it = m.storage.find(addr);
        types::Hash want;
        if (it != m.storage.end() && it->second.contains(V(k))) want = it->second.at(V(k));
        ASSERT_EQ(s.GetStorage(addr, V(k)), want) << "slot " << k;
      }
    }
  };

  StateDB s(types::Rules::k1);
  Model m;
  // Applies the same change to the state and to the given model. Of ten equally likely picks, two
  // add balance, one clears storage, one deletes the account and six write a slot.
  auto randomOp = [&](Model& model) {
    const Address addr = Addr(static_cast<uint8_t>(1 + pick(24)));
    switch (pick(10)) {
      case 0:
      case 1:
        ASSERT_OK(s.AddBalance(addr, static_cast<int64_t>(1 + pick(1000))));
        break;
      case 2:
        s.ClearStorage(addr);
        model.storage.erase(addr);
        break;
      case 3:
        s.DeleteAccount(addr);
        model.storage.erase(addr);
        break;
      default: {
        const types::Hash slot = V(pick(12));
        // A quarter of the writes delete. The others use just five values, so writing the value
        // already there and putting an old value back both happen often.
        const types::Hash value = pick(4) == 0 ? V(0) : V(1 + pick(5));
        ASSERT_OK(s.SetStorage(addr, slot, value));
        if (value.IsZero()) {
          model.storage[addr].erase(slot);
        } else {
          model.storage[addr][slot] = value;
        }
      }
    }
  };

  for (int block = 0; block < 60; ++block) {
    const Model before = m;
    const types::Hash rootBefore = s.StateRoot();
    const int ops = 1 + static_cast<int>(pick(30));
    for (int i = 0; i < ops; ++i) {
      if (pick(8) == 0) {  // a failed transaction: written, then reverted
        const auto snap = s.Snapshot();
        // The reverted operations go to a copy of the model that is thrown away, so m stays in
        // step with the state after the revert.
        Model scratch = m;
        for (int j = 0; j < 5; ++j) randomOp(scratch);
        s.RevertToSnapshot(snap);
      } else {
        randomOp(m);
      }
    }
    // Ask for the root mid-block sometimes: caching must not go stale.
    if (pick(2) == 0) {
      EXPECT_EQ(s.StateRoot(), scratchRoot(s, m)) << "block " << block;
    }
    BlockUndo undo = s.TakeUndo();
    s.MarkCommitted();
    ASSERT_NO_FATAL_FAILURE(checkStorage(s, m));
    ASSERT_EQ(s.StateRoot(), scratchRoot(s, m)) << "block " << block;
    if (pick(4) == 0) {  // a branch switch rolls the block back
      // Rolling back leaves pending changes of its own. Taking and dropping their undo, then
      // committing, gives the next block a fresh start; without that, its undo could reach back
      // into this one.
      s.ApplyUndo(undo);
      (void)s.TakeUndo();
      s.MarkCommitted();
      m = before;
      ASSERT_NO_FATAL_FAILURE(checkStorage(s, m));
      ASSERT_EQ(s.StateRoot(), rootBefore) << "undo of block " << block;
    }
  }
}

// A revert the storage journal cannot fully follow (writes committed since the snapshot), or
// a snapshot that carries no commitment, builds the commitment again from the contents.
TEST(StateDBStorageTest, RevertAcrossACommitOrWithoutACommitmentKeepsTheRootTrue) {
  StateDB s(types::Rules::k1);
  ASSERT_OK(s.AddBalance(Addr(1), 1));
  ASSERT_OK(s.SetStorage(Addr(1), V(1), V(1)));
  const auto snap = s.Snapshot();
  ASSERT_OK(s.SetStorage(Addr(1), V(1), V(2)));
  ASSERT_OK(s.SetStorage(Addr(2), V(5), V(5)));
  ASSERT_OK(s.AddBalance(Addr(3), 3));
  s.MarkCommitted();
  ASSERT_OK(s.SetStorage(Addr(1), V(1), V(3)));
  // The revert can only follow slot writes back to the commit, so Addr(1) slot 1 goes from 3 to 2
  // and not to the snapshot's 1. Accounts and slots then come from different moments, and the root
  // stored with the snapshot no longer describes them.
  s.RevertToSnapshot(snap);
  // The accounts are the snapshot's; the committed slot writes stay, the later one is undone.
  EXPECT_FALSE(s.GetAccount(Addr(3)));
  EXPECT_EQ(s.GetStorage(Addr(1), V(1)), V(2));
  EXPECT_EQ(s.GetStorage(Addr(2), V(5)), V(5));
  // The expected root comes from a fresh state loaded with exactly this mixture, so it does not
  // depend on the revert path.
  StateDB want(types::Rules::k1);
  want.LoadAccount(Addr(1), *types::Encode(*s.GetAccount(Addr(1))));
  want.LoadStorage(Addr(1), V(1), V(2));
  want.LoadStorage(Addr(2), V(5), V(5));
  EXPECT_EQ(s.StateRoot(), want.StateRoot());

  auto trie = NewTrie();
  trie->Put(Addr(4).bytes, *types::Encode(types::NewAccount(Addr(4))));
  StateSnapshot bare;
  bare.accounts = trie;
  // This snapshot brings accounts alone, so the slots stay as they were. Addr(1) now has storage
  // but no account, and Addr(4) the reverse.
  s.RevertToSnapshot(bare);
  StateDB want2(types::Rules::k1);
  want2.LoadAccount(Addr(4), *types::Encode(types::NewAccount(Addr(4))));
  want2.LoadStorage(Addr(1), V(1), V(2));
  want2.LoadStorage(Addr(2), V(5), V(5));
  EXPECT_EQ(s.StateRoot(), want2.StateRoot());
}

// Readers asking for the root and for snapshots put stale leaves themselves, under the shared
// lock, while the block loop writes and reverts.
TEST(StateDBStorageTest, ReadersPutStaleLeavesSafelyDuringWritesAndRestores) {
  StateDB s(types::Rules::k1);
  for (uint8_t a = 1; a <= 4; ++a) s.LoadStorage(Addr(a), V(0), V(1));  // stale until asked
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        (void)s.StateRoot();
        auto snap = s.Snapshot();
        if (!snap.commitment) ++failures;
        // This slot starts at 1 and is only ever given nonzero values up to 1200, so zero or
        // anything larger would mean a half-finished write was seen.
        const types::Hash v = s.GetStorage(Addr(1), V(0));
        if (v.IsZero() || v > V(1200)) ++failures;
      }
    });
  }
  for (uint64_t i = 1; i <= 1200; ++i) {
    auto snap = s.Snapshot();
    EXPECT_OK(s.SetStorage(Addr(1 + i % 4), V(i % 3), V(i)));
    EXPECT_OK(s.AddBalance(Addr(5 + i % 2), 1));
    // The revert comes before the commit below, so no snapshot in this loop is restored across a
    // commit. Slot 0 is written just when i is a multiple of 3, so each write to it is undone and
    // it ends at 1.
    if (i % 3 == 0) s.RevertToSnapshot(snap);
    if (i % 100 == 0) s.MarkCommitted();
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  StateDB want(types::Rules::k1);
  for (uint8_t a = 1; a <= 6; ++a) {
    if (auto account = s.GetAccount(Addr(a))) want.LoadAccount(Addr(a), *types::Encode(*account));
    // Absent slots read as zero and are loaded as zero, as for Addr(5) and Addr(6), which have no
    // storage. The roots can only match if loading a zero leaves the slot absent.
    for (uint64_t k = 0; k < 3; ++k) want.LoadStorage(Addr(a), V(k), s.GetStorage(Addr(a), V(k)));
  }
  EXPECT_EQ(s.StateRoot(), want.StateRoot());
}

}  // namespace
}  // namespace orvane::state
