/*
 * Runs short bytecode programs through the interpreter and checks results, gas, error text, logs
 * and storage. Programs are built by joining Bytecode pieces. Run wraps one in a new contract and
 * a new VM, while Eval adds a tail that returns the top of the stack and decodes it with its sign.
 * Block values, balances, storage and call value live in the fixture, so storage written by one
 * run is visible to later runs in the same test. Expected gas and pc values are exact, so changing
 * a program's bytes shifts them.
 */
#include "core/vm/interpreter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "core/vm/memory.hpp"
#include "core/vm/stack.hpp"
#include "core/vm/word.hpp"
#include "testutil/bytecode.hpp"

namespace orvane::vm {
namespace {

using testutil::Bytecode;
using testutil::Op;
using testutil::Push;
using testutil::PushBytes;
using testutil::Raw;
using testutil::Repeat;

// Balances come from a map that a test fills before running code; an address that is not in it has
// balance 0.
class FakeState : public StateAccess {
 public:
  BigInt GetBalance(const types::Address& address) override {
    auto it = balances.find(address);
    return it == balances.end() ? BigInt(0) : it->second;
  }
  std::map<types::Address, BigInt> balances;
};

class MapStorage : public ContractStorage {
 public:
  // Looks the key up with find instead of operator[], so reading an unset slot adds no entry and
  // slots.size() counts only keys that were written.
  types::Hash Get(const types::Hash& key) override {
    auto it = slots.find(key);
    return it == slots.end() ? types::Hash{} : it->second;
  }
  void Set(const types::Hash& key, const types::Hash& value) override { slots[key] = value; }
  std::map<types::Hash, types::Hash> slots;
};

types::Address Addr(uint8_t fill) {
  types::Address a;
  a.bytes.fill(fill);
  return a;
}

BigInt Pow2(uint64_t n) { return BigInt(1).ShiftLeft(n); }

std::string Repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Appended to code that leaves a value on the stack: returns its 32-byte form followed by a
// word that is 1 when the value is negative, so tests can read signed results.
const Bytecode kReturnSigned = Bytecode(Op::DUP1) + Push(0) + Op::MSTORE + Push(0) + Op::GT +
                               Push(32) + Op::MSTORE + Push(64) + Push(0) + Op::RETURN;

class InterpreterTest : public ::testing::Test {
 protected:
  // Some expected messages depend on this limit: the far memory test has 1'000'000 - 6 = 999994
  // left when its charge fails.
  static constexpr uint64_t kGas = 1'000'000;

  // The caller is 0x11 repeated and the contract itself 0x22 repeated, which the caller and log
  // address checks rely on. A test that needs a call value sets value_ before calling this.
  ExecutionResult Run(const Bytecode& code, uint64_t gas = kGas) {
    Contract c = NewContract(Addr(0x11), Addr(0x22), value_, gas, code, storage_);
    ExecutionResult r = NewVM(ctx_, state_).Execute(c);
    // The contract is local to this call, so its meter is saved here for tests that compare it
    // with the gas in the result.
    meter_used_ = c.Gas.Used();
    return r;
  }

  // Runs code and reads back the signed value it leaves on top of the stack.
  BigInt Eval(const Bytecode& code, uint64_t gas = kGas) {
    ExecutionResult r = Run(code + kReturnSigned, gas);
    EXPECT_FALSE(r.Err) << r.Err.message();
    // A failed EXPECT does not stop the function, and ASSERT cannot be used in one that returns a
    // value. This early return keeps first(32) and the index 63 from reading beyond short return
    // data, and gives a number that no case expects.
    if (r.ReturnData.size() != 64) return BigInt(-999999);
    BigInt magnitude = BigInt::FromBytes(std::span(r.ReturnData).first(32));
    // The second word is big-endian, so its flag sits in the last byte, 63. The first word holds
    // only the magnitude: -2 comes back as 2 with flag 1 and is negated here.
    return r.ReturnData[63] == 1 ? magnitude.Neg() : magnitude;
  }

