/*
 * Tests how a block is filled from candidate transactions. BuildBlock runs the candidates on a
 * state and sorts them three ways: carried in the block with a receipt, reported as unrunnable, or
 * silently left to wait for a later block. The tests compare that split with what is expected,
 * then check the changed balances, nonces and state root. One test replays the built block on a
 * second, equal state, because a block is only of use if other nodes reach the same result. The
 * rest cover the block's limits on count, gas, bytes and time.
 */
#include "core/blockchain/builder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/blockchain/executor.hpp"
#include "core/blockchain/executor_fixture.hpp"
#include "core/state/state_db.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

using namespace fixture;
using types::Address;
using types::Transaction;
using TxRef = std::shared_ptr<Transaction>;

const Address kBroke = Addr(0xbb);  // holds nothing
const BigInt kReward(500);

// Makes a transfer of nothing to Bob at gas price 1. The edit runs last, so it can override any of
// these defaults.
TxRef Tx(const Address& from, uint64_t nonce, std::function<void(Transaction&)> edit = nullptr) {
  auto tx = std::make_shared<Transaction>();
  tx->From = from;
  tx->To = kBob;
  tx->Value = BigInt(0);
  tx->Nonce = nonce;
  tx->GasLimit = 21000;
  tx->GasPrice = 1;
  if (edit) edit(*tx);
  return tx;
}

// Alice holds 10^6 wei; Bob sends the honest transfer every case ends with.
void Fund(state::StateDB& sdb) {
  // A failed ASSERT here returns from Fund only; the calling test goes on, though it is marked as
  // failed.
  ASSERT_OK(sdb.AddBalance(kAlice, BigInt(1'000'000)));
  ASSERT_OK(sdb.AddBalance(kBob, BigInt(1'000'000)));
}

