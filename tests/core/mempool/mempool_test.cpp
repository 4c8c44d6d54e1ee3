#include "core/mempool/mempool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"
#include "testutil/testutil.hpp"

namespace orvane::mempool {
namespace {

using types::Address;
using types::Transaction;
using TxRef = Mempool::TxRef;

// Numbers this process's types as the node does (genesis accounts, then a block), so that
// the node's hash of a transaction differs from the wallet's here as it does in the node.
class NodeNumbering : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(types::Encode(types::NewAccount(Address{})).has_value());
    ASSERT_TRUE(types::Encode(types::NewBlock(types::BlockHeader{}, {})).has_value());
    ASSERT_EQ(types::TypeRegistry::Process().Number(types::TypeId::kAddress), 65);
  }
};
const auto* const kNodeNumbering = ::testing::AddGlobalTestEnvironment(new NodeNumbering);

crypto::KeyPair Key(uint8_t seed) {
  std::array<uint8_t, 32> priv{};
  priv[31] = seed;
  priv[0] = 0x11;
  return *crypto::KeyPairFromPrivateKey(priv);
}

Address To() {
  Address a;
  a.bytes.fill(0x22);
  return a;
}

// A transfer from key's address, signed over the node's hash.
TxRef SignedTx(const crypto::KeyPair& key, uint64_t nonce, uint64_t gasPrice, int64_t value = 1) {
  auto tx = std::make_shared<Transaction>();
  tx->From = key.Address();
  tx->To = To();
  tx->Value = BigInt(value);
  tx->Nonce = nonce;
  tx->GasLimit = 21000;
  tx->GasPrice = gasPrice;
  tx->Signature = crypto::Sign(key, types::TxHash(*tx));
  return tx;
}

// The preimage the wallet hashes, written out byte by byte: its numbering gives Address the
// number 64, described once in front.
std::vector<uint8_t> WalletPreimage(const Transaction& tx) {
  auto uint = [](std::vector<uint8_t>& out, uint64_t x) {
    if (x < 128) {
      out.push_back(uint8_t(x));
      return;
    }
    std::vector<uint8_t> be;
    for (; x != 0; x >>= 8) be.insert(be.begin(), uint8_t(x));
    out.push_back(uint8_t(256 - be.size()));
    out.insert(out.end(), be.begin(), be.end());
  };
  std::vector<uint8_t> out;
  auto message = [&](const std::vector<uint8_t>& body) {
    uint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  };
  message({0x7F, 0x01, 0x01, 0x01, 0x07, 'A', 'd', 'd', 'r', 'e', 's', 's', 0x01, 0xFF, 0x80,
           0x00, 0x01, 0x06, 0x01, 0x28, 0x00, 0x00});
  for (const Address* a : {&tx.From, &tx.To}) {
    std::vector<uint8_t> body{0xFF, 0x80, 0x00, 20};
    for (uint8_t b : a->bytes) uint(body, b);
    message(body);
  }
  auto bytesValue = [&](const std::vector<uint8_t>& b) {
    std::vector<uint8_t> body{0x0A, 0x00};
    uint(body, b.size());
    body.insert(body.end(), b.begin(), b.end());
    message(body);
  };
  bytesValue(tx.Value->MagnitudeBytes());
  for (uint64_t x : {tx.Nonce, tx.GasLimit, tx.GasPrice}) {
    std::vector<uint8_t> body{0x06, 0x00};
    uint(body, x);
    message(body);
  }
  bytesValue(tx.Data);
  return out;
}

TEST(MempoolTest, WalletPreimageMatchesTheWalletsWorkedExample) {
  Transaction tx;
  tx.From.bytes.fill(0x11);
  tx.To.bytes.fill(0x22);
  tx.Value = BigInt(1000);
  tx.GasLimit = 21000;
  tx.GasPrice = 1;
  EXPECT_EQ(WalletPreimage(tx).size(), 97u);
}

TEST(MempoolTest, PeekReturnsHighestGasPricesAndKeepsThemPending) {
  Mempool pool(10);
  EXPECT_TRUE(pool.Peek(100).empty());
  auto k = Key(1);
  auto t1 = SignedTx(k, 0, 1);
  auto t5 = SignedTx(k, 1, 5);
  auto t3 = SignedTx(k, 2, 3);
  for (const auto& tx : {t1, t5, t3}) ASSERT_OK(pool.Add(tx));
  auto got = pool.Peek(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], t5);  // the very transaction added, not a copy
  EXPECT_EQ(got[1], t3);
  EXPECT_EQ(pool.Len(), 3u);
  EXPECT_EQ(pool.Peek(100).size(), 3u);
  EXPECT_TRUE(pool.Peek(0).empty());
}

TEST(MempoolTest, PeekIgnoresNonceOrder) {
  Mempool pool(10);
  auto k = Key(1);
  auto n0 = SignedTx(k, 0, 1);
  auto n1 = SignedTx(k, 1, 2);
  ASSERT_OK(pool.Add(n0));
  ASSERT_OK(pool.Add(n1));
  EXPECT_EQ(pool.Peek(2), (std::vector<TxRef>{n1, n0}));
}

