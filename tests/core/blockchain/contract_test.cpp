// Contract creations and calls run through the executor on the real interpreter: what the
// receipts carry, what is stored, what the sender pays, and the fixed context every run sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/blockchain/executor.hpp"
#include "core/state/state_db.hpp"
#include "testutil/bytecode.hpp"
#include "core/blockchain/executor_fixture.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

using testutil::Bytecode;
using testutil::Op;
using testutil::Push;
using testutil::PushBytes;
using testutil::Raw;
using types::Address;
using types::Bytes;
using types::Receipt;
using types::Transaction;

using namespace fixture;
const BigInt kFunds = BigInt::Pow(BigInt(10), 15);

// The 32-byte big-endian form of a non-negative number.
Bytes Word32(const BigInt& v) {
  Bytes out(32);
  v.FillMagnitudeBytes(out);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

types::Hash Topic(const BigInt& v) { return types::BytesToHash(Word32(v)); }

Bytecode Return(uint64_t offset, uint64_t size) { return Push(size) + Push(offset) + Op::RETURN; }

// Creation code that runs `prelude` and then returns `runtime` as the code to store, copied
// into memory 32 bytes at a time. Costs the prelude plus 12 per 32-byte chunk plus 6.
Bytecode InitCode(const Bytes& runtime, const Bytecode& prelude = {}) {
  Bytecode code = prelude;
  for (size_t at = 0; at < runtime.size(); at += 32) {
    Bytes chunk(32, 0);
    std::copy(runtime.begin() + at, runtime.begin() + std::min(at + 32, runtime.size()),
              chunk.begin());
    code += PushBytes(chunk) + Push(at) + Op::MSTORE;
  }
  return code + Return(0, runtime.size());
}

Transaction Create(const Bytes& code, BigInt value, uint64_t nonce, uint64_t gasLimit,
                   uint64_t gasPrice) {
  Transaction tx;
  tx.From = kAlice;
  tx.Value = std::move(value);
  tx.Nonce = nonce;
  tx.GasLimit = gasLimit;
  tx.GasPrice = gasPrice;
  tx.Data = code;
  return tx;
}

// A call carries data only to be told apart from a plain transfer; the code never sees it.
Transaction Call(const Address& to, BigInt value, uint64_t nonce, uint64_t gasLimit,
                 uint64_t gasPrice) {
  Transaction tx = Create({0xca, 0x11}, std::move(value), nonce, gasLimit, gasPrice);
  tx.To = to;
  return tx;
}

// Stores 7 in slot 1 and returns the slot's value before and after: 0 and 7 when every run
// starts on empty storage. 5436 gas.
const Bytes kSlotRuntime = Push(1) + Op::SLOAD + Push(0) + Op::MSTORE     // 212
                           + Push(7) + Push(1) + Op::SSTORE               // 5006
                           + Push(1) + Op::SLOAD + Push(32) + Op::MSTORE  // 212
                           + Return(0, 64);                               // 6

// Logs 0xAA as a topic, then reverts. 765 gas.
const Bytes kRevertRuntime =
    Push(0xaa) + Push(0) + Push(0) + Op::LOG1 + Push(0) + Push(0) + Op::REVERT;

class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(sdb_.AddBalance(kAlice, kFunds)); }

  Receipt Run(const Transaction& tx) {
    auto r = executor_.ExecuteTx(tx);
    EXPECT_OK(r);
    return r ? *r : Receipt{};
  }

  // Stores runtime with Alice's next nonce and returns the contract's address.
  Address Deploy(const Bytes& runtime, BigInt value = BigInt(0)) {
    uint64_t nonce = sdb_.GetNonce(kAlice);
    Receipt r = Run(Create(InitCode(runtime), std::move(value), nonce, 1000000, 1));
    EXPECT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(sdb_.GetCode(r.ContractAddress), runtime);
    return r.ContractAddress;
  }

  state::StateDB sdb_;
  Executor executor_{sdb_, kBaseGas};
};