// Every shape that used to stop the chain, each followed by an honest transfer: the block
// leaves out exactly the transactions it cannot carry, and a replica that executes the
// block from the same state reaches the same root.
TEST(BuildBlockTest, LeavesOutWhatWouldFailTheBlock) {
  const TxRef honest = Tx(kBob, 0, [](Transaction& tx) {
    tx.To = kAlice;
    tx.Value = BigInt(5);
  });
  struct Case {
    // A transaction whose index is in neither list is expected to wait: it is absent from the
    // block but not reported as unrunnable either.
    const char* name;
    std::vector<TxRef> shape;
    std::vector<size_t> kept;        // indexes into shape
    std::vector<size_t> unrunnable;  // indexes into shape
    std::function<void(state::StateDB&)> setup = nullptr;
    BlockLimits limits = {};
  };
  // Gas must be covered by the balance, or the transaction is unrunnable: 21000 gas at price
  // 1'000'000 is far above Alice's 10^6 wei. A value above the balance is different, since the
  // transaction is carried, pays for its gas and uses up its nonce, so the next one can run.
  // Candidates that follow an unrunnable nonce, or that exceed a limit of the block, only wait. Of
  // two with one nonce, the first runs and makes the other's nonce spent.
  const std::vector<Case> cases = {
      {"unfunded pair", {Tx(kBroke, 0), Tx(kBroke, 1)}, {}, {0}},
      {"unfunded at gas price zero runs", {Tx(kBroke, 0, [](Transaction& t) { t.GasPrice = 0; })}, {0}, {}},
      {"value above the balance pays gas and fails",
       {Tx(kAlice, 0, [](Transaction& t) { t.Value = BigInt(2'000'000); }), Tx(kAlice, 1)}, {0, 1}, {}},
      {"gas limit below a transfer's", {Tx(kAlice, 0, [](Transaction& t) { t.GasLimit = 20000; })}, {0}, {}},
      {"nonce gap waits", {Tx(kAlice, 1), Tx(kAlice, 2)}, {}, {}},
      {"spent nonce", {Tx(kAlice, 0)}, {}, {0},
       [](state::StateDB& sdb) { ASSERT_OK(sdb.IncrementNonce(kAlice)); }},
      {"two with one nonce", {Tx(kAlice, 0, [](Transaction& t) { t.GasPrice = 2; }), Tx(kAlice, 0)}, {0}, {1}},
      {"missing value", {Tx(kAlice, 0, [](Transaction& t) { t.Value.reset(); }), Tx(kAlice, 1)}, {}, {0}},
      {"negative value", {Tx(kAlice, 0, [](Transaction& t) { t.Value = BigInt(-1); })}, {}, {0}},
      {"gas past the balance", {Tx(kAlice, 0, [](Transaction& t) { t.GasPrice = 1'000'000; })}, {}, {0}},
      {"failing contract creation",
       {Tx(kAlice, 0, [](Transaction& t) {
          // In these tests the zero address as recipient stands for a contract creation.
          t.To = Address{};
          t.Data = {0xfe};  // an invalid opcode
          t.GasLimit = 100000;
        })},
       {0}, {}},
      {"call to an address without code",
       {Tx(kAlice, 0, [](Transaction& t) { t.Data = {1}; })}, {0}, {}},
      {"gas past the block's waits",
       {Tx(kAlice, 0, [](Transaction& t) { t.GasLimit = 50001; }), Tx(kAlice, 1)}, {}, {},
       nullptr, {.MaxGas = 50000}},
      {"bytes past the block's wait",
       {Tx(kAlice, 0, [](Transaction& t) { t.Data.assign(3000, 0); t.To = kAlice; })}, {}, {},
       nullptr, {.MaxBytes = 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both states must start out equal, setup included, or the roots compared below would differ
    // for reasons unrelated to the block.
    state::StateDB sdb, replica;
    Fund(sdb);
    Fund(replica);
    if (c.setup) {
      c.setup(sdb);
      c.setup(replica);
    }
    Executor executor(sdb, kBaseGas);
    std::vector<TxRef> candidates = c.shape;
    // The honest transfer comes last, so a builder that gave up at the shape before it would leave
    // it out.
    candidates.push_back(honest);
    auto built = BuildBlock(executor, sdb, candidates, kValidator, kReward, c.limits);
    ASSERT_OK(built);

    std::vector<TxRef> want;
    for (size_t i : c.kept) want.push_back(c.shape[i]);
    want.push_back(honest);
    // Compares shared pointers, so the block must hold the very same transaction objects in the
    // expected order.
    EXPECT_EQ(built->Txs, want);
    ASSERT_EQ(built->Receipts.size(), want.size());
    EXPECT_TRUE(built->Receipts.back().Success) << built->Receipts.back().Error;
    // Collected into sets because the order of the unrunnable hashes is not part of the check.
    std::set<types::Hash> unrunnable(built->Unrunnable.begin(), built->Unrunnable.end());
    std::set<types::Hash> wantUnrunnable;
    for (size_t i : c.unrunnable) wantUnrunnable.insert(types::TxHash(*c.shape[i]));
    EXPECT_EQ(unrunnable, wantUnrunnable);

    types::Block block = types::NewBlock(types::BlockHeader{}, built->Txs);
    // The validator must be the one given to BuildBlock. It receives the reward, so another
    // address would change the state root.
    block.Header->ValidatorAddr = kValidator;
    Executor again(replica, kBaseGas);
    auto receipts = again.ExecuteBlock(block, kReward);
    ASSERT_OK(receipts);
    EXPECT_EQ(replica.StateRoot(), sdb.StateRoot());
    ASSERT_EQ(receipts->size(), built->Receipts.size());
    for (size_t i = 0; i < receipts->size(); ++i) {
      EXPECT_EQ((*receipts)[i].Success, built->Receipts[i].Success);
      EXPECT_EQ((*receipts)[i].GasUsed, built->Receipts[i].GasUsed);
    }
  }
}

// A contract transaction may ask for less gas than a transfer; the block still counts it as one.
TEST(BuildBlockTest, EveryTransactionCountsAtLeastATransfersGas) {
  // 42000 is room for two transfers of 21000. Counted by their own gas limit of 1, the three
  // creations would all fit; counted as transfers, the third has to wait and is not unrunnable.
  state::StateDB sdb;
  Fund(sdb);
  Executor executor(sdb, kBaseGas);
  std::vector<TxRef> creations;
  for (uint64_t n = 0; n < 3; ++n) {
    creations.push_back(Tx(kAlice, n, [](Transaction& t) {
      t.To = Address{};
      t.GasLimit = 1;
    }));
  }
  auto built = BuildBlock(executor, sdb, creations, kValidator, kReward, {.MaxGas = 42000});
  ASSERT_OK(built);
  EXPECT_EQ(built->Txs, (std::vector<TxRef>{creations[0], creations[1]}));
  EXPECT_TRUE(built->Unrunnable.empty());
}

TEST(BuildBlockTest, FailedTransactionsKeepTheirReceipt) {
  state::StateDB sdb;
  Fund(sdb);
  Executor executor(sdb, kBaseGas);
  // The value is twice what Alice holds, while the gas alone is affordable.
  auto tooMuch = Tx(kAlice, 0, [](Transaction& t) { t.Value = BigInt(2'000'000); });
  auto built = BuildBlock(executor, sdb, {tooMuch}, kValidator, kReward, {});
  ASSERT_OK(built);
  ASSERT_EQ(built->Receipts.size(), 1u);
  EXPECT_FALSE(built->Receipts[0].Success);
  EXPECT_EQ(built->Receipts[0].Error, "insufficient balance for gas + value");
  // Failure still uses up the nonce and costs 21000 wei, gas at price 1, but the value stays with
  // Alice. The validator ends with just the reward, so the gas fee is not credited to it.
  EXPECT_EQ(sdb.GetNonce(kAlice), 1u);
  EXPECT_EQ(sdb.GetBalance(kAlice), BigInt(1'000'000 - 21000));
  EXPECT_EQ(sdb.GetBalance(kValidator), kReward);
}

TEST(BuildBlockTest, BlockBytesBoundTheLargestEncoding) {
  // Every byte at 0x80 or above takes two bytes, and every number its widest form.
  auto tx = std::make_shared<Transaction>();
  tx->From.bytes.fill(0xff);
  tx->To.bytes.fill(0xff);
  // The largest 256-bit number, made negative.
  tx->Value = BigInt(0) - (BigInt::Pow(2, 256) - BigInt(1));
  tx->Nonce = tx->GasLimit = tx->GasPrice = UINT64_MAX;
  tx->Signature.fill(0xff);
  types::BlockHeader header;
  header.Height = UINT64_MAX;
  header.Timestamp = INT64_MIN;
  header.Signature.fill(0xff);
  for (size_t data : {0, 1, 1000, 100000}) {
    tx->Data.assign(data, 0xff);
    // The size counted inside a block must stay below that of the transaction encoded on its own.
    EXPECT_LT(types::TxSizeInBlock(*tx), types::Encode(*tx)->size()) << data;
    const std::vector<TxRef> txs(20, tx);
    auto block = types::Encode(types::NewBlock(header, txs));
    ASSERT_OK(block);
    // The sum of the counted sizes plus the reserve must cover the whole encoded block, header
    // included. If the sizes were too small, a block within its byte limit could come out larger
    // than planned.
    EXPECT_LE(block->size(), 20 * types::TxSizeInBlock(*tx) + kBlockEncodingReserve) << data;
  }
}

// Each limit alone stops the block: ten transfers of one sender, in nonce order.
TEST(BuildBlockTest, FillsUpToEachLimit) {
  auto transfers = [](uint64_t gasLimit) {
    std::vector<TxRef> txs;
    for (uint64_t n = 0; n < 10; ++n) txs.push_back(Tx(kAlice, n, [&](Transaction& t) { t.GasLimit = gasLimit; }));
    return txs;
  };
  // The first three transfers' bytes, less one: the third does not fit.
  size_t three = 0;
  // Only nonces 0 to 2 are added up. The sizes are taken at gas limit 21000, the one the bytes
  // case uses, so both sides measure the same transactions.
  for (const auto& tx : transfers(21000)) three += types::TxSizeInBlock(*tx) * (tx->Nonce < 3 ? 1 : 0);
  const struct {
    const char* name;
    BlockLimits limits;
    uint64_t gasLimit;
    size_t kept;
  } cases[] = {
      {"count", {.MaxTxs = 3}, 21000, 3},
      {"no count cap", {.MaxTxs = 0}, 21000, 10},
      {"gas", {.MaxTxs = 0, .MaxGas = 5 * 21000 + 20999}, 21000, 5},
      {"each counts at least a transfer's gas", {.MaxTxs = 0, .MaxGas = 4 * 21000}, 1, 4},
      {"bytes", {.MaxTxs = 0, .MaxBytes = three - 1}, 21000, 2},
      {"time spent after the first", {.MaxTxs = 0, .MaxExecTime = std::chrono::nanoseconds(1)}, 21000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::StateDB sdb;
    Fund(sdb);
    Executor executor(sdb, kBaseGas);
    auto built = BuildBlock(executor, sdb, transfers(c.gasLimit), kValidator, kReward, c.limits);
    ASSERT_OK(built);
    EXPECT_EQ(built->Txs.size(), c.kept);
    // Alice's nonce must equal the number kept, which shows that transactions left out did not
    // touch the state.
    EXPECT_EQ(sdb.GetNonce(kAlice), c.kept);
  }
}

}  // namespace
}  // namespace orvane::blockchain
