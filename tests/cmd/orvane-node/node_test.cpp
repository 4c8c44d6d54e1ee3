/*
 * Drives whole nodes tick by tick and checks what each tick leaves behind: chain height, block
 * contents, state, pool and log text. The NodeTest cases run on a chain of the node's own with a
 * faucet, while the network cases build a genesis with one-second slots, date it back and step
 * through real time with NextSecond. The usual path is to sign transactions, add them to the pool,
 * call Tick, then compare the head block with the pool and the state. The other cases check
 * calculations without a running node: genesis amounts, block and pool capacities, and duration
 * text.
 */
#include "cmd/orvane-node/node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "cmd/orvane-node/testnet.hpp"
#include "core/consensus/block_signature.hpp"
#include "testutil/test_node.hpp"
#include "testutil/testutil.hpp"

namespace orvane::node {
namespace {

// Balances count in the smallest unit; this is 10^18 of them.
const BigInt kTavik = BigInt::Pow(10, 18);

// Each test gets a new fixture, so a new directory and a chain at height 0. Members are destroyed
// in reverse order: the node goes first, while its directory still exists.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testutil::NewTestNode(dir_);
    // A fatal failure in SetUp makes the framework skip the test body, so tests may use node_
    // without testing it.
    ASSERT_TRUE(node_);
  }

  // A transfer from the faucet, signed as a wallet would sign it.
  std::shared_ptr<types::Transaction> FaucetTx(uint64_t nonce, uint64_t value, uint64_t gasPrice = 1) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From = node_->Keys().faucet->Address();
    tx->To.bytes.fill(0x22);
    tx->Value = BigInt(value);
    tx->Nonce = nonce;
    tx->GasLimit = 21000;
    tx->GasPrice = gasPrice;
    // The signature covers the hash of the finished fields, so it comes last. A test that changes
    // a field afterwards has to sign again.
    tx->Signature = crypto::Sign(*node_->Keys().faucet, types::TxHash(*tx));
    return tx;
  }

  testutil::TempDir dir_;
  std::unique_ptr<Node> node_;
};

// Even a block without transactions changes the state, because the validator is paid its reward.
// The root in the header must be the one after that payment.
TEST_F(NodeTest, EmptyTickProducesSignedBlockWithRootAfterReward) {
  const types::Address validator = node_->Keys().validator.Address();
  node_->Tick();
  ASSERT_EQ(node_->Chain().Height(), 1u);
  types::Block head = node_->Chain().CurrentBlock();
  EXPECT_EQ(head.Header->StateRoot, node_->State().StateRoot());
  EXPECT_EQ(head.Header->ValidatorAddr, validator);
  EXPECT_OK(consensus::VerifyBlockSignature(*head.Header));
  // The genesis balance plus one reward; with no transactions there are no fees to add.
  EXPECT_EQ(node_->State().GetBalance(validator),
            BigInt(500000) * kTavik + BigInt(node_->Config().BlockReward));

  // The stored block is the signed one, found by its hash.
  auto stored = node_->Chain().GetBlockByHash(types::BlockHash(head));
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Header->Signature, head.Header->Signature);
}

TEST_F(NodeTest, WaitingAndStaleTransactionsDoNotStallTheChain) {
  ASSERT_OK(node_->Mempool().Add(FaucetTx(0, 1000)));
  node_->Tick();
  ASSERT_EQ(node_->Chain().Height(), 1u);
  EXPECT_EQ(node_->Chain().CurrentBlock().Transactions.size(), 1u);
  EXPECT_EQ(node_->Mempool().Len(), 0u);
  EXPECT_EQ(node_->State().GetNonce(node_->Keys().faucet->Address()), 1u);

  // The spent nonce can never run again; one ahead of the state waits for its turn.
  EXPECT_EQ(node_->Mempool().Add(FaucetTx(0, 2000)).message(), "nonce too low");
  // The next nonce is 1, so nonce 2 is admitted but cannot run. The tick after it must make an
  // empty block and keep the transaction in the pool.
  auto ahead = FaucetTx(2, 3000);
  ASSERT_OK(node_->Mempool().Add(ahead));
  node_->Tick();
  EXPECT_EQ(node_->Chain().Height(), 2u);
  EXPECT_TRUE(node_->Chain().CurrentBlock().Transactions.empty());
  EXPECT_EQ(node_->Mempool().Len(), 1u);
  EXPECT_TRUE(node_->Mempool().Has(types::TxHash(*ahead)));

  // Nonce 1 closes the gap, so one tick carries both 1 and 2 and empties the pool.
  ASSERT_OK(node_->Mempool().Add(FaucetTx(1, 4000)));
  node_->Tick();
  EXPECT_EQ(node_->Chain().Height(), 3u);
  EXPECT_EQ(node_->Chain().CurrentBlock().Transactions.size(), 2u);
  EXPECT_EQ(node_->Mempool().Len(), 0u);
  // Builds the recipient FaucetTx pays. The sum is 8000; the refused transfer of 2000 is not in
  // it.
  EXPECT_EQ(node_->State().GetBalance(types::Address{[] {
              types::Address a;
              a.bytes.fill(0x22);
              return a;
            }()}),
            BigInt(1000 + 4000 + 3000));
}