TEST(MempoolTest, DuplicateFullAndRemove) {
  Mempool pool(2);
  auto k = Key(1);
  auto a = SignedTx(k, 0, 1);
  auto b = SignedTx(k, 1, 1);
  auto c = SignedTx(k, 2, 1);
  ASSERT_OK(pool.Add(a));
  EXPECT_EQ(pool.Add(a).message(), "tx " + types::TxHash(*a).Hex() + " already in mempool");
  ASSERT_OK(pool.Add(b));
  EXPECT_EQ(pool.Add(c).message(), "mempool full (2)");
  EXPECT_TRUE(pool.Has(types::TxHash(*a)));
  pool.Remove(types::TxHash(*a));
  pool.Remove(types::TxHash(*a));  // absent: nothing happens
  EXPECT_FALSE(pool.Has(types::TxHash(*a)));
  ASSERT_OK(pool.Add(c));
  EXPECT_EQ(pool.Len(), 2u);
}

TEST(MempoolTest, ValueMustBePresentAndNotNegative) {
  Mempool pool(10);
  auto k = Key(1);
  EXPECT_OK(pool.Add(SignedTx(k, 0, 1, 0)));
  Error neg = pool.Add(SignedTx(k, 1, 1, -5));
  EXPECT_NE(neg.message().find("negative"), std::string::npos) << neg.message();
  auto noValue = SignedTx(k, 2, 1);
  noValue->Value.reset();
  noValue->Signature = crypto::Sign(k, types::TxHash(*noValue));
  Error missing = pool.Add(noValue);
  EXPECT_NE(missing.message().find("value is missing"), std::string::npos) << missing.message();
  EXPECT_FALSE(pool.Add(nullptr).ok());
  EXPECT_EQ(pool.Len(), 1u);
}

TEST(MempoolTest, AcceptsSignaturesOverTheNodeOrTheWalletHashOnly) {
  auto k = Key(1);
  auto other = Key(2);
  auto base = SignedTx(k, 0, 1);
  types::Hash walletHash;
  walletHash.bytes = crypto::Sha256(WalletPreimage(*base));
  ASSERT_NE(walletHash, types::TxHash(*base));

  struct Case {
    const char* name;
    types::Signature sig;
    bool ok;
  };
  types::Hash unrelated;
  unrelated.bytes.fill(7);
  std::vector<Case> cases = {
      {"node hash", crypto::Sign(k, types::TxHash(*base)), true},
      {"wallet hash", crypto::Sign(k, walletHash), true},
      {"wrong key", crypto::Sign(other, types::TxHash(*base)), false},
      {"wrong key over wallet hash", crypto::Sign(other, walletHash), false},
      {"other hash", crypto::Sign(k, unrelated), false},
      {"zero signature", types::Signature{}, false},
  };
  for (const auto& c : cases) {
    Mempool pool(10);
    auto tx = std::make_shared<Transaction>(*base);
    tx->Signature = c.sig;
    Error err = pool.Add(tx);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(Is(err, ErrInvalidSignature)) << c.name << ": " << err.message();
      EXPECT_EQ(err.message(), "invalid signature") << c.name;
      EXPECT_EQ(pool.Len(), 0u);
    }
  }

  // A field changed after signing breaks the signature.
  Mempool pool(10);
  auto tampered = std::make_shared<Transaction>(*base);
  tampered->Value = BigInt(1000000);
  EXPECT_TRUE(Is(pool.Add(tampered), ErrInvalidSignature));
}

TEST(MempoolTest, ChecksRunInOrderValueSignatureDuplicateFull) {
  auto k = Key(1);
  Mempool pool(1);
  auto pending = SignedTx(k, 0, 1);
  ASSERT_OK(pool.Add(pending));

  auto negBadSig = SignedTx(k, 1, 1, -1);
  negBadSig->Signature = {};
  EXPECT_NE(pool.Add(negBadSig).message().find("negative"), std::string::npos);

  auto dupBadSig = std::make_shared<Transaction>(*pending);  // same hash, broken signature
  dupBadSig->Signature[5] ^= 1;
  EXPECT_TRUE(Is(pool.Add(dupBadSig), ErrInvalidSignature));

  auto newBadSig = SignedTx(k, 1, 1);  // the pool is full as well
  newBadSig->Signature = {};
  EXPECT_TRUE(Is(pool.Add(newBadSig), ErrInvalidSignature));

  auto dup = std::make_shared<Transaction>(*pending);  // duplicate in a full pool
  EXPECT_NE(pool.Add(dup).message().find("already in mempool"), std::string::npos);
}