  // The timestamp, number and gaslimit cases expect exactly these values.
  BlockContext ctx_{.Timestamp = 1700000000, .Number = 12, .GasLimit = 3'000'000};
  FakeState state_;
  MapStorage storage_;
  BigInt value_ = BigInt(0);
  uint64_t meter_used_ = 0;
};

// -x for a small x, built on the stack as 0 - x.
Bytecode Neg(uint64_t x) { return Push(x) + Push(0) + Op::SUB; }

TEST_F(InterpreterTest, EmptyCodeEndsAtOnce) {
  // Position 0 is already past the end of the code and reads as STOP, which costs 0.
  ExecutionResult r = Run(Bytecode());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.GasUsed, 0u);
  EXPECT_TRUE(r.Logs.empty());
  EXPECT_TRUE(r.ReturnData.empty());
  EXPECT_FALSE(r.Reverted);
}

TEST_F(InterpreterTest, SubtractionDoesNotWrap) {
  EXPECT_EQ(Eval(Push(3) + Push(5) + Op::SUB), BigInt(2));
  EXPECT_EQ(Eval(Push(5) + Push(3) + Op::SUB), BigInt(-2));
  // Run without Eval's tail, so the program falls off its end and the gas is just two pushes and
  // SUB: 3 + 3 + 3 = 9.
  ExecutionResult r = Run(Push(5) + Push(3) + Op::SUB);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.GasUsed, 9u);
}