// Each shape a client can sign that once stopped block production, tried on one node in turn:
// whatever admission lets through, every tick still makes a block and an honest transfer
// sent afterwards runs in the next one. Some shapes change the state behind the pool's back,
// as a replacement or a reorganisation can, so that they reach the block builder.
TEST_F(NodeTest, NoShapeOfTransactionStopsTheChain) {
  using TxRef = std::shared_ptr<types::Transaction>;
  const BigInt kFunds = kTavik;
  // The edit runs before signing, so even a misshapen transaction carries a valid signature and is
  // judged on its shape.
  auto signed_ = [](const crypto::KeyPair& key, uint64_t nonce,
                    std::function<void(types::Transaction&)> edit = nullptr) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From = key.Address();
    tx->To.bytes.fill(0x44);
    tx->Value = BigInt(0);
    tx->Nonce = nonce;
    tx->GasLimit = 21000;
    tx->GasPrice = 1;
    if (edit) edit(*tx);
    tx->Signature = crypto::Sign(key, types::TxHash(*tx));
    return tx;
  };
  struct Case {
    const char* name;
    bool funded;
    std::function<std::vector<TxRef>(const crypto::KeyPair&)> make;
    // Optional: runs once after the pool has been offered the transactions and before the first
    // tick. Cases without it leave the state alone.
    std::function<void(state::StateDB&, const types::Address&)> behindThePool = nullptr;
  };
  const std::vector<Case> cases = {
      {"unfunded pair", false,
       [&](const auto& k) { return std::vector<TxRef>{signed_(k, 0), signed_(k, 1)}; }},
      {"value above the balance", true,
       [&](const auto& k) {
         // Asks for 2 * 10^18 from an account given 10^18.
         return std::vector<TxRef>{signed_(k, 0, [&](auto& t) { t.Value = kFunds * BigInt(2); })};
       }},
      {"gas limit below a transfer's", true,
       [&](const auto& k) {
         // The first is 1000 gas short of a transfer's 21000. The second has the next nonce, so it
         // depends on the first.
         return std::vector<TxRef>{signed_(k, 0, [](auto& t) { t.GasLimit = 20000; }), signed_(k, 1)};
       }},
      {"nonce gap", true,
       [&](const auto& k) { return std::vector<TxRef>{signed_(k, 1), signed_(k, 2)}; }},
      {"same nonce twice", true,
       [&](const auto& k) {
         // The other value gives the second transaction another hash, so it competes for nonce 0
         // instead of being a plain duplicate.
         return std::vector<TxRef>{signed_(k, 0), signed_(k, 0, [](auto& t) { t.Value = BigInt(1); }),
                                   signed_(k, 1)};
       }},
      {"free gas", false,
       [&](const auto& k) {
         // At price 0 the gas costs nothing, so an account with no balance can still cover it.
         return std::vector<TxRef>{signed_(k, 0, [](auto& t) { t.GasPrice = 0; })};
       }},
      {"gas limit above a block's", true,
       [&](const auto& k) {
         // One more than the 10'000'000 gas a block of the node's own chain may hold.
         return std::vector<TxRef>{signed_(k, 0, [](auto& t) { t.GasLimit = 10'000'001; })};
       }},
      {"failing contract creation", true,
       [&](const auto& k) {
         return std::vector<TxRef>{signed_(k, 0, [](auto& t) {
                                     // The zero address asks for a contract creation, and the
                                     // single byte of code is an invalid opcode, so execution
                                     // fails inside the block builder.
                                     t.To = types::Address{};
                                     t.Data = {0xfe};
                                     t.GasLimit = 100000;
                                   }),
                                   signed_(k, 1)};
       }},
      {"drained after admission", true,
       [&](const auto& k) { return std::vector<TxRef>{signed_(k, 0), signed_(k, 1)}; },
       [&](state::StateDB& sdb, const types::Address& a) {
         // Takes the whole balance, so neither transaction can pay its 21000 gas when a block is
         // built.
         ASSERT_OK(sdb.SubBalance(a, sdb.GetBalance(a)));
       }},
      {"nonce spent after admission", true,
       [&](const auto& k) { return std::vector<TxRef>{signed_(k, 0), signed_(k, 1)}; },
       [](state::StateDB& sdb, const types::Address& a) { ASSERT_OK(sdb.IncrementNonce(a)); }},
  };
  const types::Address faucet = node_->Keys().faucet->Address();
  // The cases share one node: whatever a case leaves in the pool is still there for the next. A
  // new key per case keeps their nonces apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = *crypto::GenerateKeyPair();
    if (c.funded) ASSERT_OK(node_->State().AddBalance(key.Address(), kFunds));
    for (const auto& tx : c.make(key)) (void)node_->Mempool().Add(tx);  // refusals are fine
    if (c.behindThePool) c.behindThePool(node_->State(), key.Address());
    // The first tick meets the new shape, the second whatever the first left in the pool. Each
    // must raise the height by exactly one.
    for (int i = 0; i < 2; ++i) {
      const uint64_t height = node_->Chain().Height();
      node_->Tick();
      ASSERT_EQ(node_->Chain().Height(), height + 1);
    }
    // The nonce is read from the state each time, as every earlier case has spent one: 0 in the
    // first case, 1 in the second.
    auto honest = FaucetTx(node_->State().GetNonce(faucet), 1);
    honest->To = key.Address();
    // The new recipient changes the hash, so the signature FaucetTx made no longer fits.
    honest->Signature = crypto::Sign(*node_->Keys().faucet, types::TxHash(*honest));
    ASSERT_OK(node_->Mempool().Add(honest));
    node_->Tick();
    const auto& carried = node_->Chain().CurrentBlock().Transactions;
    // Searches instead of expecting a single entry, because transactions of a case may run in the
    // same block.
    EXPECT_TRUE(std::any_of(carried.begin(), carried.end(), [&](const auto& tx) {
      return types::TxHash(*tx) == types::TxHash(*honest);
    }));
    EXPECT_FALSE(node_->Mempool().Has(types::TxHash(*honest)));
  }
}