TEST_F(ContractTest, CreationOutcomes) {
  const Bytes runtime = Push(42) + Push(0) + Op::MSTORE + Return(0, 32);
  const Address created = contractAddress(kAlice, 0);
  struct Case {
    std::string name;
    Bytes code;
    int64_t value;
    bool success;
    std::string error;
    uint64_t gas;
    Bytes storedCode;
    size_t logs;
  } cases[] = {
      {"returns code", InitCode(runtime), 0, true, "", 18, runtime, 0},
      {"returns code and takes value", InitCode(runtime), 250, true, "", 18, runtime, 0},
      {"logs while creating", InitCode(runtime, Push(0) + Push(0) + Op::LOG0), 0, true, "",
       18 + 381, runtime, 1},
      {"returns nothing", Push(0) + Op::POP, 250, true, "", 5, {}, 0},
      {"unknown opcode", Raw({0xfe}), 250, false, "unknown opcode: 0xfe at pc=0", 3, {}, 0},
      {"reverts with data",
       Push(1) + Push(0) + Op::MSTORE + Push(32) + Push(0) + Op::REVERT,
       250,
       false,
       "execution reverted",
       18,
       {},
       0},
      // Returning untouched memory stores zero bytes: 3 gas a word of expansion plus 6.
      {"largest code", Return(0, kMaxCodeSize), 0, true, "", 6 + kMaxCodeSize / 32 * 3,
       Bytes(kMaxCodeSize, 0), 0},
      {"code too large",
       Return(0, kMaxCodeSize + 1),
       250,
       false,
       "contract code too large: 24577 bytes, limit 24576",
       6 + (kMaxCodeSize / 32 + 1) * 3,
       {},
       0},
      // 2500 rounds of JUMPDEST, PUSH1, JUMP use all 30000; the next JUMPDEST cannot be paid.
      {"runs out of gas",
       Raw({0x5b, 0x60, 0x00, 0x56}),
       250,
       false,
       "out of gas at pc=0 op=JUMPDEST: out of gas: need 1, have 0",
       30000,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::StateDB sdb;
    Executor executor(sdb, kBaseGas);
    ASSERT_OK(sdb.AddBalance(kAlice, kFunds));
    auto r = executor.ExecuteTx(Create(c.code, BigInt(c.value), 0, 30000, 3));
    ASSERT_OK(r);
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->Error, c.error);
    EXPECT_EQ(r->GasUsed, c.gas);
    EXPECT_EQ(r->ContractAddress, created);  // set whatever the outcome
    EXPECT_TRUE(r->ReturnData.empty());      // a creation's return data is its code
    ASSERT_EQ(r->Logs.size(), c.logs);
    for (const auto& log : r->Logs) EXPECT_EQ(log.Address, created);

    EXPECT_EQ(sdb.GetCode(created), c.storedCode);
    auto account = sdb.GetAccount(created);
    EXPECT_EQ(account && account->IsContract(), !c.storedCode.empty());
    const int64_t moved = c.success ? c.value : 0;
    EXPECT_EQ(sdb.GetBalance(created), BigInt(moved));
    EXPECT_EQ(sdb.GetBalance(kAlice), kFunds - BigInt(c.gas * 3) - BigInt(moved));
    EXPECT_EQ(sdb.GetNonce(kAlice), 1u);
  }
}

TEST_F(ContractTest, CallReturnsDataEmitsLogsAndSeesStateBeforeTheValueArrives) {
  const Address self = contractAddress(kAlice, 0);
  // Returns CALLVALUE, TIMESTAMP, NUMBER, GASLIMIT, the caller's balance and its own, then
  // logs the value under the caller as topic. 871 gas.
  const Bytes runtime = Op::CALLVALUE + Push(0x00) + Op::MSTORE                            // 11
                        + Op::TIMESTAMP + Push(0x20) + Op::MSTORE                          // 11
                        + Op::NUMBER + Push(0x40) + Op::MSTORE                             // 11
                        + Op::GASLIMIT + Push(0x60) + Op::MSTORE                           // 11
                        + Op::CALLER + Op::BALANCE + Push(0x80) + Op::MSTORE               // 31
                        + PushBytes(self.Bytes()) + Op::BALANCE + Push(0xa0) + Op::MSTORE  // 32
                        + Op::CALLER + Push(32) + Push(0) + Op::LOG1                       // 758
                        + Return(0, 0xc0);                                                 // 6
  ASSERT_EQ(Deploy(runtime, BigInt(70)), self);

  const BigInt before = sdb_.GetBalance(kAlice);
  Receipt r = Run(Call(self, BigInt(500), 1, 100000, 2));
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.GasUsed, 871u);
  EXPECT_EQ(r.ContractAddress, Address{});
  EXPECT_EQ(r.ReturnData, Concat({Word32(500), Word32(0), Word32(0), Word32(100000),
                                  Word32(before - BigInt(100000 * 2)),  // gas taken, value not
                                  Word32(70)}));
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Address, self);
  EXPECT_EQ(r.Logs[0].Topics,
            std::vector<types::Hash>{types::BytesToHash(Concat({Bytes(12, 0), kAlice.Bytes()}))});
  EXPECT_EQ(r.Logs[0].Data, Word32(500));

  EXPECT_EQ(sdb_.GetBalance(kAlice), before - BigInt(871 * 2) - BigInt(500));
  EXPECT_EQ(sdb_.GetBalance(self), BigInt(570));
  EXPECT_EQ(sdb_.GetNonce(kAlice), 2u);
  EXPECT_EQ(sdb_.GetCode(self), runtime);
}