TEST(MempoolTest, SelectRunnableFollowsNoncesDropsStaleAndKeepsFuture) {
  Mempool pool(100);
  auto a = Key(1);
  auto b = Key(2);
  auto a0 = SignedTx(a, 0, 50);  // stale: A's state nonce is 2
  auto a1 = SignedTx(a, 1, 50);  // stale
  auto a2 = SignedTx(a, 2, 1);
  auto a3 = SignedTx(a, 3, 9);
  auto a5 = SignedTx(a, 5, 100);  // ahead of a gap: waits
  auto b0 = SignedTx(b, 0, 5);
  auto b0cheap = SignedTx(b, 0, 4, 2);  // same nonce, lower price: loses
  for (const auto& tx : {a0, a1, a2, a3, a5, b0, b0cheap}) ASSERT_OK(pool.Add(tx));

  std::map<Address, uint64_t> nonces{{a.Address(), 2}, {b.Address(), 0}};
  auto nonceOf = [&](const Address& addr) {
    pool.Remove(types::Hash{});  // needs the write lock: the pool must not hold its own
    return nonces[addr];
  };

  auto got = pool.SelectRunnable(100, nonceOf);
  EXPECT_EQ(got, (std::vector<TxRef>{b0, a2, a3}));
  EXPECT_FALSE(pool.Has(types::TxHash(*a0)));
  EXPECT_FALSE(pool.Has(types::TxHash(*a1)));
  EXPECT_TRUE(pool.Has(types::TxHash(*a5)));
  EXPECT_TRUE(pool.Has(types::TxHash(*b0cheap)));
  EXPECT_EQ(pool.Len(), 5u);

  EXPECT_EQ(pool.SelectRunnable(2, nonceOf), (std::vector<TxRef>{b0, a2}));

  // After the block ran: b0 and a2, a3 are gone by nonce; b0cheap is stale now; a5 waits.
  for (const auto& tx : {b0, a2, a3}) pool.Remove(types::TxHash(*tx));
  nonces = {{a.Address(), 4}, {b.Address(), 1}};
  EXPECT_TRUE(pool.SelectRunnable(100, nonceOf).empty());
  EXPECT_EQ(pool.Len(), 1u);
  EXPECT_TRUE(pool.Has(types::TxHash(*a5)));
}

TEST(MempoolTest, SelectRunnableTakesTheBestPricesUpToTheLimit) {
  Mempool pool(1000);
  std::vector<TxRef> txs;
  for (int i = 0; i < 150; ++i) {
    txs.push_back(SignedTx(Key(uint8_t(i + 1)), 0, uint64_t(i)));
    ASSERT_OK(pool.Add(txs.back()));
  }
  auto got = pool.SelectRunnable(100, [](const Address&) { return uint64_t{0}; });
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], txs[149 - i]);
  EXPECT_EQ(pool.Len(), 150u);
}

TEST(MempoolTest, PendingNonceFollowsTheRunFromTheStateNonce) {
  Mempool pool(100);
  auto k = Key(1);
  EXPECT_EQ(pool.PendingNonce(k.Address(), 3), 3u);
  int64_t value = 0;
  for (uint64_t n : {1, 3, 4, 4, 5, 8}) ASSERT_OK(pool.Add(SignedTx(k, n, n + 1, ++value)));
  EXPECT_EQ(pool.PendingNonce(k.Address(), 3), 6u);  // 3, 4 (twice), 5; then a gap
  EXPECT_EQ(pool.PendingNonce(k.Address(), 0), 0u);  // nothing pending at 0
  EXPECT_EQ(pool.PendingNonce(k.Address(), 8), 9u);
  EXPECT_EQ(pool.PendingNonce(k.Address(), 10), 10u);
  EXPECT_EQ(pool.PendingNonce(Key(2).Address(), 7), 7u);
}

TEST(MempoolTest, ConcurrentAddsWhileTheLoopSelectsAndRemoves) {
  Mempool pool(10000);
  std::vector<std::vector<TxRef>> batches(2);
  for (int t = 0; t < 2; ++t) {
    auto k = Key(uint8_t(t + 1));
    for (int i = 0; i < 200; ++i) batches[t].push_back(SignedTx(k, uint64_t(i), uint64_t(i % 7)));
  }
  std::atomic<int> added{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> adders;
  for (int t = 0; t < 2; ++t) {
    adders.emplace_back([&, t] {
      for (const auto& tx : batches[t]) {
        if (pool.Add(tx).ok()) ++added;
      }
    });
  }
  std::thread loop([&] {
    while (!done) {
      for (const auto& tx : pool.Peek(3)) pool.Remove(types::TxHash(*tx));
      (void)pool.SelectRunnable(10, [](const Address&) { return uint64_t{0}; });
      (void)pool.PendingNonce(Key(1).Address(), 0);
    }
  });
  for (auto& a : adders) a.join();
  done = true;
  loop.join();
  EXPECT_EQ(added, 400);
  // Every transaction still pending is stale once the senders' nonces moved past them.
  EXPECT_TRUE(pool.SelectRunnable(100, [](const Address&) { return uint64_t{1000}; }).empty());
  EXPECT_EQ(pool.Len(), 0u);
}

}  // namespace
}  // namespace orvane::mempool