TEST_F(NodeTest, RefusedAppendLeavesStateAsBeforeTheBlock) {
  ASSERT_OK(node_->Mempool().Add(FaucetTx(0, 1000)));
  // Taken before the tick, for building the block runs the transfer and pays the reward. Once the
  // append is refused, all of that has to be undone, or the next block would start from a state no
  // stored block has.
  const types::Hash rootBefore = node_->State().StateRoot();
  const BigInt faucetBefore = node_->State().GetBalance(node_->Keys().faucet->Address());

  ASSERT_OK(node_->Store().Close());  // every store write now fails, so AddBlock does
  node_->Tick();

  EXPECT_EQ(node_->Chain().Height(), 0u);
  EXPECT_EQ(node_->State().StateRoot(), rootBefore);
  EXPECT_EQ(node_->State().GetBalance(node_->Keys().faucet->Address()), faucetBefore);
  EXPECT_EQ(node_->State().GetNonce(node_->Keys().faucet->Address()), 0u);
  EXPECT_EQ(node_->Mempool().Len(), 1u);  // offered again on the next tick
}

TEST_F(NodeTest, PoolAddsAndStateReadsFromManyThreadsDuringProduction) {
  constexpr int kSenders = 4;
  // Below the 64 transactions one sender may have pending, so no Add is refused for that limit
  // even if no block is made meanwhile. Together the senders offer 160, more than one block of 100
  // can take.
  constexpr uint64_t kPerSender = 40;
  std::vector<crypto::KeyPair> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(*crypto::GenerateKeyPair());
    // Faucet nonces 0 to 3, all carried by the one tick below. Each sender needs 40 * 21001 =
    // 840'040 for its transfers, far less than the 10^18 it gets.
    auto fund = FaucetTx(i, 0);
    fund->To = senders.back().Address();
    fund->Value = kTavik;
    fund->Signature = crypto::Sign(*node_->Keys().faucet, types::TxHash(*fund));
    ASSERT_OK(node_->Mempool().Add(fund));
  }
  node_->Tick();
  types::Address sink;
  sink.bytes.fill(0x33);

  std::atomic<bool> done{false};
  // Starts at the full count, so the production loop cannot take a thread that has not started yet
  // for one that has finished.
  std::atomic<int> adding{kSenders};
  std::vector<std::thread> threads;
  for (const auto& key : senders) {
    // The key is copied into the thread; everything else is shared by reference and has to outlive
    // the joins below. Leaving the test with a thread still joinable would end the process, so the
    // main thread uses no fatal assertion before then.
    threads.emplace_back([&, key] {
      for (uint64_t nonce = 0; nonce < kPerSender; ++nonce) {
        auto tx = std::make_shared<types::Transaction>();
        tx->From = key.Address();
        tx->To = sink;
        tx->Value = BigInt(1);
        tx->Nonce = nonce;
        tx->GasLimit = 21000;
        tx->GasPrice = 1;
        tx->Signature = crypto::Sign(key, types::TxHash(*tx));
        EXPECT_OK(node_->Mempool().Add(tx));
      }
      --adding;
    });
  }
  // Readers: what they see only ever moves forward.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      BigInt lastSink;
      uint64_t lastNonce = 0;
      while (!done) {
        // A block may land between these two reads, so balance and nonce are not compared with
        // each other, each just with its own last value.
        BigInt got = node_->State().GetBalance(sink);
        uint64_t nonce = node_->State().GetNonce(senders[0].Address());
        EXPECT_GE(got, lastSink);
        EXPECT_GE(nonce, lastNonce);
        lastSink = got;
        lastNonce = nonce;
        (void)node_->State().StateRoot();
        (void)node_->Chain().CurrentBlock();
      }
    });
  }
  // Production meanwhile; then until the pool has drained.
  for (int i = 0; i < 200 && (adding > 0 || node_->Mempool().Len() > 0); ++i) node_->Tick();
  // The readers loop until this is set, so it has to come before the joins.
  done = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(node_->Mempool().Len(), 0u);
  for (const auto& key : senders) EXPECT_EQ(node_->State().GetNonce(key.Address()), kPerSender);
  // 4 senders * 40 transfers of 1 each: 160, with none lost or run twice.
  EXPECT_EQ(node_->State().GetBalance(sink), BigInt(kSenders * kPerSender));
}