TEST_F(ContractTest, FailedCallsPayOnlyTheGasTheInterpreterReports) {
  // Logs, then loops until the gas runs out: with 1001 gas the last JUMPDEST leaves 1 and
  // the PUSH1 at pc 8 cannot be paid; the failed charge is not counted.
  const Bytes loop = Push(0xaa) + Push(0) + Push(0) + Op::LOG1 + Op::JUMPDEST + Push(7) + Op::JUMP;
  const Address reverter = Deploy(kRevertRuntime);
  const Address looper = Deploy(loop);
  struct Case {
    std::string name;
    Address to;
    uint64_t gasLimit;
    std::string error;
    uint64_t gas;
    size_t logs;
  } cases[] = {
      {"revert keeps its logs", reverter, 50000, "execution reverted", 765, 1},
      {"out of gas drops the logs", looper, 1001,
       "out of gas at pc=8 op=PUSH1: out of gas: need 3, have 1", 1000, 0},
      {"out of gas on the last unit", looper, 1003,
       "out of gas at pc=10 op=JUMP: out of gas: need 8, have 0", 1003, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BigInt before = sdb_.GetBalance(kAlice);
    const uint64_t nonce = sdb_.GetNonce(kAlice);
    Receipt r = Run(Call(c.to, BigInt(500), nonce, c.gasLimit, 3));
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.GasUsed, c.gas);
    EXPECT_TRUE(r.ReturnData.empty());
    ASSERT_EQ(r.Logs.size(), c.logs);
    if (c.logs == 1) {
      EXPECT_EQ(r.Logs[0].Address, c.to);
      EXPECT_EQ(r.Logs[0].Topics, std::vector<types::Hash>{Topic(0xaa)});
      EXPECT_TRUE(r.Logs[0].Data.empty());
    }
    // The value stays with the sender; the unused gas comes back.
    EXPECT_EQ(sdb_.GetBalance(kAlice), before - BigInt(c.gas * 3));
    EXPECT_EQ(sdb_.GetBalance(c.to), BigInt(0));
    EXPECT_EQ(sdb_.GetNonce(kAlice), nonce + 1);
  }
}

TEST_F(ContractTest, StorageLivesForOneRunOnly) {
  // The creation writes slot 1 as well; neither its write nor a call's reaches the next run.
  const Bytecode prelude = Push(9) + Push(1) + Op::SSTORE;
  Receipt created = Run(Create(InitCode(kSlotRuntime, prelude), BigInt(0), 0, 1000000, 1));
  ASSERT_TRUE(created.Success) << created.Error;
  for (uint64_t nonce = 1; nonce <= 3; ++nonce) {
    Receipt r = Run(Call(created.ContractAddress, BigInt(0), nonce, 100000, 1));
    EXPECT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.GasUsed, 5436u);
    EXPECT_EQ(r.ReturnData, Concat({Word32(0), Word32(7)})) << "call " << nonce;
  }
}

TEST_F(ContractTest, RunsAreCappedButSeeTheTransactionsGasLimit) {
  // GAS shows the capped meter, GASLIMIT the transaction's own limit. Gas is free here.
  const Bytes probe =
      Op::GAS + Push(0) + Op::MSTORE + Op::GASLIMIT + Push(32) + Op::MSTORE + Return(0, 64);
  const Address at = Deploy(probe);
  const uint64_t huge = uint64_t{1} << 40;
  Receipt r = Run(Call(at, BigInt(0), 1, huge, 0));
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.GasUsed, 28u);
  EXPECT_EQ(r.ReturnData, Concat({Word32(kMaxContractGas - 2), Word32(huge)}));

  // An endless loop ends at the cap (JUMPDEST, PUSH1, JUMP: 12 gas a round, so the last JUMP
  // finds nothing left) and the sender gets back everything above it.
  const Address loop = Deploy(Op::JUMPDEST + Push(0) + Op::JUMP);
  const BigInt before = sdb_.GetBalance(kAlice);
  r = Run(Call(loop, BigInt(0), 3, 4 * kMaxContractGas, 1));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "out of gas at pc=3 op=JUMP: out of gas: need 8, have 0");
  EXPECT_EQ(r.GasUsed, kMaxContractGas);
  EXPECT_EQ(sdb_.GetBalance(kAlice), before - BigInt(kMaxContractGas));
}

