#include "core/state/state_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "testutil/testutil.hpp"

namespace orvane::state {
namespace {

using types::Address;

Address Addr(uint8_t b) {
  Address a;
  a.bytes.fill(b);
  return a;
}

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
  EXPECT_EQ(s.GetOrCreateAccount(Addr(1)), types::NewAccount(Addr(1)));
  EXPECT_TRUE(s.StateRoot().IsZero());
}

TEST(StateDBTest, AddBalanceOfZeroCreatesTheAccount) {
  StateDB s;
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

  Error err = s.Transfer(Addr(1), Addr(2), 51);
  EXPECT_EQ(err.message(), "insufficient balance: have 50, want 51");
  EXPECT_EQ(s.StateRoot(), root);
  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(5));

  ASSERT_OK(s.Transfer(Addr(1), Addr(2), 20));
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(30));
  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(25));

  ASSERT_OK(s.Transfer(Addr(1), Addr(1), 30));  // to itself: unchanged
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(30));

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
  a.Nonce = UINT64_MAX;
  ASSERT_OK(s.SetAccount(a));
  ASSERT_OK(s.IncrementNonce(Addr(1)));
  EXPECT_EQ(s.GetNonce(Addr(1)), 0u);
}

TEST(StateDBTest, CodeIsStoredByHashAndEmptyCodeMakesAContract) {
  StateDB s;
  ASSERT_OK(s.SetCode(Addr(1), {}));
  EXPECT_TRUE(s.GetCode(Addr(1)).empty());
  auto a = s.GetAccount(Addr(1));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsContract());
  EXPECT_EQ(a->CodeHash.Hex(), "0xe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::vector<uint8_t> code{0x60, 0x01, 0x00};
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

  s.RevertToSnapshot(snap);
  EXPECT_EQ(s.StateRoot(), root);
  EXPECT_TRUE(s.GetAccount(Addr(1))->CodeHash.IsZero());
  EXPECT_FALSE(s.GetAccount(Addr(2)));
  EXPECT_FALSE(s.HasKeyImage(image));
  EXPECT_EQ(s.GetCode(Addr(3)), kept);
  // The code added after the snapshot is gone with the account that pointed at it.
  types::Account a = *s.GetAccount(Addr(1));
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
  EXPECT_FALSE(first.Accounts[0].previous);
  EXPECT_EQ(first.Accounts[0].value, types::Encode(*s.GetAccount(Addr(1))).value());
  EXPECT_EQ(first.Codes.size(), 1u);
  EXPECT_EQ(first.KeyImages, std::vector<types::Hash>{H(1)});

  s.MarkCommitted();
  EXPECT_TRUE(s.PendingChanges().Accounts.empty());
  const Bytes committed = *types::Encode(*s.GetAccount(Addr(1)));
  ASSERT_OK(s.AddBalance(Addr(1), 5));
  ASSERT_OK(s.AddBalance(Addr(3), 1));
  auto snap = s.Snapshot();
  ASSERT_OK(s.AddBalance(Addr(3), 1));
  StateChanges second = s.PendingChanges();
  ASSERT_EQ(second.Accounts.size(), 2u);
  EXPECT_EQ(second.Accounts[0].previous, committed);
  EXPECT_TRUE(second.Codes.empty());
  EXPECT_TRUE(second.KeyImages.empty());

  // An account written and put back changes nothing.
  ASSERT_OK(s.SubBalance(Addr(1), 5));
  s.RevertToSnapshot(snap);
  ASSERT_OK(s.SubBalance(Addr(1), 5));
  StateChanges third = s.PendingChanges();
  ASSERT_EQ(third.Accounts.size(), 1u);
  EXPECT_EQ(third.Accounts[0].address, Addr(3));
  EXPECT_EQ(s.GetBalance(Addr(3)), BigInt(1));
}

TEST(StateDBTest, UndecodableAccountReadsAbsentAndIsReplacedByTheNextWrite) {
  StateDB s;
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
  ASSERT_OK(s.AddBalance(Addr(1), 3));
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(3));

  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(0));
  EXPECT_EQ(s.GetNonce(Addr(2)), 4u);
  EXPECT_EQ(s.SubBalance(Addr(2), 1).message(), "insufficient balance: have 0, want 1");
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
    EXPECT_OK(s.Transfer(Addr(1), Addr(2), 1));
    EXPECT_OK(s.IncrementNonce(Addr(1)));
    if (i % 3 == 0) s.RevertToSnapshot(snap);
    if (i % 50 == 0) EXPECT_OK(s.SetCode(Addr(3), std::vector<uint8_t>{uint8_t(i)}));
    s.AddKeyImage(H(uint8_t(i)));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(s.GetBalance(Addr(2)), BigInt(800));
  EXPECT_EQ(s.GetNonce(Addr(1)), 800u);
}

}  // namespace
}  // namespace orvane::state