// The division cases leave a remainder that is not negative: -7 / 2 is -4 and 7 / -2 is -3, both
// with remainder 1. Bit operations treat a negative word as two's complement with endless leading
// ones, so -16 or 3 is -13. NOT flips just the low 256 bits, which turns 0 into 2^256 - 1 and -1
// into -2^256.
TEST_F(InterpreterTest, InstructionResults) {
  // Operands are pushed in reverse: the last push is the first operand.
  struct Case {
    const char* what;
    // Memory and pc start from zero in each case because Run builds a new VM. MSIZE gives 64 after
    // one byte is written at offset 33, since memory grows in 32-byte words, and PC gives 4 after
    // two 2-byte pushes.
    Bytecode code;
    // Eval reads back 256 bits of magnitude, so cases with wider results divide them down first.
    // 2^255 * 4 is 2^257, and dividing by 2^256 leaves 2; a product cut to 256 bits would have
    // given 0.
    BigInt want;
  } cases[] = {
      {"7 / 0", Push(0) + Push(7) + Op::DIV, 0},
      {"7 / 2", Push(2) + Push(7) + Op::DIV, 3},
      {"-7 / 2", Push(2) + Neg(7) + Op::DIV, -4},
      {"7 / -2", Neg(2) + Push(7) + Op::DIV, -3},
      {"-7 mod 2", Push(2) + Neg(7) + Op::MOD, 1},
      {"7 mod 0", Push(0) + Push(7) + Op::MOD, 0},
      {"3 * 5", Push(5) + Push(3) + Op::MUL, 15},
      {"2^10", Push(10) + Push(2) + Op::EXP, 1024},
      {"0^0", Push(0) + Push(0) + Op::EXP, 1},
      {"2^255", Push(255) + Push(2) + Op::EXP, Pow2(255)},
      {"2^255 * 4 is not truncated",
       Push(256) + Push(2) + Op::EXP + Push(4) + Push(255) + Push(2) + Op::EXP + Op::MUL + Op::DIV,
       2},
      {"1 < 2", Push(2) + Push(1) + Op::LT, 1},
      {"-1 < 0 is signed", Push(0) + Neg(1) + Op::LT, 1},
      {"2 > 1", Push(1) + Push(2) + Op::GT, 1},
      {"2^64 == 2^64", Push(64) + Push(2) + Op::EXP + Bytecode(Op::DUP1) + Op::EQ, 1},
      {"iszero 0", Push(0) + Op::ISZERO, 1},
      {"iszero -1", Neg(1) + Op::ISZERO, 0},
      {"-1 and 0xf0", Push(0xf0) + Neg(1) + Op::AND, 0xf0},
      {"-16 or 3", Push(3) + Neg(16) + Op::OR, -13},
      {"-1 xor 5", Push(5) + Neg(1) + Op::XOR, -6},
      {"not 0", Push(0) + Op::NOT, Pow2(256) - BigInt(1)},
      {"not -1 is -2^256", Push(255) + Push(2) + Op::EXP + Neg(1) + Op::NOT + Op::DIV, -2},
      {"1 shl 255", Push(1) + Push(255) + Op::SHL, Pow2(255)},
      {"-3 shl 2", Neg(3) + Push(2) + Op::SHL, -12},
      {"1 shl 256", Push(1) + Push(256) + Op::SHL, 0},
      {"-5 shr 1", Neg(5) + Push(1) + Op::SHR, -3},
      {"-5 shr 256", Neg(5) + Push(256) + Op::SHR, 0},
      {"shift by 2^64 + 1 uses low 64 bits",
       Push(1) + Push(1) + Push(64) + Push(2) + Op::EXP + Op::ADD + Op::SHL, 2},
      {"pop", Push(1) + Push(2) + Op::POP, 1},
      {"dup2", Push(7) + Push(8) + Op::DUP2, 7},
      {"swap1", Push(7) + Push(8) + Op::SWAP1 + Op::POP, 8},
      {"swap2", Push(7) + Push(8) + Push(9) + Op::SWAP2, 7},
      {"push2", PushBytes({0x01, 0x02}), 0x0102},
      {"push8 with top bit", PushBytes({0xff, 0, 0, 0, 0, 0, 0, 1}),
       *BigInt::FromHex("ff00000000000001")},
      {"push16", PushBytes(std::vector<uint8_t>(16, 0xee)), *BigInt::FromHex(std::string(32, 'e'))},
      {"push32", PushBytes(std::vector<uint8_t>(32, 0xab)), *BigInt::FromHex(Repeated("ab", 32))},
      {"pc", Push(1) + Push(2) + Op::PC, 4},
      {"msize", Push(1) + Push(33) + Op::MSTORE8 + Op::MSIZE, 64},
      {"mload", Push(0xabcd) + Push(0) + Op::MSTORE + Push(0) + Op::MLOAD, 0xabcd},
      {"mload unaligned", Push(0xabcd) + Push(0) + Op::MSTORE + Push(1) + Op::MLOAD,
       BigInt(0xabcd).ShiftLeft(8)},
      {"mstore8 keeps low byte of magnitude",
       Neg(0x1234) + Push(31) + Op::MSTORE8 + Push(0) + Op::MLOAD, 0x34},
      {"timestamp", Op::TIMESTAMP, 1700000000},
      {"number", Op::NUMBER, 12},
      {"gaslimit", Op::GASLIMIT, 3000000},
      {"caller", Op::CALLER, *BigInt::FromHex(std::string(40, '1'))},
      {"sha256 of nothing", Push(0) + Push(0) + Op::SHA256,
       *BigInt::FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
      {"keccak256 of nothing", Push(0) + Push(0) + Op::KECCAK256,
       *BigInt::FromHex("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470")},
  };
  // The cases can share one fixture because none of them writes storage.
  for (const auto& c : cases) EXPECT_EQ(Eval(c.code), c.want) << c.what;
}

TEST_F(InterpreterTest, HashesReadMemory) {
  // keccak256("abc") and sha256("abc"): the three bytes are written with MSTORE8.
  Bytecode abc = Push('a') + Push(0) + Op::MSTORE8 + Push('b') + Push(1) + Op::MSTORE8 + Push('c') +
                 Push(2) + Op::MSTORE8;
  // The size 3 is pushed before the offset 0, so the hash covers bytes 0 to 2 and not the whole
  // 32-byte word that memory has grown to.
  EXPECT_EQ(Eval(abc + Push(3) + Push(0) + Op::KECCAK256),
            *BigInt::FromHex("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"));
  EXPECT_EQ(Eval(abc + Push(3) + Push(0) + Op::SHA256),
            *BigInt::FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(InterpreterTest, FrameAndWorldValues) {
  state_.balances[Addr(0x33)] = BigInt(123456789);
  // 10^21 does not fit in 64 bits, so a call value narrowed on its way to the stack would fail the
  // last check.
  value_ = *BigInt::FromDecimal("1000000000000000000000");
  // The address form keeps the low 20 bytes: 2^160 + 0x3333...33 reads the same account.
  Bytecode addr33 = PushBytes(std::vector<uint8_t>(20, 0x33));
  EXPECT_EQ(Eval(addr33 + Op::BALANCE), BigInt(123456789));
  EXPECT_EQ(Eval(addr33 + Push(160) + Push(2) + Op::EXP + Op::ADD + Op::BALANCE),
            BigInt(123456789));
  // Address 5 is not in the balance map, so the account lookup falls back to 0.
  EXPECT_EQ(Eval(Push(5) + Op::BALANCE), BigInt(0));
  EXPECT_EQ(Eval(Bytecode(Op::CALLVALUE)), value_);
}

TEST_F(InterpreterTest, ReturnExample) {
  ExecutionResult r = Run(Push(1) + Push(0) + Op::MSTORE + Push(32) + Push(0) + Op::RETURN);
  EXPECT_FALSE(r.Err);
  types::Bytes want(32, 0);
  want[31] = 1;
  EXPECT_EQ(r.ReturnData, want);
  // Four pushes cost 12, MSTORE costs 3 and its first memory word another 3; RETURN is free and
  // its range needs no further growth, which gives 18.
  EXPECT_EQ(r.GasUsed, 18u);
  EXPECT_EQ(meter_used_, 18u);
}

TEST_F(InterpreterTest, LogExample) {
  ExecutionResult r = Run(Push(0xAA) + Push(0) + Push(0) + Op::LOG1);
  EXPECT_FALSE(r.Err);
  // Three pushes cost 9 and LOG1 750; a log of zero bytes adds no memory charge.
  EXPECT_EQ(r.GasUsed, 759u);
  ASSERT_EQ(r.Logs.size(), 1u);
  // The log names the running contract, 0x22 repeated, and not the caller.
  EXPECT_EQ(r.Logs[0].Address, Addr(0x22));
  ASSERT_EQ(r.Logs[0].Topics.size(), 1u);
  EXPECT_EQ(r.Logs[0].Topics[0], Word(0xAA).ToHash());
  EXPECT_TRUE(r.Logs[0].Data.empty());
}

TEST_F(InterpreterTest, LogTopicsInPopOrderAndDataFromMemory) {
  // The number 0x0102 stored at offset 0 ends up in bytes 30 and 31, which is why the log reads 2
  // bytes from offset 30. Topics are pushed as 3, 2, 1 and therefore come off the stack as 1, 2,
  // 3.
  ExecutionResult r = Run(Push(0x0102) + Push(0) + Op::MSTORE + Push(3) + Push(2) + Push(1) +
                          Push(2) + Push(30) + Op::LOG3 + Push(0) + Push(0) + Op::LOG0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_EQ(r.Logs.size(), 2u);
  EXPECT_EQ(r.Logs[0].Data, (types::Bytes{0x01, 0x02}));
  ASSERT_EQ(r.Logs[0].Topics.size(), 3u);
  EXPECT_EQ(r.Logs[0].Topics[0], Word(1).ToHash());
  EXPECT_EQ(r.Logs[0].Topics[2], Word(3).ToHash());
  EXPECT_TRUE(r.Logs[1].Topics.empty());
}

TEST_F(InterpreterTest, PushPastTheEndReadsZeros) {
  // Each program is a push whose data is cut short. The missing bytes read as zero, the push costs
  // its usual 3, and the next read past the end is a free STOP.
  for (const Bytecode& code : {Raw({0x60}), Raw({0x61, 0xAA}), Raw({0x7f, 1, 2, 3})}) {
    ExecutionResult r = Run(code);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.GasUsed, 3u);
  }
}

TEST_F(InterpreterTest, JumpDestinations) {
  // pc: 0 PUSH1 4, 2 JUMP, 3 PUSH1 with data 0x5b at 4, 5 PUSH1 42.
  Bytecode into_push_data = Push(4) + Op::JUMP + Raw({0x60, 0x5b}) + Push(42);
  // Only the byte at the target is checked: 0x5b counts as a destination even inside push data,
  // and execution goes on from there as if it were an instruction.
  EXPECT_EQ(Eval(into_push_data), BigInt(42));
  ExecutionResult r = Run(into_push_data);
  // PUSH1 3, JUMP 8, JUMPDEST 1, PUSH1 3. The PUSH1 at pc 3 is jumped over and not charged.
  EXPECT_EQ(r.GasUsed, 3 + 8 + 1 + 3u);

  struct Case {
    const char* what;
    Bytecode code;
    std::string err;
  } bad[] = {
      {"past the end", Push(7) + Op::JUMP, "invalid jump destination: 7"},
      {"not a JUMPDEST", Push(0) + Op::JUMP, "invalid jump destination: 0"},
      {"end of code", Push(4) + Op::JUMP + Op::JUMPDEST, "invalid jump destination: 4"},
      {"JUMPI taken", Push(1) + Push(9) + Op::JUMPI, "invalid jump destination: 9"},
      {"low 64 bits", PushBytes(std::vector<uint8_t>(8, 0xff)) + Op::JUMP,
       "invalid jump destination: 18446744073709551615"},
  };
  // A destination equal to the code length is refused too: in the end of code case the code is 4
  // bytes long, with its JUMPDEST at 3, and the jump goes to 4.
  for (const auto& c : bad) {
    ExecutionResult e = Run(c.code);
    EXPECT_EQ(e.Err.message(), c.err) << c.what;
  }
  // A condition of zero continues without looking at the destination.
  EXPECT_EQ(Eval(Push(0) + Push(9999) + Op::JUMPI + Push(5)), BigInt(5));
}

TEST_F(InterpreterTest, CountingLoop) {
  // i = 0; do { i = i + 1 } while (i < 100)
  Bytecode loop = Push(0) + Op::JUMPDEST + Push(1) + Op::ADD + Push(100) + Op::DUP2 + Op::LT +
                  Push(2) + Op::JUMPI;
  // DUP2 copies i above the 100, so LT compares i < 100 and uses up both. That leaves only i under
  // the condition and the target 2, and the loop ends with i = 100 on the stack.
  EXPECT_EQ(Eval(loop), BigInt(100));
  ExecutionResult r = Run(loop);
  // The first push runs once and the eight instructions from JUMPDEST to JUMPI cost 29 per round,
  // so the total is 3 + 100 * 29 = 2903.
  EXPECT_EQ(r.GasUsed, 3 + 100 * (1 + 3 + 3 + 3 + 3 + 3 + 3 + 10u));
}

TEST_F(InterpreterTest, GasIsMeasuredAfterItsOwnCost) {
  ExecutionResult r =
      Run(Bytecode(Op::GAS) + Push(0) + Op::MSTORE + Push(32) + Push(0) + Op::RETURN, 100);
  ASSERT_FALSE(r.Err) << r.Err.message();
  // GAS pays its own 2 before it reads the meter, so a limit of 100 shows as 98.
  EXPECT_EQ(BigInt::FromBytes(r.ReturnData), BigInt(98));
}

// Fixes the order of checks. An instruction's table cost is charged first, then it is executed, so
// an empty-stack ADD still costs 3 and CALL pays 2600 before it is reported as unknown. A memory
// charge comes after the table cost, and LOG pops its topics only after that charge has succeeded.
TEST_F(InterpreterTest, ErrorEnds) {
  struct Case {
    const char* what;
    Bytecode code;
    // Several limits are chosen to stop at one exact step. MSTORE at 320 needs 352 bytes, or 11
    // words at 3 gas each, so 33; with a limit of 20 and 9 already spent, only 11 is left.
    uint64_t gas;
    std::string err;
    // A charge that fails adds nothing, while earlier ones stay. The endless loop costs 12 a
    // round: 83 rounds make 996, JUMPDEST and the push use the last 4, and JUMP finds 0 left.
    uint64_t used;
  } cases[] = {
      {"add on empty stack", Op::ADD, kGas, "stack underflow", 3},
      {"0xfe", Raw({0xfe}), kGas, "unknown opcode: 0xfe at pc=0", 3},
      {"0x05", Push(1) + Raw({0x05}), kGas, "unknown opcode: 0x05 at pc=2", 6},
      {"PUSH3 has no name", Raw({0x62, 1, 2, 3}), kGas, "unknown opcode: 0x62 at pc=0", 3},
      {"CALL short of gas", Op::CALL, 100,
       "out of gas at pc=0 op=CALL: out of gas: need 2600, have 100", 0},
      {"CALL", Op::CALL, 3000, "unknown opcode: 0xf1 at pc=0", 2600},
      {"CREATE", Op::CREATE, 60000, "unknown opcode: 0xf0 at pc=0", 53000},
      {"SELFDESTRUCT", Op::SELFDESTRUCT, 6000, "unknown opcode: 0xff at pc=0", 5000},
      {"unknown short of gas", Push(1) + Raw({0xfe}), 5,
       "out of gas at pc=2 op=UNKNOWN: out of gas: need 3, have 2", 3},
      {"dup1 on empty", Op::DUP1, kGas, "dup1: stack index out of range: 0", 3},
      {"dup2 on one", Push(1) + Op::DUP2, kGas, "dup2: stack index out of range: 1", 6},
      {"swap2 on two", Push(1) + Push(2) + Op::SWAP2, kGas, "swap2: stack too shallow", 9},
      {"push on full stack", Repeat(Push(1), 1025), kGas, "stack overflow: max depth 1024",
       1025 * 3},
      {"dup on full stack", Repeat(Push(1), 1024) + Op::DUP1, kGas,
       "stack overflow: max depth 1024", 1025 * 3},
      {"gas on full stack", Repeat(Push(1), 1024) + Op::GAS, kGas, "stack overflow: max depth 1024",
       1024 * 3 + 2},
      {"memory expansion short of gas", Push(1) + Push(320) + Op::MSTORE, 20,
       "out of gas at pc=5 op=MSTORE: out of gas: need 33, have 11", 9},
      {"log topics popped after the memory charge", Push(32) + Push(0) + Op::LOG1, 760,
       "stack underflow", 759},
      {"log short of gas before missing topics", Push(64) + Push(0) + Op::LOG1, 760,
       "out of gas at pc=4 op=LOG1: out of gas: need 6, have 4", 756},
      {"endless loop", Op::JUMPDEST + Push(0) + Op::JUMP, 1000,
       "out of gas at pc=3 op=JUMP: out of gas: need 8, have 0", 1000},
  };
  for (const auto& c : cases) {
    ExecutionResult r = Run(c.code, c.gas);
    EXPECT_EQ(r.Err.message(), c.err) << c.what;
    EXPECT_EQ(r.GasUsed, c.used) << c.what;
    // The contract's own meter must agree with the result, also when the run ends in an error.
    EXPECT_EQ(meter_used_, c.used) << c.what;
    EXPECT_FALSE(r.Reverted) << c.what;
  }
}

TEST_F(InterpreterTest, ErrorEndDropsLogsAndData) {
  // The log itself succeeds; it is the unknown opcode after it that discards it, and that opcode
  // still adds its 3 gas to the total.
  ExecutionResult r = Run(Push(0) + Push(0) + Op::LOG0 + Raw({0xfe}));
  EXPECT_TRUE(r.Err);
  EXPECT_TRUE(r.Logs.empty());
  EXPECT_TRUE(r.ReturnData.empty());
  EXPECT_EQ(r.GasUsed, 3 + 3 + 375 + 3u);
}

TEST_F(InterpreterTest, RevertKeepsLogsAndStorageWrites) {
  ExecutionResult r = Run(Push(9) + Push(1) + Op::SSTORE + Push(0) + Push(0) + Op::LOG0 + Push(0) +
                          Push(0) + Op::REVERT);
  EXPECT_TRUE(r.Reverted);
  EXPECT_EQ(r.Err.message(), "execution reverted");
  EXPECT_TRUE(Is(r.Err, ErrExecutionReverted));
  EXPECT_TRUE(r.ReturnData.empty());
  EXPECT_EQ(r.Logs.size(), 1u);
  // REVERT itself is free. The sum holds six pushes, SSTORE at 5000 and LOG0 at 375, and none of
  // it is given back.
  EXPECT_EQ(r.GasUsed, 3 + 3 + 5000 + 3 + 3 + 375 + 3 + 3u);
  // The interpreter never undoes storage writes; the executor decides what counts.
  EXPECT_EQ(storage_.Get(Word(1).ToHash()), Word(9).ToHash());

  ExecutionResult data = Run(Push(0x77) + Push(0) + Op::MSTORE8 + Push(2) + Push(0) + Op::REVERT);
  EXPECT_TRUE(data.Reverted);
  // Only byte 0 was written; byte 1 comes from untouched memory and reads as zero.
  EXPECT_EQ(data.ReturnData, (types::Bytes{0x77, 0x00}));
}

TEST_F(InterpreterTest, StorageUsesThirtyTwoByteForms) {
  // -5 and 5 name the same slot; a word wider than 32 bytes keeps its low-order 32.
  Bytecode wide = Push(5) + Push(256) + Push(2) + Op::EXP + Op::ADD;  // 2^256 + 5
  // The key is on top for SSTORE, so -5 is the slot and 2^256 + 5 the value. The key is stored by
  // its magnitude and the value by its low 32 bytes, so loading slot 5 gives 5.
  EXPECT_EQ(Eval(wide + Neg(5) + Op::SSTORE + Push(5) + Op::SLOAD), BigInt(5));
  EXPECT_EQ(storage_.slots.size(), 1u);
  EXPECT_EQ(Eval(Push(77) + Op::SLOAD), BigInt(0));

  // MSTORE and log topics cut a wide word the same way storage does, so both outputs below equal
  // the 32-byte form of 5.
  ExecutionResult r = Run(wide + Push(0) + Op::MSTORE + wide + Push(0) + Push(0) + Op::LOG1 +
                          Push(32) + Push(0) + Op::RETURN);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.ReturnData, Word(5).ToHash().Bytes());
  EXPECT_EQ(r.Logs.at(0).Topics.at(0), Word(5).ToHash());
}

// Words may grow past 256 bits but not past 1024. The squaring loop reaches 3^512, which has 812
// bits, on its ninth MUL and fails on the tenth. The shift case gets to 2^1020 after four shifts
// of 255, and the fifth would need 2^1275.
TEST_F(InterpreterTest, WordsWiderThanTheBoundEndTheRun) {
  struct Case {
    const char* what;
    Bytecode code;
    std::string err;
  } cases[] = {
      {"huge exponent", PushBytes(std::vector<uint8_t>(32, 0xff)) + Push(3) + Op::EXP,
       "word overflow at pc=35 op=EXP: word exceeds 1024 bits"},
      {"2^1024", Push(1024) + Push(2) + Op::EXP,
       "word overflow at pc=5 op=EXP: word exceeds 1024 bits"},
      {"repeated squaring", Push(3) + Op::JUMPDEST + Op::DUP1 + Op::MUL + Push(2) + Op::JUMP,
       "word overflow at pc=4 op=MUL: word exceeds 1024 bits"},
      {"shift",
       Push(1) + Push(255) + Op::SHL + Push(255) + Op::SHL + Push(255) + Op::SHL + Push(255) +
           Op::SHL + Push(255) + Op::SHL,
       "word overflow at pc=16 op=SHL: word exceeds 1024 bits"},
  };
  for (const auto& c : cases) {
    ExecutionResult r = Run(c.code);
    EXPECT_EQ(r.Err.message(), c.err) << c.what;
    EXPECT_TRUE(Is(r.Err, ErrWordTooLarge)) << c.what;
  }
  // The widest word allowed, 2^1023, is an ordinary value.
  EXPECT_EQ(Eval(Push(1020) + Push(2) + Op::EXP + Push(1023) + Push(2) + Op::EXP + Op::DIV),
            BigInt(8));

  // The bound also covers values that arrive from outside the code: 2^2000 is refused when
  // CALLVALUE tries to push it.
  value_ = Pow2(2000);
  EXPECT_TRUE(Is(Run(Bytecode(Op::CALLVALUE)).Err, ErrWordTooLarge));
}

// Memory gas is charged before the size bound is checked, so an ordinary limit fails on gas and
// only a huge one reaches the bound. Reading up to exactly 33554432 bytes costs 1048576 words * 3
// = 3145728 gas, more than the default limit, which is why the last check passes 4'000'000.
TEST_F(InterpreterTest, FarMemoryAccessRunsOutOfGasWithoutAllocating) {
  // MLOAD at 2^64 - 1 would need 2^59 + 1 words; with an ordinary limit that is out of gas.
  Bytecode far = PushBytes(std::vector<uint8_t>(8, 0xff)) + Op::MLOAD;
  // The price is 3 * (2^59 + 1) = 1729382256910270467. The push and MLOAD's table cost took 6
  // beforehand, and the failed charge is not added to them.
  ExecutionResult r = Run(far);
  EXPECT_EQ(r.Err.message(),
            "out of gas at pc=9 op=MLOAD: out of gas: need 1729382256910270467, have 999994");
  EXPECT_EQ(r.GasUsed, 6u);

  // An enormous limit pays for the expansion, and the memory bound refuses it instead.
  r = Run(far, UINT64_MAX);
  EXPECT_EQ(r.Err.message(), "memory overflow at pc=9 op=MLOAD: memory exceeds 33554432 bytes");
  EXPECT_TRUE(Is(r.Err, ErrMemoryLimit));
  // The expansion was paid for before the bound refused it, and the charge stays.
  EXPECT_EQ(r.GasUsed, 6 + 1729382256910270467u);

  for (Op op : {Op::RETURN, Op::REVERT, Op::SHA256, Op::KECCAK256, Op::LOG0}) {
    // The offset is on top and equals the bound, so the 32 bytes asked for lie wholly beyond it.
    // The gas limit is the maximum so that the bound ends the run and not the gas.
    ExecutionResult e = Run(Push(32) + Push(kMaxMemorySize) + op, UINT64_MAX);
    EXPECT_TRUE(Is(e.Err, ErrMemoryLimit)) << String(op) << ": " << e.Err.message();
  }
  // Exactly the bound is allowed.
  EXPECT_EQ(Eval(Push(kMaxMemorySize - 32) + Op::MLOAD, 4'000'000), BigInt(0));
}

TEST_F(InterpreterTest, HashedAndLoggedBytesAreBoundedPerRun) {
  // Up to the bound is fine, whichever hash instruction uses it; one byte more ends the run.
  Bytecode hash_half = Push(kMaxHashedBytes / 2) + Push(0) + Op::SHA256 + Op::POP;
  // Both halves hash the same memory, yet they count separately: 8388608 + 8388608 reaches the
  // bound of 16777216 exactly.
  ExecutionResult r = Run(hash_half + hash_half, 10'000'000);
  EXPECT_FALSE(r.Err) << r.Err.message();
  // The count starts again with each run and is shared by both hash instructions, so a single
  // KECCAK256 byte after two SHA256 halves is one too many. The pc is 22 because each half takes 9
  // bytes: its size needs three bytes, and with no PUSH3 it is pushed with PUSH4.
  r = Run(hash_half + hash_half + Push(1) + Push(0) + Op::KECCAK256, 10'000'000);
  EXPECT_EQ(r.Err.message(),
            "hash overflow at pc=22 op=KECCAK256: hashed data exceeds 16777216 bytes");
  EXPECT_TRUE(Is(r.Err, ErrHashLimit));

  Bytecode log_half = Push(kMaxLogBytes / 2) + Push(0) + Op::LOG0;
  r = Run(log_half + log_half, 10'000'000);
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_EQ(r.Logs.size(), 2u);
  EXPECT_EQ(r.Logs[1].Data.size(), kMaxLogBytes / 2);
  // Two logs of 524288 bytes fill the bound of 1048576, so the third fails with one byte.
  r = Run(log_half + log_half + Push(1) + Push(0) + Op::LOG0, 10'000'000);
  EXPECT_EQ(r.Err.message(), "log overflow at pc=20 op=LOG0: log data exceeds 1048576 bytes");
  EXPECT_TRUE(Is(r.Err, ErrLogLimit));
  // The two logs accepted earlier are dropped as well, because the run ended in an error.
  EXPECT_TRUE(r.Logs.empty());
}

TEST_F(InterpreterTest, StopEndsBeforeTrailingCode) {
  ExecutionResult r = Run(Push(1) + Op::STOP + Raw({0xfe}));
  EXPECT_FALSE(r.Err);
  // Only the push is paid for, as STOP is free. Had the trailing 0xfe been reached, it would have
  // cost 3 more and ended the run with an error.
  EXPECT_EQ(r.GasUsed, 3u);
}

}  // namespace
}  // namespace orvane::vm