// Waits for the start of the next one-second slot, and a little more.
void NextSecond() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // At 12.3 s the next second is 13, so the sleep is 0.75 s and ends at about 13.05. Exactly on a
  // second it waits for the following one. The extra 50 ms keep the wake-up clear of the boundary.
  const auto next = std::chrono::duration_cast<std::chrono::seconds>(now) + std::chrono::seconds(1);
  std::this_thread::sleep_for(next - now + std::chrono::milliseconds(50));
}

// A node that is behind holds its blocks back to let a sync catch up, but a sync that never moves
// must not silence the validator for good.
TEST(NodeSyncTest, AValidatorLeavesAtMostTwoOfItsSlotsInARowToASync) {
  testutil::TempDir dir;
  config::Config cfg = config::DefaultConfig();
  cfg.DataDir = dir.str();
  auto key = crypto::GenerateKeyPair();
  ASSERT_OK(key);
  // A network whose one validator is this node, in one-second slots.
  blockchain::Genesis gen = ChainGenesis(cfg);
  gen.Config.BlockTime = 1;
  gen.Config.BlockReward = "0";
  gen.Config.MinStake = "1";
  // Ten seconds back, so slots after the genesis are already due when the node starts.
  gen.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() -
                  10;
  gen.Alloc[key->Address().Hex()] = {"1000", "1000"};
  auto store = storage::NewKVStore(dir.str() + "/chaindb");
  ASSERT_OK(store);
  auto made =
      Node::New(NetworkConfig(cfg, gen), std::move(*store), NodeKeys{*key, std::nullopt}, gen);
  ASSERT_OK(made);
  Node& node = **made;
  ASSERT_TRUE(node.IsValidator());

  // A verified block far above the head, on a parent the node lacks: a sync toward it begins.
  NextSecond();
  types::BlockHeader h;
  h.Version = 1;
  // The head is at 0, and the parent hash set below belongs to no block the node has, so the block
  // cannot be attached and its ancestors are needed.
  h.Height = 50;
  h.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  h.PrevBlockHash.bytes.fill(0x5C);
  h.ValidatorAddr = key->Address();
  types::Block ahead = types::NewBlock(h, {});
  consensus::SignBlockHeader(*ahead.Header, *key);
  ASSERT_EQ(node.Importer().Offer(ahead, 1).verdict,
            blockchain::Importer::Offered::Verdict::kNeedsAncestors);
  ASSERT_TRUE(node.Importer().Syncing());

  ::testing::internal::CaptureStderr();
  std::vector<uint64_t> heights;
  for (int slot = 0; slot < 4; ++slot) {
    // One tick per slot: two ticks within the same second would not count as two slots.
    NextSecond();
    node.Tick();
    heights.push_back(node.Chain().Height());
  }
  // Ends the capture begun before the loop; the text is also printed when a check below fails.
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Two slots held back, then blocks again while the sync toward #50 still has not moved.
  EXPECT_EQ(heights, (std::vector<uint64_t>{0, 0, 1, 2})) << out;
  // Matches the node's log wording, with 50 being the height offered above. A change to that
  // message has to be made here too.
  EXPECT_NE(out.find("left to the sync: importing blocks up to #50"), std::string::npos) << out;
}

