// A property test that hunts for halts: random transactions a client could sign — funded and
// unfunded senders, nonce gaps and repeats, replacements, values past the balance, tiny and
// huge gas limits, free gas, failing contract creations — fed to a node core over many
// ticks, while senders' accounts also change behind the pool's back. It fails when a tick makes no block, when a block leaves out every transaction
// while one could run, when a block does not re-execute to its state root on a replica,
// or when a transaction is carried twice. ORVANE_LIVENESS_SEED picks another seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "cmd/orvane-node/node.hpp"
#include "core/blockchain/executor.hpp"
#include "core/blockchain/genesis.hpp"
#include "core/state/state_db.hpp"
#include "testutil/test_node.hpp"
#include "testutil/testutil.hpp"

namespace orvane::node {
namespace {

using TxRef = std::shared_ptr<types::Transaction>;

uint64_t Seed() {
  const char* env = std::getenv("ORVANE_LIVENESS_SEED");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 20261215;
}

class Generator {
 public:
  Generator(uint64_t seed, std::vector<crypto::KeyPair> keys) : rng_(seed), keys_(std::move(keys)) {}

  // A transaction from one of the keys, shaped at random around the sender's next nonce.
  TxRef Next(const state::StateDB& sdb) {
    const crypto::KeyPair& key = keys_[pick(keys_.size())];
    auto tx = std::make_shared<types::Transaction>();
    tx->From = key.Address();
    tx->To = keys_[pick(keys_.size())].Address();
    const uint64_t nonce = sdb.GetNonce(tx->From);
    switch (pick(6)) {
      case 0: tx->Nonce = nonce > 0 ? nonce - 1 : 0; break;  // spent, or a repeat
      case 1: tx->Nonce = nonce + 1 + pick(3); break;         // a gap
      default: tx->Nonce = nonce + pick(3); break;            // next, or just after
    }
    const BigInt balance = sdb.GetBalance(tx->From);
    switch (pick(5)) {
      case 0: tx->Value = BigInt(0); break;
      case 1: tx->Value = balance * BigInt(2) + BigInt(1); break;  // past the balance
      default: tx->Value = BigInt(static_cast<int64_t>(pick(1'000'000))); break;
    }
    constexpr uint64_t kGasLimits[] = {0, 20999, 21000, 21000, 50000, 10'000'000, 10'000'001};
    tx->GasLimit = kGasLimits[pick(std::size(kGasLimits))];
    tx->GasPrice = pick(4) == 0 ? 0 : 1 + pick(50);
    if (pick(8) == 0) {
      // A creation that fails (an invalid opcode) or stores one byte of code.
      tx->To = types::Address{};
      tx->Data = pick(2) == 0 ? types::Bytes{0xfe}
                              : types::Bytes{0x60, 0x01, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3};
      tx->GasLimit = 100000;
    }
    tx->Signature = crypto::Sign(key, types::TxHash(*tx));
    return tx;
  }

  // Changes a sender's account behind the pool's back, as a reorganisation or a replacement
  // can: its balance taken or restored, or its nonce moved on. Applied to both states, and
  // committed as a switch of branches commits it (the pool reads only committed state).
  void Disturb(state::StateDB& a, state::StateDB& b) {
    const types::Address who = keys_[pick(keys_.size())].Address();
    const size_t what = pick(3);
    for (state::StateDB* sdb : {&a, &b}) {
      switch (what) {
        case 0: ASSERT_OK(sdb->SubBalance(who, sdb->GetBalance(who))); break;
        case 1: ASSERT_OK(sdb->AddBalance(who, BigInt(10'000'000'000))); break;
        default: ASSERT_OK(sdb->IncrementNonce(who)); break;
      }
      sdb->MarkCommitted();
    }
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
  std::vector<crypto::KeyPair> keys_;
};

// Whether tx could run now: its nonce is its sender's next and the sender pays its gas.
bool Runnable(const state::StateDB& sdb, const types::Transaction& tx) {
  return tx.Nonce == sdb.GetNonce(tx.From) &&
         sdb.GetBalance(tx.From) >= BigInt(tx.GasLimit) * BigInt(tx.GasPrice);
}

TEST(LivenessPropertyTest, NoSequenceOfTransactionsStopsTheChain) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("ORVANE_LIVENESS_SEED=" + std::to_string(seed));
  testutil::TempDir dir;
  auto node = testutil::NewTestNode(dir);
  ASSERT_TRUE(node);
  const config::Config& cfg = node->Config();

  // The replica: the same genesis state, fed each produced block through ExecuteBlock.
  state::StateDB replica;
  ASSERT_OK(blockchain::ApplyGenesis(
      NodeGenesis(cfg, node->Keys().validator.Address(), node->Keys().faucet->Address()), replica));
  blockchain::Executor replay(replica, kBaseGasCost);

  // Six senders: four funded from the faucet in the first block, two that never hold a wei.
  std::vector<crypto::KeyPair> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(*crypto::GenerateKeyPair());
  for (int i = 0; i < 4; ++i) {
    auto fund = std::make_shared<types::Transaction>();
    fund->From = node->Keys().faucet->Address();
    fund->To = keys[i].Address();
    fund->Value = BigInt(10'000'000'000);
    fund->Nonce = static_cast<uint64_t>(i);
    fund->GasLimit = 21000;
    fund->GasPrice = 1;
    fund->Signature = crypto::Sign(*node->Keys().faucet, types::TxHash(*fund));
    ASSERT_OK(node->Mempool().Add(fund));
  }
  Generator gen(seed, keys);

  std::unordered_set<types::Hash> carried;
  constexpr int kTicks = 150;
  for (int tick = 0; tick < kTicks; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    const size_t adds = gen.pick(20);
    for (size_t i = 0; i < adds; ++i) (void)node->Mempool().Add(gen.Next(node->State()));
    if (gen.pick(4) == 0) gen.Disturb(node->State(), replica);
    bool couldRun = false;
    for (const auto& tx : node->Mempool().Peek(node->Mempool().Len())) {
      couldRun = couldRun || Runnable(node->State(), *tx);
    }

    const uint64_t height = node->Chain().Height();
    node->Tick();
    ASSERT_EQ(node->Chain().Height(), height + 1) << "no block";
    types::Block block = node->Chain().CurrentBlock();
    if (couldRun) {
      EXPECT_FALSE(block.Transactions.empty()) << "a runnable transaction was left out";
    }

    auto receipts = replay.ExecuteBlock(block, BigInt(cfg.BlockReward));
    ASSERT_OK(receipts);
    ASSERT_EQ(replica.StateRoot(), block.Header->StateRoot) << "the block does not re-execute";
    for (const auto& tx : block.Transactions) {
      EXPECT_TRUE(carried.insert(types::TxHash(*tx)).second) << "carried twice";
    }
  }
  EXPECT_GT(carried.size(), static_cast<size_t>(kTicks / 2));
}

}  // namespace
}  // namespace orvane::node
