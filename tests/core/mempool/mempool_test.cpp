#include "core/mempool/mempool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/crypto/keys.hpp"
#include "core/state/state_db.hpp"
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

// Nonces and balances as admission reads them; every sender holds 1 TAVIK unless set.
class FakeState final : public StateReader {
 public:
  uint64_t GetNonce(const Address& a) const override {
    if (onRead) onRead();
    auto it = nonces.find(a);
    return it == nonces.end() ? 0 : it->second;
  }
  BigInt GetBalance(const Address& a) const override {
    auto it = balances.find(a);
    return it == balances.end() ? BigInt::Pow(10, 18) : it->second;
  }
  std::map<Address, uint64_t> nonces;
  std::map<Address, BigInt> balances;
  std::function<void()> onRead;  // runs on every nonce read
};

// A pool over state with the node's policy, but for the fields a test sets.
struct TestPool {
  explicit TestPool(Policy policy = {}) : pool(state, policy, [this] { return now; }) {}
  FakeState state;
  std::chrono::steady_clock::time_point now{};
  Mempool pool;
};

Policy WithMaxSize(int64_t n) {
  Policy p;
  p.MaxSize = n;
  return p;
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
  message({0x7F, 0x01, 0x01, 0x01, 0x07, 'A',  'd',  'd',  'r',  'e',  's',
           's',  0x01, 0xFF, 0x80, 0x00, 0x01, 0x06, 0x01, 0x28, 0x00, 0x00});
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

// A transfer like SignedTx(key, 0, 1), changed by edit before it is signed.
TxRef SignedWith(const crypto::KeyPair& key, const std::function<void(Transaction&)>& edit) {
  auto tx = std::make_shared<Transaction>(*SignedTx(key, 0, 1));
  edit(*tx);
  tx->Signature = crypto::Sign(key, types::TxHash(*tx));
  return tx;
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
  TestPool t;
  Mempool& pool = t.pool;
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
  // Peek ignores nonce order.
  EXPECT_EQ(pool.Peek(3), (std::vector<TxRef>{t5, t3, t1}));
}

TEST(MempoolTest, DuplicateFullAndRemove) {
  TestPool t(WithMaxSize(2));
  Mempool& pool = t.pool;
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

// A block's listener may run after a change of branch abandoned the block and its
// transactions came back to the pool: only what the state has spent leaves.
TEST(MempoolTest, RemoveSpentLeavesWhatTheStateHasNotSpent) {
  TestPool t;
  auto k = Key(1);
  std::vector<TxRef> block;
  for (uint64_t n = 0; n < 3; ++n) {
    block.push_back(SignedTx(k, n, 1));
    ASSERT_OK(t.pool.Add(block.back()));
  }
  t.pool.RemoveSpent(block);  // abandoned: the state is still at nonce 0
  EXPECT_EQ(t.pool.Len(), 3u);
  t.state.nonces[k.Address()] = 2;  // on the chain up to nonce 1
  t.pool.RemoveSpent(block);
  EXPECT_EQ(t.pool.Len(), 1u);
  EXPECT_TRUE(t.pool.Has(types::TxHash(*block[2])));
  EXPECT_EQ(t.pool.SelectRunnable(10).size(), 1u);
}

// Only a pending transaction equal in every field counts as checked: the hash leaves the
// signature out, so a copy with another signature must be recovered on its own.
TEST(MempoolTest, AdmittedMeansPendingWithTheSameSignature) {
  TestPool t;
  auto k = Key(1);
  auto a = SignedTx(k, 0, 1);
  auto b = SignedTx(k, 1, 1);
  ASSERT_OK(t.pool.Add(a));
  const types::Hash hash = types::TxHash(*a);
  Transaction copy = *a;
  Transaction resigned = *a;
  resigned.Signature[64] ^= 1;
  const struct {
    const char* name;
    const Transaction& tx;
    types::Hash hash;
    bool admitted;
  } cases[] = {
      {"the admitted transaction", *a, hash, true},
      {"an equal copy", copy, hash, true},
      {"the same hash, another signature", resigned, hash, false},
      {"not pending", *b, types::TxHash(*b), false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.pool.Admitted(c.hash, c.tx), c.admitted) << c.name;
  t.pool.Remove(hash);
  EXPECT_FALSE(t.pool.Admitted(hash, *a));
}

TEST(MempoolTest, ValueMustBePresentAndNotNegative) {
  TestPool t;
  Mempool& pool = t.pool;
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
    TestPool t;
    auto tx = std::make_shared<Transaction>(*base);
    tx->Signature = c.sig;
    Error err = t.pool.Add(tx);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(Is(err, ErrInvalidSignature)) << c.name << ": " << err.message();
      EXPECT_EQ(err.message(), "invalid signature") << c.name;
      EXPECT_EQ(t.pool.Len(), 0u);
    }
  }

  // A field changed after signing breaks the signature.
  TestPool t;
  auto tampered = std::make_shared<Transaction>(*base);
  tampered->Value = BigInt(1000000);
  EXPECT_TRUE(Is(t.pool.Add(tampered), ErrInvalidSignature));
}

// Each refusal with its exact text, on a sender at state nonce 3 holding 10^6 wei.
TEST(MempoolTest, RefusesWhatCanNeverRun) {
  const auto k = Key(1);
  const uint64_t kNonce = 3;
  auto at = [&](uint64_t nonce, std::function<void(Transaction&)> edit = nullptr) {
    return SignedWith(k, [&](Transaction& tx) {
      tx.Nonce = nonce;
      tx.Value = BigInt(0);
      tx.GasPrice = 1;
      if (edit) edit(tx);
    });
  };
  struct Case {
    const char* name;
    TxRef tx;
    std::string want;  // empty: admitted
  };
  std::vector<Case> cases = {
      {"spent nonce", at(2), "nonce too low"},
      {"state nonce", at(3), ""},
      {"ahead of the state", at(9), ""},
      {"gas limit below a transfer's", at(3, [](Transaction& tx) { tx.GasLimit = 20999; }),
       "intrinsic gas too low"},
      {"no gas at all", at(3, [](Transaction& tx) { tx.GasLimit = 0; }), "intrinsic gas too low"},
      {"contract creation below it: rules 0 charge only what the run uses",
       at(3,
          [](Transaction& tx) {
            tx.To = Address{};
            tx.Data = {0x00};
            tx.GasLimit = 5000;
          }),
       ""},
      {"gas limit of a whole block", at(3, [](Transaction& tx) { tx.GasLimit = 10'000'000; }),
       "insufficient funds: have 1000000, need 10000000"},
      {"above a block", at(3, [](Transaction& tx) { tx.GasLimit = 10'000'001; }),
       "exceeds block gas limit"},
      {"free gas", at(3, [](Transaction& tx) { tx.GasPrice = 0; }), "transaction underpriced"},
      {"value above the balance", at(3, [](Transaction& tx) { tx.Value = BigInt(979'001); }),
       "insufficient funds: have 1000000, need 1000001"},
      {"exactly the balance", at(3, [](Transaction& tx) { tx.Value = BigInt(979'000); }), ""},
      {"gas price times limit past 64 bits",
       at(3,
          [](Transaction& tx) {
            tx.GasPrice = UINT64_MAX;
            tx.GasLimit = 21000;
          }),
       "insufficient funds: have 1000000, need 387381625547900583915000"},
      {"data past the size limit", at(3, [](Transaction& tx) { tx.Data.assign(128 << 10, 1); }),
       "transaction too large"},
  };
  for (const auto& c : cases) {
    TestPool t;
    t.state.nonces[k.Address()] = kNonce;
    t.state.balances[k.Address()] = BigInt(1'000'000);
    Error err = t.pool.Add(c.tx);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(t.pool.Len(), c.want.empty() ? 1u : 0u) << c.name;
  }
}

TEST(MempoolTest, LeastGasLimitFollowsTheChainsRules) {
  const auto k = Key(1);
  const Address contract = [] {
    Address a;
    a.bytes.fill(0xcc);
    return a;
  }();
  const std::vector<uint8_t> data = {0x00, 0x01, 0x02};  // 4 + 16 + 16 gas
  std::vector<uint8_t> initcode(49153, 0);
  struct Case {
    const char* name;
    types::Rules rules;
    Address to;
    std::vector<uint8_t> data;
    uint64_t gas;
    std::string want;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"rules 0 transfer at 21000", types::Rules::k0, contract, {}, 21000, ""},
      {"rules 0 transfer below", types::Rules::k0, contract, {}, 20999, "intrinsic gas too low"},
      {"rules 0 call at 1", types::Rules::k0, contract, data, 1, ""},
      {"rules 0 call at 0", types::Rules::k0, contract, data, 0, "intrinsic gas too low"},
      {"rules 0 empty creation at 1", types::Rules::k0, Address{}, {}, 1, ""},
      {"rules 0 empty creation at 0", types::Rules::k0, Address{}, {}, 0, "intrinsic gas too low"},
      {"rules 0 large initcode", types::Rules::k0, Address{}, initcode, 30000, ""},
      {"rules 1 transfer at 21000", types::Rules::k1, contract, {}, 21000, ""},
      {"rules 1 transfer below", types::Rules::k1, contract, {}, 20999, "intrinsic gas too low"},
      {"rules 1 call at its intrinsic gas", types::Rules::k1, contract, data, 21036, ""},
      {"rules 1 call below", types::Rules::k1, contract, data, 21035, "intrinsic gas too low"},
      {"rules 1 creation at its intrinsic gas", types::Rules::k1, Address{}, data, 53038, ""},
      {"rules 1 creation below", types::Rules::k1, Address{}, data, 53037, "intrinsic gas too low"},
      {"rules 1 empty creation at 1", types::Rules::k1, Address{}, {}, 1, "intrinsic gas too low"},
      {"rules 1 initcode past 49152 bytes", types::Rules::k1, Address{}, initcode, 9'000'000,
       "max initcode size exceeded"},
      {"rules 1 above the block gas limit",
       types::Rules::k1,
       contract,
       {},
       10'000'001,
       "exceeds block gas limit"},
  };
  for (const auto& c : cases) {
    Policy p;
    p.Rules = c.rules;
    TestPool t(p);
    Error err = t.pool.Add(SignedWith(k, [&](Transaction& tx) {
      tx.To = c.to;
      tx.Data = c.data;
      tx.GasLimit = c.gas;
      tx.Value = BigInt(0);
      tx.GasPrice = 1;
    }));
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(MempoolTest, ChecksRunInOrder) {
  auto k = Key(1);
  TestPool t(WithMaxSize(1));
  Mempool& pool = t.pool;
  t.state.nonces[k.Address()] = 1;
  auto pending = SignedTx(k, 1, 1);
  ASSERT_OK(pool.Add(pending));

  auto negBadSig = SignedTx(k, 1, 1, -1);
  negBadSig->Signature = {};
  EXPECT_NE(pool.Add(negBadSig).message().find("negative"), std::string::npos);

  auto dupBadSig = std::make_shared<Transaction>(*pending);  // same hash, broken signature
  dupBadSig->Signature[5] ^= 1;
  EXPECT_TRUE(Is(pool.Add(dupBadSig), ErrInvalidSignature));

  auto lowBadSig = SignedTx(k, 0, 1);  // a spent nonce as well
  lowBadSig->Signature = {};
  EXPECT_TRUE(Is(pool.Add(lowBadSig), ErrInvalidSignature));

  // The very same transaction again is a duplicate, even once its nonce is spent.
  t.state.nonces[k.Address()] = 2;
  EXPECT_NE(pool.Add(pending).message().find("already in mempool"), std::string::npos);
  t.state.nonces[k.Address()] = 1;

  // Each later check only after every earlier one passed.
  auto lowAndCheap = SignedWith(k, [](Transaction& tx) {
    tx.GasLimit = 1;
    tx.GasPrice = 0;
  });
  EXPECT_EQ(pool.Add(lowAndCheap).message(), "nonce too low");
  auto gasAndPrice = SignedWith(k, [](Transaction& tx) {
    tx.Nonce = 2;
    tx.GasLimit = 1;
    tx.GasPrice = 0;
  });
  EXPECT_EQ(pool.Add(gasAndPrice).message(), "intrinsic gas too low");
  auto priceAndFunds = SignedWith(k, [](Transaction& tx) {
    tx.Nonce = 2;
    tx.GasPrice = 0;
    tx.Value = BigInt::Pow(10, 30);
  });
  EXPECT_EQ(pool.Add(priceAndFunds).message(), "transaction underpriced");
  // A replacement takes no new slot, so a full pool still takes it; a new nonce does not.
  EXPECT_EQ(pool.Add(SignedTx(k, 1, 1, 7)).message(), "replacement transaction underpriced");
  EXPECT_EQ(pool.Add(SignedTx(k, 2, 1)).message(), "mempool full (1)");
  auto better = SignedTx(k, 1, 2);
  EXPECT_OK(pool.Add(better));
  EXPECT_EQ(pool.Peek(10), (std::vector<TxRef>{better}));
}

TEST(MempoolTest, FundsCountWhatLowerPendingNoncesCommit) {
  auto k = Key(1);
  TestPool t;
  t.state.nonces[k.Address()] = 5;
  t.state.balances[k.Address()] = BigInt(100'000);
  // Each costs 21000 gas + its value.
  ASSERT_OK(t.pool.Add(SignedTx(k, 5, 1, 10'000)));  // commits 31000
  ASSERT_OK(t.pool.Add(SignedTx(k, 6, 1, 10'000)));  // 62000
  EXPECT_EQ(t.pool.Add(SignedTx(k, 7, 1, 17'001)).message(),
            "insufficient funds: have 100000, need 100001");
  ASSERT_OK(t.pool.Add(SignedTx(k, 7, 1, 17'000)));
  // A higher nonce does not count toward a lower one: nonce 4 would be too low anyway, and a
  // replacement at 5 is checked against nothing below it.
  ASSERT_OK(t.pool.Add(SignedTx(k, 5, 2, 50'000)));
  // Stale transactions below the state nonce commit nothing: only nonce 7's 38000 counts.
  t.state.nonces[k.Address()] = 7;
  EXPECT_EQ(t.pool.Add(SignedTx(k, 8, 1, 41'001)).message(),
            "insufficient funds: have 100000, need 100001");
  EXPECT_OK(t.pool.Add(SignedTx(k, 8, 1, 41'000)));
}

TEST(MempoolTest, ReplacementNeedsTenPercentMoreGasPrice) {
  struct Case {
    uint64_t pending, next;
    bool replaces;
  };
  const Case cases[] = {
      {100, 109, false}, {100, 110, true}, {100, 100, false},
      {100, 99, false},  {1, 1, false},    {1, 2, true},
      {11, 13, true},    {11, 12, false},  {UINT64_MAX - 1, UINT64_MAX, false},
  };
  auto k = Key(1);
  for (const auto& c : cases) {
    TestPool t;
    t.state.balances[k.Address()] = BigInt::Pow(10, 30);
    auto first = SignedTx(k, 0, c.pending, 1);
    auto second = SignedTx(k, 0, c.next, 2);
    ASSERT_OK(t.pool.Add(first));
    Error err = t.pool.Add(second);
    if (c.replaces) {
      EXPECT_OK(err);
      EXPECT_FALSE(t.pool.Has(types::TxHash(*first))) << c.pending << " -> " << c.next;
      EXPECT_TRUE(t.pool.Has(types::TxHash(*second)));
    } else {
      EXPECT_EQ(err.message(), "replacement transaction underpriced")
          << c.pending << " -> " << c.next;
      EXPECT_TRUE(t.pool.Has(types::TxHash(*first)));
    }
    EXPECT_EQ(t.pool.Len(), 1u);
  }
}

TEST(MempoolTest, OneSenderHoldsAtMostSixtyFourPending) {
  TestPool t;
  auto k = Key(1);
  for (uint64_t n = 0; n < 64; ++n) ASSERT_OK(t.pool.Add(SignedTx(k, n, 1)));
  EXPECT_EQ(t.pool.Add(SignedTx(k, 64, 1)).message(), "too many pending transactions for sender");
  EXPECT_OK(t.pool.Add(SignedTx(k, 10, 2)));      // a replacement still goes in
  EXPECT_OK(t.pool.Add(SignedTx(Key(2), 0, 1)));  // and so do other senders
  EXPECT_EQ(t.pool.Len(), 65u);
}

// After a change of branch a sender's state nonce can fall below what it has pending: the
// abandoned blocks' transfers come back past its bounds, and what the new branch ran stays out.
TEST(MempoolTest, TakeBackReturnsAbandonedTransfersPastTheSendersBounds) {
  TestPool t;
  auto k = Key(1);
  auto other = Key(2);
  // The abandoned blocks ran k's nonces 0 to 3; 64 later ones wait, as many as k may have.
  t.state.nonces[k.Address()] = 4;
  for (uint64_t n = 4; n < 68; ++n) ASSERT_OK(t.pool.Add(SignedTx(k, n, 1)));
  // The new branch ran none of k's, but other's nonce 0.
  t.state.nonces[k.Address()] = 0;
  t.state.nonces[other.Address()] = 1;
  ASSERT_EQ(t.pool.Add(SignedTx(k, 0, 1)).message(), "too many pending transactions for sender");

  std::vector<TxRef> abandoned;
  for (uint64_t n = 0; n < 4; ++n) abandoned.push_back(SignedTx(k, n, 1));
  abandoned.push_back(SignedTx(other, 0, 1));
  EXPECT_EQ(t.pool.TakeBack(abandoned), 4u);
  EXPECT_FALSE(t.pool.Has(types::TxHash(*abandoned.back())));
  EXPECT_EQ(t.pool.TakeBack(abandoned), 0u) << "what is pending already is not taken twice";
  const auto runnable = t.pool.SelectRunnable(1000);
  ASSERT_EQ(runnable.size(), 68u);
  for (uint64_t n = 0; n < 68; ++n) EXPECT_EQ(runnable[n]->Nonce, n);
}

TEST(MempoolTest, ByteCapEvictsTheCheapestFirst) {
  // Sizes differ by a few bytes with the signature, far less than the slack below.
  auto big = [](uint8_t key, uint64_t price) {
    return SignedWith(Key(key), [&](Transaction& tx) {
      tx.GasPrice = price;
      tx.GasLimit = 100'000;
      tx.Data.assign(1000, 1);
    });
  };
  auto size = [](const TxRef& tx) { return types::Encode(*tx)->size(); };
  auto a = big(1, 5);
  auto b = big(2, 2);
  auto c = big(3, 3);
  Policy p;
  p.MaxBytes = size(a) + size(b) + size(c) + 100;
  TestPool t(p);
  for (const auto& tx : {a, b, c}) ASSERT_OK(t.pool.Add(tx));
  EXPECT_EQ(t.pool.Bytes(), size(a) + size(b) + size(c));
  // Not dearer than the cheapest pending: refused, nothing evicted.
  EXPECT_EQ(t.pool.Add(big(4, 2)).message(),
            "mempool full (" + std::to_string(p.MaxBytes) + " bytes)");
  auto d = big(4, 4);
  ASSERT_OK(t.pool.Add(d));
  EXPECT_FALSE(t.pool.Has(types::TxHash(*b)));
  EXPECT_EQ(t.pool.Peek(10), (std::vector<TxRef>{a, d, c}));
  EXPECT_EQ(t.pool.Bytes(), size(a) + size(c) + size(d));
}

// Transactions past a gap in their sender's nonces may never run: each sender holds at most
// 16 of them and the pool a quarter of its size, a dearer one evicting the cheapest. Filling
// the gap makes them ordinary pending transactions again.
TEST(MempoolTest, GappedTransactionsAreBoundedPerSenderAndInAll) {
  TestPool t(WithMaxSize(100));
  auto a = Key(1);
  auto b = Key(2);
  for (uint64_t n = 1; n <= 16; ++n) ASSERT_OK(t.pool.Add(SignedTx(a, n, 1)));
  EXPECT_EQ(t.pool.Add(SignedTx(a, 17, 1)).message(),
            "too many transactions with a nonce gap for sender (16)");
  EXPECT_OK(t.pool.Add(SignedTx(a, 16, 2)));  // a replacement is no new one
  for (uint64_t n = 1; n <= 9; ++n) ASSERT_OK(t.pool.Add(SignedTx(b, n, 1)));
  EXPECT_EQ(t.pool.Gapped(), 25u);
  EXPECT_EQ(t.pool.Add(SignedTx(b, 10, 1)).message(),
            "mempool full of transactions with a nonce gap (25)");
  // A dearer one evicts the cheapest (the latest among equals), never its own sender's lower
  // nonces: b's 9 are spared, a's nonce 15 goes.
  ASSERT_OK(t.pool.Add(SignedTx(b, 10, 3)));
  EXPECT_FALSE(t.pool.Has(types::TxHash(*SignedTx(a, 15, 1))));
  EXPECT_TRUE(t.pool.Has(types::TxHash(*SignedTx(b, 9, 1))));
  EXPECT_EQ(t.pool.Gapped(), 25u);
  EXPECT_EQ(t.pool.PendingNonce(a.Address(), 0), 0u);

  // Nonce 0 fills a's first gap: its nonces up to 14 run now; 16, past the new gap, waits.
  ASSERT_OK(t.pool.Add(SignedTx(a, 0, 1)));
  EXPECT_EQ(t.pool.Gapped(), 10u + 1u);
  EXPECT_EQ(t.pool.PendingNonce(a.Address(), 0), 15u);
  // A block that moves b's state nonce on, as the loop reads it, makes b's run too.
  t.state.nonces[b.Address()] = 1;
  EXPECT_EQ(t.pool.SelectRunnable(100).size(), 15u + 10u);
  EXPECT_EQ(t.pool.Gapped(), 1u);
}

// A pool full while it holds transactions past a gap: one that can run takes the place of one
// of them, however cheap it is, and only then of the cheapest; one past a gap does not.
TEST(MempoolTest, RunnableTransactionsEvictGappedOnesFromAFullPool) {
  TestPool t(WithMaxSize(20));
  std::vector<TxRef> gapped;
  for (uint8_t k = 1; k <= 5; ++k) {
    gapped.push_back(SignedTx(Key(k), 1, 9));
    ASSERT_OK(t.pool.Add(gapped.back()));
  }
  for (uint8_t k = 10; k < 25; ++k) ASSERT_OK(t.pool.Add(SignedTx(Key(k), 0, 5)));
  ASSERT_EQ(t.pool.Len(), 20u);
  EXPECT_EQ(t.pool.Add(SignedTx(Key(30), 1, 9)).message(),
            "mempool full of transactions with a nonce gap (5)");
  for (uint8_t k = 40; k < 45; ++k) {
    ASSERT_OK(t.pool.Add(SignedTx(Key(k), 0, 1)));
    EXPECT_EQ(t.pool.Len(), 20u);
  }
  EXPECT_EQ(t.pool.Gapped(), 0u);
  for (const auto& tx : gapped) EXPECT_FALSE(t.pool.Has(types::TxHash(*tx)));
  // None left: the cheapest goes for a dearer one, and nothing for one as cheap.
  EXPECT_EQ(t.pool.Add(SignedTx(Key(50), 0, 1)).message(), "mempool full (20)");
  auto dear = SignedTx(Key(51), 0, 2);
  ASSERT_OK(t.pool.Add(dear));
  EXPECT_EQ(t.pool.Len(), 20u);
  EXPECT_EQ(t.pool.Peek(20).back()->GasPrice, 1u);
  EXPECT_TRUE(t.pool.Has(types::TxHash(*dear)));
}

TEST(MempoolTest, PendingTransactionsExpire) {
  TestPool t;
  auto old = SignedTx(Key(1), 0, 1);
  ASSERT_OK(t.pool.Add(old));
  t.now += std::chrono::hours(2);
  auto young = SignedTx(Key(2), 0, 1);
  ASSERT_OK(t.pool.Add(young));
  t.now += std::chrono::hours(1) + std::chrono::seconds(1);
  EXPECT_EQ(t.pool.SelectRunnable(100), (std::vector<TxRef>{young}));
  EXPECT_FALSE(t.pool.Has(types::TxHash(*old)));
  EXPECT_EQ(t.pool.Len(), 1u);
}

TEST(MempoolTest, SelectRunnableFollowsNoncesDropsStaleAndKeepsFuture) {
  TestPool t;
  Mempool& pool = t.pool;
  auto a = Key(1);
  auto b = Key(2);
  auto a0 = SignedTx(a, 0, 50);
  auto a1 = SignedTx(a, 1, 50);
  auto a2 = SignedTx(a, 2, 1);
  auto a3 = SignedTx(a, 3, 9);
  auto a5 = SignedTx(a, 5, 100);  // ahead of a gap: waits
  auto b0 = SignedTx(b, 0, 5);
  for (const auto& tx : {a0, a1, a2, a3, a5, b0}) ASSERT_OK(pool.Add(tx));

  // A's state moves on to 2: a0 and a1 are stale now.
  t.state.nonces[a.Address()] = 2;
  // The state is read without the pool's lock: Remove needs the write lock.
  t.state.onRead = [&] { pool.Remove(types::Hash{}); };

  auto got = pool.SelectRunnable(100);
  EXPECT_EQ(got, (std::vector<TxRef>{b0, a2, a3}));
  EXPECT_FALSE(pool.Has(types::TxHash(*a0)));
  EXPECT_FALSE(pool.Has(types::TxHash(*a1)));
  EXPECT_TRUE(pool.Has(types::TxHash(*a5)));
  EXPECT_EQ(pool.Len(), 4u);

  EXPECT_EQ(pool.SelectRunnable(2), (std::vector<TxRef>{b0, a2}));

  // After the block ran: b0, a2 and a3 are gone; a5 waits.
  for (const auto& tx : {b0, a2, a3}) pool.Remove(types::TxHash(*tx));
  t.state.nonces = {{a.Address(), 4}, {b.Address(), 1}};
  EXPECT_TRUE(pool.SelectRunnable(100).empty());
  EXPECT_EQ(pool.Len(), 1u);
  EXPECT_TRUE(pool.Has(types::TxHash(*a5)));
}

TEST(MempoolTest, SelectRunnableTakesTheBestPricesUpToTheLimit) {
  TestPool t;
  std::vector<TxRef> txs;
  for (int i = 0; i < 150; ++i) {
    txs.push_back(SignedTx(Key(uint8_t(i + 1)), 0, uint64_t(i + 1)));
    ASSERT_OK(t.pool.Add(txs.back()));
  }
  auto got = t.pool.SelectRunnable(100);
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], txs[149 - i]);
  EXPECT_EQ(t.pool.Len(), 150u);
}

TEST(MempoolTest, PendingNonceFollowsTheRunFromTheStateNonce) {
  TestPool t;
  auto k = Key(1);
  EXPECT_EQ(t.pool.PendingNonce(k.Address(), 3), 3u);
  for (uint64_t n : {1, 3, 4, 5, 8}) ASSERT_OK(t.pool.Add(SignedTx(k, n, 1)));
  EXPECT_EQ(t.pool.PendingNonce(k.Address(), 3), 6u);  // 3, 4, 5; then a gap
  EXPECT_EQ(t.pool.PendingNonce(k.Address(), 0), 0u);  // nothing pending at 0
  EXPECT_EQ(t.pool.PendingNonce(k.Address(), 8), 9u);
  EXPECT_EQ(t.pool.PendingNonce(k.Address(), 10), 10u);
  EXPECT_EQ(t.pool.PendingNonce(Key(2).Address(), 7), 7u);
}

TEST(MempoolTest, ConcurrentAddsWhileTheLoopSelectsAndRemoves) {
  Policy p;
  p.MaxPerSender = 1000;
  // The loop below removes by price, leaving gaps in the nonces: none of that is refused here.
  p.MaxGappedPerSender = 1000;
  p.GappedPercent = 100;
  TestPool t(p);
  Mempool& pool = t.pool;
  std::vector<std::vector<TxRef>> batches(2);
  for (int i = 0; i < 2; ++i) {
    auto k = Key(uint8_t(i + 1));
    for (int n = 0; n < 200; ++n)
      batches[i].push_back(SignedTx(k, uint64_t(n), uint64_t(n % 7 + 1)));
  }
  std::atomic<int> added{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> adders;
  for (int i = 0; i < 2; ++i) {
    adders.emplace_back([&, i] {
      for (const auto& tx : batches[i]) {
        if (pool.Add(tx).ok()) ++added;
      }
    });
  }
  std::thread loop([&] {
    while (!done) {
      for (const auto& tx : pool.Peek(3)) pool.Remove(types::TxHash(*tx));
      (void)pool.SelectRunnable(10);
      (void)pool.PendingNonce(Key(1).Address(), 0);
    }
  });
  for (auto& a : adders) a.join();
  done = true;
  loop.join();
  EXPECT_EQ(added, 400);
  // Every transaction still pending is stale once the senders' nonces moved past them.
  for (int i = 0; i < 2; ++i) t.state.nonces[Key(uint8_t(i + 1)).Address()] = 1000;
  EXPECT_TRUE(pool.SelectRunnable(100).empty());
  EXPECT_EQ(pool.Len(), 0u);
  EXPECT_EQ(pool.Bytes(), 0u);
}

// A block being imported moves its senders' nonces on before it is committed, and may still be
// refused or abandoned. The pool reads the committed state, so neither selection nor admission
// drops or refuses transactions for that block's sake.
TEST(MempoolTest, ReadsTheCommittedStateNotABlockInProgress) {
  state::StateDB sdb;
  auto k = Key(1);
  types::Account funded = types::NewAccount(k.Address());
  funded.Balance = BigInt(1'000'000'000'000'000'000);
  ASSERT_OK(sdb.SetAccount(funded));
  sdb.MarkCommitted();
  StateDBReader reader(sdb);
  Mempool pool(reader);
  for (uint64_t n = 0; n < 3; ++n) ASSERT_OK(pool.Add(SignedTx(k, n, 1)));

  // Mid-block: the sender's first two transactions ran, nothing is committed yet.
  const auto before = sdb.Snapshot();
  ASSERT_OK(sdb.IncrementNonce(k.Address()));
  ASSERT_OK(sdb.IncrementNonce(k.Address()));
  EXPECT_EQ(reader.GetNonce(k.Address()), 0u);
  EXPECT_EQ(pool.SelectRunnable(10).size(), 3u);
  EXPECT_OK(pool.Add(SignedTx(k, 3, 1)));  // no "nonce too low" for what the block may drop
  EXPECT_EQ(pool.Add(SignedTx(k, 0, 1)).message().find("nonce too low"), std::string::npos);

  // The block is refused: every transaction is still there to run.
  sdb.RevertToSnapshot(before);
  EXPECT_EQ(pool.Len(), 4u);
  EXPECT_EQ(pool.SelectRunnable(10).size(), 4u);

  // Committed, the block's nonces count.
  ASSERT_OK(sdb.IncrementNonce(k.Address()));
  ASSERT_OK(sdb.IncrementNonce(k.Address()));
  sdb.MarkCommitted();
  EXPECT_EQ(pool.SelectRunnable(10).size(), 2u);
  EXPECT_EQ(pool.Len(), 2u);
}

}  // namespace
}  // namespace orvane::mempool