TEST(NodeGenesisTest, FundsValidatorAndFaucet) {
  // Two different addresses: equal ones would share one entry in Alloc.
  types::Address v, f;
  v.bytes.fill(1);
  f.bytes.fill(2);
  auto gen = NodeGenesis(config::DefaultConfig(), v, f);
  ASSERT_EQ(gen.Alloc.size(), 2u);
  // 500000 * 10^18, the balance the first NodeTest case starts from; the faucet gets 100000 *
  // 10^18.
  EXPECT_EQ(gen.Alloc.at(v.Hex()).Balance, "500000000000000000000000");
  EXPECT_EQ(gen.Alloc.at(f.Hex()).Balance, "100000000000000000000000");
  EXPECT_EQ(gen.Config.ChainID, 1u);
  EXPECT_EQ(gen.Config.EpochLength, 100u);
  EXPECT_EQ(gen.Config.BlockTime, 0);
}

// Signed transfers of 1 wei from key, nonces from..to-1.
std::vector<std::shared_ptr<types::Transaction>> Transfers(const crypto::KeyPair& key, uint64_t from,
                                                           uint64_t to) {
  // The range is half open, so equal bounds give an empty list. Each transfer costs its sender
  // 21001: 1 of value and 21000 of gas.
  std::vector<std::shared_ptr<types::Transaction>> out;
  for (uint64_t nonce = from; nonce < to; ++nonce) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From = key.Address();
    tx->To.bytes.fill(0x33);
    tx->Value = BigInt(1);
    tx->Nonce = nonce;
    tx->GasLimit = 21000;
    tx->GasPrice = 1;
    tx->Signature = crypto::Sign(key, types::TxHash(*tx));
    out.push_back(tx);
  }
  return out;
}