TEST_F(ContractTest, ContractsInsideABlock) {
  // Returns TIMESTAMP and NUMBER: 0 whatever block the call is in.
  const Bytes clock =
      Op::TIMESTAMP + Push(0) + Op::MSTORE + Op::NUMBER + Push(32) + Op::MSTORE + Return(0, 64);
  const Address slots = contractAddress(kAlice, 0);
  const Address clockAt = contractAddress(kAlice, 1);
  std::vector<std::shared_ptr<Transaction>> txs = {
      std::make_shared<Transaction>(Create(InitCode(kSlotRuntime), BigInt(0), 0, 100000, 1)),
      std::make_shared<Transaction>(Create(InitCode(clock), BigInt(5), 1, 100000, 1)),
      std::make_shared<Transaction>(Call(slots, BigInt(0), 2, 100000, 1)),
      std::make_shared<Transaction>(Call(slots, BigInt(0), 3, 100000, 1)),
      std::make_shared<Transaction>(Call(clockAt, BigInt(0), 4, 100000, 1)),
      std::make_shared<Transaction>(Call(kBob, BigInt(0), 5, 100000, 1)),  // no code
  };
  types::BlockHeader h;
  h.Height = 9;
  h.Timestamp = 1700000000;
  h.ValidatorAddr = kValidator;
  auto receipts = executor_.ExecuteBlock(types::NewBlock(h, txs), BigInt(1000));
  ASSERT_OK(receipts);
  ASSERT_EQ(receipts->size(), txs.size());
  const auto& rs = *receipts;
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].TxHash, types::TxHash(*txs[i]));
    EXPECT_EQ(rs[i].BlockHash, types::HeaderHash(h));
    EXPECT_EQ(rs[i].Height, 9u);
    EXPECT_EQ(rs[i].Success, i != 5) << i << ": " << rs[i].Error;
  }
  EXPECT_EQ(rs[0].ContractAddress, slots);
  EXPECT_EQ(rs[1].ContractAddress, clockAt);
  EXPECT_EQ(rs[2].ReturnData, Concat({Word32(0), Word32(7)}));
  EXPECT_EQ(rs[3].ReturnData, Concat({Word32(0), Word32(7)}));
  EXPECT_EQ(rs[4].ReturnData, Concat({Word32(0), Word32(0)}));
  EXPECT_EQ(rs[5].Error, "no code at address " + kBob.Hex());
  EXPECT_EQ(rs[5].GasUsed, 100000u);
  EXPECT_EQ(sdb_.GetCode(slots), kSlotRuntime);
  EXPECT_EQ(sdb_.GetCode(clockAt), clock);
  EXPECT_EQ(sdb_.GetBalance(clockAt), BigInt(5));
  EXPECT_EQ(sdb_.GetBalance(kValidator), BigInt(1000));
  uint64_t gas = 0;
  for (const Receipt& r : rs) gas += r.GasUsed;
  EXPECT_EQ(sdb_.GetBalance(kAlice), kFunds - BigInt(gas) - BigInt(5));

  // A later refusal takes back the block's accounts, so the contract it created has no code
  // even though the code itself stays stored.
  auto root = sdb_.StateRoot();
  std::vector<std::shared_ptr<Transaction>> refused = {
      std::make_shared<Transaction>(Create(InitCode(clock), BigInt(0), 6, 100000, 1)),
      std::make_shared<Transaction>(Call(slots, BigInt(0), 9, 100000, 1)),
  };
  h.Height = 10;
  auto failed = executor_.ExecuteBlock(types::NewBlock(h, refused), BigInt(1000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "tx " + types::TxHash(*refused[1]).Hex() + ": invalid nonce: got 9, want 7");
  EXPECT_EQ(sdb_.StateRoot(), root);
  EXPECT_TRUE(sdb_.GetCode(contractAddress(kAlice, 6)).empty());
  EXPECT_EQ(sdb_.GetNonce(kAlice), 6u);
}

}  // namespace
}  // namespace orvane::blockchain
