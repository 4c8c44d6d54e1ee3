#include "core/evm/transaction.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/evm/executor.hpp"
#include "evm_fixture.hpp"

namespace orvane::evm {
namespace {

using testing::Addr;
using testing::CallOp;
using testing::Code;
using testing::Deployer;
using testing::kCoinbase;
using testing::kSender;
using testing::Mstore;
using testing::Push;
using testing::Return;
using testing::Sstore;
using testing::StoreTop;

class TransactionTest : public testing::EvmTest {};

// Returns the top of the stack as the frame's 32-byte output.
Code ReturnTop() { return Push(0) + OP_MSTORE + Return(0, 32); }

TEST_F(TransactionTest, CallKindsSetContextAndMoveValue) {
  const Address a = Addr(0xaaaa), b = Addr(0xbbbb);
  // b records who called it, with what value, and as which address.
  SetCode(b, Code(OP_CALLER) + StoreTop(0) + OP_CALLVALUE + StoreTop(1) + OP_ADDRESS + StoreTop(2));
  struct Case {
    Opcode op;
    bool success;
    Address writes_to;  // whose storage b's code wrote
    Address caller;
    Uint256 value;
    Uint256 b_balance;
  };
  const Case cases[] = {
      {OP_CALL, true, b, a, 5, 5},
      {OP_CALLCODE, true, a, a, 5, 0},
      {OP_DELEGATECALL, true, a, kSender, 3, 0},  // the caller's caller and value
      {OP_STATICCALL, false, b, {}, 0, 0},        // b's SSTORE is refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kInstructionTraits[c.op].name);
    world.accounts().erase(a);
    world.accounts()[b].storage.clear();
    world.accounts()[b].balance = 0;
    world.accounts()[a].balance = 100;
    SetCode(a, CallOp(c.op, 100'000, b, 5) + StoreTop(9));
    TransactionResult r = Send(a, {}, 1'000'000, 3);
    ASSERT_EQ(r.status, Status::kSuccess);
    EXPECT_EQ(Storage(a, 9), Uint256(c.success));
    if (!c.success) {
      EXPECT_TRUE(world.accounts()[b].storage.empty());
      continue;
    }
    EXPECT_EQ(Storage(c.writes_to, 0), AddressToWord(c.caller));
    EXPECT_EQ(Storage(c.writes_to, 1), c.value);
    EXPECT_EQ(Storage(c.writes_to, 2), AddressToWord(c.writes_to));
    EXPECT_EQ(world.accounts()[b].balance, c.b_balance);
  }
}

TEST_F(TransactionTest, CreateAddresses) {
  // Known vectors: a sender's first two CREATE addresses, and CREATE2's published examples.
  auto sender = types::HexToAddress("0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0");
  ASSERT_TRUE(sender);
  EXPECT_EQ(CreateAddress(*sender, 0).Hex(), "0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d");
  EXPECT_EQ(CreateAddress(*sender, 1).Hex(), "0x343c43a37d37dff08ae8c4a11544c718abb4fcf8");
  EXPECT_EQ(Create2Address(Address{}, 0, Bytes{0x00}).Hex(),
            "0x4d1a2e2bb4f88f0250f26ffff098b0b30b26bf38");
  auto deadbeef = types::HexToAddress("0xdeadbeef00000000000000000000000000000000");
  ASSERT_TRUE(deadbeef);
  EXPECT_EQ(Create2Address(*deadbeef, 0, Bytes{0x00}).Hex(),
            "0xb928f69bb1d91cd65274e3c79d8986362984fda3");
  // Nonces of 0x80 and more take a length byte in the RLP.
  EXPECT_NE(CreateAddress(*sender, 0x80), CreateAddress(*sender, 0x7f));

  // A creating transaction lands where the sender's nonce says.
  world.accounts()[kSender].nonce = 5;
  TransactionResult r = Send(std::nullopt, Deployer(Code(OP_STOP)));
  ASSERT_EQ(r.status, Status::kSuccess);
  ASSERT_TRUE(r.created_address);
  EXPECT_EQ(*r.created_address, CreateAddress(kSender, 5));
  EXPECT_EQ(world.accounts()[*r.created_address].nonce, 1u);
  EXPECT_EQ(*world.accounts()[*r.created_address].code, Bytes{0x00});
  EXPECT_EQ(world.accounts()[kSender].nonce, 6u);
}

TEST_F(TransactionTest, Create2CollisionFailsAndBurnsItsGas) {
  const Address factory = Addr(0xf0);
  const Code init = Deployer(Code(OP_STOP));
  // Store the initcode in memory, CREATE2 it twice with salt 7.
  Code put;
  for (size_t i = 0; i < init.size(); ++i) {
    put += Push(init.bytes()[i]) + Push(i) + OP_MSTORE8;
  }
  auto create2 = [&] { return Push(7) + Push(init.size()) + Push(0) + Push(0) + OP_CREATE2; };
  SetCode(factory, put + create2() + StoreTop(0) + create2() + StoreTop(1));
  TransactionResult r = Send(factory, {}, 1'000'000);
  ASSERT_EQ(r.status, Status::kSuccess);
  EXPECT_EQ(Storage(factory, 0), AddressToWord(Create2Address(factory, 7, init.bytes())));
  EXPECT_EQ(Storage(factory, 1), Uint256());
  // The second CREATE2 burnt all but a 64th of what was left.
  EXPECT_GT(r.gas_used, 950'000u);
  EXPECT_EQ(world.accounts()[factory].nonce, 2u);  // both attempts bump the nonce

  // An address holding only storage is no place for a creation either.
  const Address once = Addr(0xf1);
  SetCode(once, put + create2() + StoreTop(0));
  const Address target = Create2Address(once, 7, init.bytes());
  world.accounts()[target].storage[1] = 1;
  ASSERT_EQ(Send(once, {}, 1'000'000).status, Status::kSuccess);
  EXPECT_EQ(Storage(once, 0), Uint256());
  EXPECT_EQ(world.accounts()[once].nonce, 1u);
  // A balance alone is not a collision: the new contract keeps it.
  world.accounts()[target] = statetest::AccountState{};
  world.accounts()[target].balance = 9;
  ASSERT_EQ(Send(once, {}, 1'000'000).status, Status::kSuccess);
  EXPECT_EQ(Storage(once, 0), AddressToWord(target));
  EXPECT_EQ(world.accounts()[target].balance, Uint256(9));
  EXPECT_EQ(*world.accounts()[target].code, Bytes{0x00});
}

TEST_F(TransactionTest, CreationRulesOnNewCode) {
  const Address factory = Addr(0xf1);
  struct Case {
    const char* name;
    Code initcode;
    bool created;
  };
  const Case cases[] = {
      {"largest code", Return(0, kMaxCodeSize), true},
      {"one byte too large", Return(0, kMaxCodeSize + 1), false},
      {"starts with 0xef", Push(0xef) + Push(0) + OP_MSTORE8 + Return(0, 1), false},
      {"starts with 0xfe", Push(0xfe) + Push(0) + OP_MSTORE8 + Return(0, 1), true},
      {"reverts", Push(0) + Push(0) + OP_REVERT, false},
      {"empty", Code(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.accounts().erase(factory);
    world.accounts().erase(CreateAddress(factory, 0));
    // The initcode is the transaction's data: CALLDATACOPY it, CREATE it.
    SetCode(factory, Code(OP_CALLDATASIZE) + Push(0) + Push(0) + OP_CALLDATACOPY + OP_CALLDATASIZE +
                         Push(0) + Push(0) + OP_CREATE + StoreTop(0));
    TransactionResult r = Send(factory, c.initcode, 30'000'000);
    ASSERT_EQ(r.status, Status::kSuccess);
    const Address created = CreateAddress(factory, 0);
    EXPECT_EQ(Storage(factory, 0), c.created ? AddressToWord(created) : Uint256());
    EXPECT_EQ(Exists(created), c.created);
  }
}

TEST_F(TransactionTest, CodeDepositNeedsItsGas) {
  const Code init = Return(0, 100);  // 100 zero bytes: 20000 to deposit
  Transaction probe;
  probe.data = init;
  const uint64_t intrinsic = IntrinsicGas(probe);
  const uint64_t execution = 3 + 2 + 4 * 3;  // two pushes, four words of memory
  TransactionResult r = Send(std::nullopt, init, intrinsic + execution + 19'999);
  EXPECT_EQ(r.status, Status::kOutOfGas);
  EXPECT_EQ(r.gas_used, intrinsic + execution + 19'999);
  EXPECT_FALSE(Exists(CreateAddress(kSender, 0)));
  EXPECT_EQ(world.accounts()[kSender].nonce, 1u);
  r = Send(std::nullopt, init, intrinsic + execution + 20'000);
  EXPECT_EQ(r.status, Status::kSuccess);
  EXPECT_EQ(world.accounts()[CreateAddress(kSender, 1)].code->size(), 100u);
}

Bytes WordBytes(const Uint256& v) {
  const auto b = v.Bytes();
  return Bytes(b.begin(), b.end());
}

TEST_F(TransactionTest, DepthStopsAt1024) {
  // r(n): if n != 0 { ok = CALL(self, all gas, n - 1); SSTORE(n, ok) }
  const Address r = Addr(0xdee9);
  const Code body = Push(1) + Push(0) + OP_CALLDATALOAD + OP_SUB + Push(0) + OP_MSTORE +
                    CallOp(OP_CALL, ~Uint256(), r, 0, 0, 32) + Push(0) + OP_CALLDATALOAD +
                    OP_SSTORE;
  const Code probe = Push(0) + OP_CALLDATALOAD + OP_ISZERO + Push(0xff) + OP_JUMPI + body + OP_STOP;
  SetCode(r, Push(0) + OP_CALLDATALOAD + OP_ISZERO + Push(probe.size()) + OP_JUMPI + body +
                 OP_STOP + OP_JUMPDEST);
  // 1025 frames: the one at depth 1024 (n = 1) may not call; every frame above it could. Each
  // keeps a 64th of its gas, so the deepest need plenty to pay for the stores on the way back.
  TransactionResult res = Send(r, WordBytes(1025), uint64_t{1} << 50);
  ASSERT_EQ(res.status, Status::kSuccess);
  EXPECT_EQ(Storage(r, 1), Uint256(0));
  EXPECT_EQ(Storage(r, 2), Uint256(1));
  EXPECT_EQ(Storage(r, 1025), Uint256(1));
  // With less gas the 63/64 rule runs out before the depth limit does.
  world.accounts()[r].storage.clear();
  res = Send(r, WordBytes(1025), 10'000'000);
  ASSERT_EQ(res.status, Status::kSuccess);
  EXPECT_EQ(Storage(r, 1025), Uint256(1));
  EXPECT_EQ(Storage(r, 2), Uint256(0));
}

TEST_F(TransactionTest, SstoreNetMeteringAndRefunds) {
  // Execution gas after a warm first access, and the refund counter, from the published table.
  struct Case {
    const char* code;
    int64_t gas;
    int64_t refund;
    uint64_t original;
  };
  const Case cases[] = {
      {"60006000556000600055", 212, 0, 0},
      {"60006000556001600055", 20112, 0, 0},
      {"60016000556000600055", 20112, 19900, 0},
      {"60016000556002600055", 20112, 0, 0},
      {"60016000556001600055", 20112, 0, 0},
      {"60006000556000600055", 3012, 4800, 1},
      {"60006000556001600055", 3012, 2800, 1},
      {"60006000556002600055", 3012, 0, 1},
      {"60026000556000600055", 3012, 4800, 1},
      {"60026000556003600055", 3012, 0, 1},
      {"60026000556001600055", 3012, 2800, 1},
      {"60026000556002600055", 3012, 0, 1},
      {"60016000556000600055", 3012, 4800, 1},
      {"60016000556002600055", 3012, 0, 1},
      {"60016000556001600055", 212, 0, 1},
      {"600160005560006000556001600055", 40118, 19900, 0},
      {"600060005560016000556000600055", 5918, 7600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " over " + std::to_string(c.original));
    Bytes code;
    for (size_t i = 0; c.code[i] != 0; i += 2) {
      code.push_back(static_cast<uint8_t>(std::stoi(std::string(c.code + i, 2), nullptr, 16)));
    }
    world.accounts()[kContract].storage.clear();
    if (c.original != 0) world.accounts()[kContract].storage[0] = c.original;
    SetCode(kContract, Code(code));
    Overlay state(world);
    state.AccessStorage(kContract, 0);
    const TxContext tx{kSender, 0};
    Executor executor(state, block, tx);
    Message msg;
    msg.gas = 100'000;
    msg.recipient = msg.code_address = kContract;
    ExecutionResult r = executor.Call(msg);
    ASSERT_EQ(r.status, Status::kSuccess);
    EXPECT_EQ(msg.gas - r.gas_left, c.gas);
    EXPECT_EQ(r.gas_refund, c.refund);
  }
}

TEST_F(TransactionTest, RefundIsCappedAtAFifth) {
  // Clearing five slots earns 5 * 4800 but the refund stops at a fifth of the gas spent.
  const Address c = Addr(0xc1ea);
  Code code;
  for (int i = 0; i < 5; ++i) {
    world.accounts()[c].storage[i] = 1;
    code += Sstore(i, 0);
  }
  SetCode(c, code);
  TransactionResult r = Send(c);
  ASSERT_EQ(r.status, Status::kSuccess);
  // Each store: PUSH0 and a PUSH1 (two PUSH0s for slot 0), cold 2100, reset 2900.
  const uint64_t spent = 21000 + 5 * (2 + 3 + 2100 + 2900) - 1;
  EXPECT_EQ(r.gas_refund, spent / 5);
  EXPECT_EQ(r.gas_used, spent - spent / 5);
  // A failed transaction gets no refund.
  world.accounts()[c].storage[0] = 1;
  SetCode(c, Sstore(0, 0) + OP_INVALID);
  r = Send(c, {}, 100'000);
  EXPECT_EQ(r.gas_refund, 0u);
  EXPECT_EQ(r.gas_used, 100'000u);
  EXPECT_EQ(Storage(c, 0), Uint256(1));
}

TEST_F(TransactionTest, TransientStorageFollowsFramesAndEndsWithTheTransaction) {
  const Address t = Addr(0x7777), reader = Addr(0x7ead), writer = Addr(0x3417e),
                other = Addr(0x0e0e);
  SetCode(reader, Push(0) + OP_TLOAD + StoreTop(1));  // runs in t's context
  SetCode(writer, Push(7) + Push(0) + OP_TSTORE + Push(0) + Push(0) + OP_REVERT);
  SetCode(other, Push(0) + OP_TLOAD + Push(5) + OP_ADD + StoreTop(0));
  const Code first = Push(1) + Push(0) + OP_TSTORE + CallOp(OP_DELEGATECALL, 100'000, reader) +
                     OP_POP + CallOp(OP_DELEGATECALL, 100'000, writer) + StoreTop(3) +
                     CallOp(OP_CALL, 100'000, other) + OP_POP + Push(0) + OP_TLOAD + StoreTop(0);
  const Code later = Push(0) + OP_TLOAD + Push(100) + OP_ADD + StoreTop(5) + OP_STOP;
  // With calldata, run `later` instead.
  const Code probe = Code(OP_CALLDATASIZE) + Push(0xff) + OP_JUMPI + first + OP_STOP;
  SetCode(t, Code(OP_CALLDATASIZE) + Push(probe.size()) + OP_JUMPI + first + OP_STOP + OP_JUMPDEST +
                 later);
  ASSERT_EQ(Send(t).status, Status::kSuccess);
  EXPECT_EQ(Storage(t, 1), Uint256(1));      // a delegate call shares t's transient storage
  EXPECT_EQ(Storage(t, 3), Uint256(0));      // the writer reverted...
  EXPECT_EQ(Storage(t, 0), Uint256(1));      // ...and its TSTORE with it
  EXPECT_EQ(Storage(other, 0), Uint256(5));  // another address sees its own, empty
  ASSERT_EQ(Send(t, Bytes{1}).status, Status::kSuccess);
  EXPECT_EQ(Storage(t, 5), Uint256(100));  // gone with the first transaction
}

TEST_F(TransactionTest, SelfdestructDeletesOnlyWhatThisTransactionCreated) {
  const Address heir = Addr(0x4e14);
  const Code kill = Push(heir) + OP_SELFDESTRUCT;

  // An older contract: its balance moves, its code and storage stay.
  const Address old = Addr(0x01d);
  SetCode(old, kill);
  world.accounts()[old].balance = 50;
  world.accounts()[old].storage[1] = 2;
  ASSERT_EQ(Send(old).status, Status::kSuccess);
  ASSERT_TRUE(Exists(old));
  EXPECT_EQ(world.accounts()[old].balance, Uint256(0));
  EXPECT_EQ(Storage(old, 1), Uint256(2));
  EXPECT_EQ(*world.accounts()[old].code, kill.bytes());
  EXPECT_EQ(world.accounts()[heir].balance, Uint256(50));

  // An older contract naming itself keeps its balance.
  const Address self = Addr(0x5e1f);
  SetCode(self, Push(self) + OP_SELFDESTRUCT);
  world.accounts()[self].balance = 8;
  ASSERT_EQ(Send(self).status, Status::kSuccess);
  EXPECT_EQ(world.accounts()[self].balance, Uint256(8));

  // Created and destroyed in one transaction (in its initcode): gone, value passed on.
  TransactionResult r = Send(std::nullopt, kill, 1'000'000, 7);
  ASSERT_EQ(r.status, Status::kSuccess);
  EXPECT_FALSE(Exists(CreateAddress(kSender, world.accounts()[kSender].nonce - 1)));
  EXPECT_EQ(world.accounts()[heir].balance, Uint256(57));

  // Created by a factory, then called in the same transaction: gone as well.
  const Address factory = Addr(0xfac);
  const Code init = Deployer(kill);
  Code put;
  for (size_t i = 0; i < init.size(); ++i) put += Push(init.bytes()[i]) + Push(i) + OP_MSTORE8;
  SetCode(factory, put + Push(init.size()) + Push(0) + Push(0) + OP_CREATE + OP_DUP1 + StoreTop(0) +
                       Push(0) + Push(0) + Push(0) + Push(0) + Push(0) +
                       static_cast<Opcode>(OP_DUP1 + 5) + OP_GAS + OP_CALL + StoreTop(1));
  ASSERT_EQ(Send(factory).status, Status::kSuccess);
  const Address child = CreateAddress(factory, 0);
  EXPECT_EQ(Storage(factory, 0), AddressToWord(child));
  EXPECT_EQ(Storage(factory, 1), Uint256(1));
  EXPECT_FALSE(Exists(child));
}

TEST_F(TransactionTest, TouchedEmptyAccountsAreRemoved) {
  const Address c = Addr(0xcc), empty = Addr(0xe0e0), kept = Addr(0xe1e1);
  world.accounts()[empty];  // exists, with nothing in it
  world.accounts()[kept];
  world.accounts()[Addr(2)];
  world.accounts()[Addr(3)];
  // A static call touches; a delegate call does not. Calls to 0x02 and 0x03 with no gas fail
  // and their touches are undone, except 0x03's, which Ethereum keeps.
  SetCode(c, CallOp(OP_STATICCALL, 0, empty) + CallOp(OP_DELEGATECALL, 0, kept) +
                 CallOp(OP_CALL, 0, Addr(2)) + CallOp(OP_CALL, 0, Addr(3)));
  ASSERT_EQ(Send(c).status, Status::kSuccess);
  EXPECT_FALSE(Exists(empty));
  EXPECT_TRUE(Exists(kept));
  EXPECT_TRUE(Exists(Addr(2)));
  EXPECT_FALSE(Exists(Addr(3)));
  // A value-less call to an absent account creates nothing.
  SetCode(c, CallOp(OP_CALL, 0, Addr(0xab5e)));
  ASSERT_EQ(Send(c).status, Status::kSuccess);
  EXPECT_FALSE(Exists(Addr(0xab5e)));
}

TEST_F(TransactionTest, AbsentPrecompilesFailAndKeepTheGas) {
  const Address c = Addr(0xcc);
  auto run = [&](uint8_t target) {
    Address to;
    to.bytes[19] = target;
    SetCode(c, CallOp(OP_CALL, 5000, to) + ReturnTop());
    TransactionResult r = Send(c);
    EXPECT_EQ(r.status, Status::kSuccess);
    return std::make_pair(Uint256::FromBigEndian(r.output), r.gas_used);
  };
  const auto [identity_ok, identity_gas] = run(0x04);  // costs 15 with no input
  EXPECT_EQ(identity_ok, Uint256(1));
  for (uint8_t absent : {0x06, 0x07, 0x08, 0x0a}) {
    SCOPED_TRACE(absent);
    const auto [ok, gas] = run(absent);
    EXPECT_EQ(ok, Uint256(0));
    EXPECT_EQ(gas, identity_gas - 15 + 5000);  // warm, like the present ones, and all 5000 gone
  }
  const auto [empty_ok, empty_gas] = run(0x0b);  // not a precompile: an empty account
  EXPECT_EQ(empty_ok, Uint256(1));
  EXPECT_EQ(empty_gas, identity_gas - 15 + 2500);  // cold, costs nothing to run
}

TEST_F(TransactionTest, WarmFromTheStart) {
  const Address c = Addr(0xcc), listed = Addr(0x1157), cold = Addr(0xc01d);
  auto balance_cost = [&](const Address& of, std::vector<AccessListEntry> list = {}) {
    SetCode(c, Push(of) + OP_BALANCE);
    Transaction tx;
    tx.sender = kSender;
    tx.to = c;
    tx.nonce = world.accounts()[kSender].nonce;
    tx.gas_limit = 100'000;
    tx.access_list = std::move(list);
    testing::NoFees fees;
    auto r = ExecuteTransaction(world, block, tx, fees);
    EXPECT_TRUE(r.has_value());
    world.Apply(r->diff);
    return r->gas_used - IntrinsicGas(tx) - 3;
  };
  EXPECT_EQ(balance_cost(cold), 2600u);
  EXPECT_EQ(balance_cost(kCoinbase), 100u);
  EXPECT_EQ(balance_cost(kSender), 100u);
  EXPECT_EQ(balance_cost(c), 100u);
  EXPECT_EQ(balance_cost(Addr(0x09)), 100u);
  EXPECT_EQ(balance_cost(Addr(0x0a)), 100u);
  EXPECT_EQ(balance_cost(listed, {{listed, {}}}), 100u);
}

TEST_F(TransactionTest, IntrinsicGas) {
  Transaction tx;
  tx.to = Addr(1);
  tx.data = {0, 1, 0};
  EXPECT_EQ(IntrinsicGas(tx), 21000u + 4 + 16 + 4);
  tx.to.reset();
  tx.data.assign(33, 1);
  EXPECT_EQ(IntrinsicGas(tx), 21000u + 32000 + 33 * 16 + 2 * 2);
  tx.data.clear();
  tx.access_list = {{Addr(2), {1, 2}}};
  EXPECT_EQ(IntrinsicGas(tx), 21000u + 32000 + 2400 + 2 * 1900);
}

TEST_F(TransactionTest, RefusalsChangeNothing) {
  const Address contract = Addr(0xc0);
  SetCode(contract, Code(OP_STOP));
  world.accounts()[kSender].nonce = 3;
  struct Case {
    const char* name;
    std::function<void(Transaction&)> edit;
    Error want;
  };
  const Case cases[] = {
      {"nonce too low", [](Transaction& t) { t.nonce = 2; }, ErrNonceTooLow},
      {"nonce too high", [](Transaction& t) { t.nonce = 4; }, ErrNonceTooHigh},
      {"sender with code",
       [&](Transaction& t) {
         t.sender = contract;
         t.nonce = 0;
       },
       ErrSenderNotEoa},
      {"intrinsic gas", [](Transaction& t) { t.gas_limit = 20'999; }, ErrIntrinsicGas},
      {"over the block", [&](Transaction& t) { t.gas_limit = block.gas_limit + 1; },
       ErrGasLimitExceedsBlock},
      {"initcode size",
       [](Transaction& t) {
         t.to.reset();
         t.data.assign(kMaxInitcodeSize + 1, 0);
         t.gas_limit = 10'000'000;
       },
       ErrInitcodeSize},
      {"value beyond the balance", [](Transaction& t) { t.value = Uint256(1) << 101; },
       ErrInsufficientFunds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx;
    tx.sender = kSender;
    tx.to = contract;
    tx.nonce = 3;
    tx.gas_limit = 100'000;
    c.edit(tx);
    testing::NoFees fees;
    auto r = ExecuteTransaction(world, block, tx, fees);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().message();
  }
  // The largest initcode is accepted.
  Transaction tx;
  tx.sender = kSender;
  tx.nonce = 3;
  tx.gas_limit = 10'000'000;
  tx.data.assign(kMaxInitcodeSize, 0);
  testing::NoFees fees;
  EXPECT_TRUE(ExecuteTransaction(world, block, tx, fees).has_value());
}

}  // namespace
}  // namespace orvane::evm