// A null genesis stands for the node's own chain, with a fixed count of 100 transactions. With a
// genesis the count limit is 0 and gas, bytes and time bound the block.
TEST(ChainCapacityTest, OwnChainKeepsItsCountAndNetworksFollowTheirGenesis) {
  const config::Config cfg = config::DefaultConfig();
  auto network = [&](int64_t period, uint64_t gas, uint64_t bytes) {
    blockchain::Genesis gen = ChainGenesis(cfg);
    gen.Config.BlockTime = period;
    gen.Config.BlockGasLimit = gas;
    gen.Config.BlockSizeLimit = bytes;
    return gen;
  };
  using std::chrono::milliseconds;
  const blockchain::Genesis small = network(5, 2'100'000, 1 << 20);
  const blockchain::Genesis big = network(1, 500'000'000, 6 << 20);
  const blockchain::Genesis unset = network(2, 10'000'000, 0);  // a genesis file without the field
  // How the large network's numbers come about: 500'000'000 / 21000 gives 23'809 transfers per
  // block. Four blocks of them make the pool size of 95'236, and 1000 more than one block makes
  // the 24'809 candidates. Execution time is a quarter of the period, here 250 ms of 1 s. The
  // small network has 100 transfers per block, so four blocks would be 400 and the pool stays at
  // 10'000.
  const struct {
    const char* name;
    const blockchain::Genesis* gen;
    size_t maxTxs;
    uint64_t maxGas;
    size_t maxBytes;
    milliseconds execTime;
    int64_t poolSize;
    size_t poolBytes;
    uint64_t txGas;
    size_t candidates;
  } cases[] = {
      {"own chain", nullptr, 100, 10'000'000, 2 << 20, milliseconds(0), 10'000, 64 << 20, 10'000'000, 1000},
      // Pools never hold less than the own chain's.
      {"small network", &small, 0, 2'100'000, 1 << 20, milliseconds(1250), 10'000, 64 << 20, 2'100'000, 1100},
      {"large network", &big, 0, 500'000'000, 6 << 20, milliseconds(250), 95'236,
       4 * (6 << 20) + 95'236 * kPoolBytesPerTx, kMaxNetworkTxGas, 24'809},
      {"network without a byte limit", &unset, 0, 10'000'000, blockchain::kDefaultBlockSizeLimit,
       milliseconds(500), 10'000, 64 << 20, 10'000'000, 1476},
  };
  // Gas past what the bytes can hold does not make the pool unbounded.
  const blockchain::Genesis endless = network(1, UINT64_MAX, 1 << 20);
  // Gas alone would allow about 8.8 * 10^14 transfers per block. The 1 MiB byte limit has to bound
  // the pool and the candidates instead.
  const Capacity bounded = ChainCapacity(cfg, &endless);
  EXPECT_LT(bounded.Pool.MaxSize, 100'000);
  EXPECT_LT(bounded.Pool.MaxBytes, size_t{1} << 30);
  EXPECT_LT(bounded.Candidates, 100'000u);
  EXPECT_EQ(bounded.Pool.MaxTxGas, kMaxNetworkTxGas);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Capacity cap = ChainCapacity(cfg, c.gen);
    EXPECT_EQ(cap.Block.MaxTxs, c.maxTxs);
    EXPECT_EQ(cap.Block.MaxGas, c.maxGas);
    EXPECT_EQ(cap.Block.MaxBytes, c.maxBytes);
    EXPECT_EQ(cap.Block.MaxExecTime, c.execTime);
    EXPECT_EQ(cap.Pool.MaxSize, c.poolSize);
    EXPECT_EQ(cap.Pool.MaxBytes, c.poolBytes);
    EXPECT_EQ(cap.Pool.MaxTxGas, c.txGas);
    // These two do not depend on the network: the price comes from the configuration, the share
    // per sender from the pool's default policy.
    EXPECT_EQ(cap.Pool.MinGasPrice, cfg.MinGasPrice);
    EXPECT_EQ(cap.Pool.MaxPerSender, mempool::Policy{}.MaxPerSender);
    EXPECT_EQ(cap.Candidates, c.candidates);
    // The own chain has no genesis here and takes its pool size from fixed numbers, so this
    // relation is checked for networks alone.
    if (c.gen != nullptr) {
      // At least kPoolBlocks blocks' worth of transfers by count and by bytes.
      EXPECT_GE(static_cast<uint64_t>(cap.Pool.MaxSize), kPoolBlocks * (c.maxGas / 21000));
      EXPECT_GE(cap.Pool.MaxBytes, kPoolBlocks * c.maxBytes);
    }
  }
}

TEST(ChainCapacityTest, TestnetDefaultsHoldTwentyThousandTransfers) {
  // The widest transfer: every address and signature byte takes two, every number its most.
  types::Transaction tx;
  tx.From.bytes.fill(0xff);
  tx.To.bytes.fill(0xff);
  tx.Value = BigInt::Pow(10, 30);
  tx.Nonce = UINT64_MAX;
  tx.GasLimit = 21000;
  tx.GasPrice = UINT64_MAX;
  tx.Signature.fill(0xff);
  // Bytes and gas are checked separately because the tighter of the two decides how many transfers
  // fit. Using the widest transfer makes the byte count a lower bound.
  EXPECT_GE(kTestnetBlockSize / types::TxSizeInBlock(tx), 20'000u);
  EXPECT_GE(kTestnetBlockGas / blockchain::kMinTxCapacityGas, 20'000u);
  EXPECT_LE(kTestnetBlockSize, blockchain::kMaxBlockSizeLimit);
}

TEST_F(NodeTest, OwnChainBlocksHoldAHundredTransactions) {
  // Two senders fill the pool past a block: 64 each, the most one sender may have pending.
  for (const auto& tx : Transfers(*node_->Keys().faucet, 0, 64)) ASSERT_OK(node_->Mempool().Add(tx));
  // The validator's genesis balance makes it a ready second sender.
  for (const auto& tx : Transfers(node_->Keys().validator, 0, 64)) ASSERT_OK(node_->Mempool().Add(tx));
  node_->Tick();
  EXPECT_EQ(node_->Chain().CurrentBlock().Transactions.size(), kMaxBlockTxs);
  // 128 offered, 100 carried, 28 left waiting for the next block.
  EXPECT_EQ(node_->Mempool().Len(), 128 - kMaxBlockTxs);
}

TEST(NetworkNodeTest, BlocksHoldWhatTheGenesisAllowsPastAHundred) {
  testutil::TempDir dir;
  config::Config cfg = config::DefaultConfig();
  cfg.DataDir = dir.str();
  auto key = crypto::GenerateKeyPair();
  auto a = crypto::GenerateKeyPair();
  auto b = crypto::GenerateKeyPair();
  ASSERT_OK(key);
  ASSERT_OK(a);
  ASSERT_OK(b);
  blockchain::Genesis gen = ChainGenesis(cfg);
  gen.Config.BlockTime = 1;
  // 2'310'000 gas. The pool will be offered 128 transfers, so gas is what ends the block, beyond
  // the 100 of the node's own chain.
  gen.Config.BlockGasLimit = 110 * 21000;  // room for 110 transfers
  gen.Config.BlockSizeLimit = 1 << 20;
  gen.Config.BlockReward = "0";
  gen.Config.MinStake = "1";
  gen.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() -
                  10;
  gen.Alloc[key->Address().Hex()] = {"1000", "1000"};
  // Enough for 64 transfers, which cost 64 * 21001 = 1'344'064.
  gen.Alloc[a->Address().Hex()] = {"1000000000", ""};
  gen.Alloc[b->Address().Hex()] = {"1000000000", ""};
  auto store = storage::NewKVStore(dir.str() + "/chaindb");
  ASSERT_OK(store);
  auto made = Node::New(NetworkConfig(cfg, gen), std::move(*store), NodeKeys{*key, std::nullopt}, gen);
  ASSERT_OK(made);
  Node& node = **made;
  for (const auto& tx : Transfers(*a, 0, 64)) ASSERT_OK(node.Mempool().Add(tx));
  for (const auto& tx : Transfers(*b, 0, 64)) ASSERT_OK(node.Mempool().Add(tx));
  // Starts the tick early in a new slot, leaving it most of that second to build the block.
  NextSecond();
  node.Tick();
  ASSERT_EQ(node.Chain().Height(), 1u);
  EXPECT_EQ(node.Chain().CurrentBlock().Transactions.size(), 110u);  // the gas limit's, not 100
  EXPECT_EQ(node.Mempool().Len(), 18u);
}

// Whole seconds lose the fraction, part seconds keep it, less than a second is given in
// milliseconds, and zero is written in seconds.
TEST(DurationTextTest, ShortForms) {
  using std::chrono::milliseconds;
  EXPECT_EQ(DurationText(milliseconds(5000)), "5s");
  EXPECT_EQ(DurationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(DurationText(milliseconds(250)), "250ms");
  EXPECT_EQ(DurationText(milliseconds(0)), "0s");
}

}  // namespace
}  // namespace orvane::node
