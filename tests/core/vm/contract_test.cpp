/*
 * Pins down how a contract's code is read and what the opcode table holds. The first test builds a
 * contract with NewContract and reads back its fields, opcodes and bytes, including positions
 * beyond the code. The second walks all 256 byte values and compares name and gas cost with a list
 * kept in the test, then checks immediate widths. The tests share no state and execute no
 * bytecode.
 */
#include "core/vm/contract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vm/opcodes.hpp"

namespace orvane::vm {
namespace {

// NewContract takes a storage argument even though no bytecode runs here, so reads give a default
// hash and writes are dropped.
class NoStorage : public ContractStorage {
 public:
  types::Hash Get(const types::Hash&) override { return {}; }
  void Set(const types::Hash&, const types::Hash&) override {}
};

TEST(ContractTest, BytesPastTheEndReadAsZero) {
  NoStorage storage;
  types::Address caller, self;
  // The two addresses differ in one byte, so swapping the caller and self arguments would fail the
  // checks below.
  caller.bytes[19] = 1;
  self.bytes[19] = 2;
  Contract c = NewContract(caller, self, BigInt(7), 100, {0x60, 0xAA}, storage);
  EXPECT_EQ(c.Caller, caller);
  EXPECT_EQ(c.Address, self);
  EXPECT_EQ(c.Value, BigInt(7));
  EXPECT_EQ(c.Gas.Remaining(), 100u);
  EXPECT_EQ(c.GetOp(0), OpCode::PUSH1);
  EXPECT_EQ(c.GetOp(2), OpCode::STOP);
  EXPECT_EQ(c.GetOp(UINT64_MAX), OpCode::STOP);
  EXPECT_EQ(c.GetBytesAt(1, 2), (types::Bytes{0xAA, 0x00}));
  EXPECT_EQ(c.GetBytesAt(2, 2), (types::Bytes{0x00, 0x00}));
  // UINT64_MAX + 3 wraps to 2, which equals the code length, so a bounds check on the sum alone
  // would let this read through.
  EXPECT_EQ(c.GetBytesAt(UINT64_MAX, 3), (types::Bytes{0, 0, 0}));
}

TEST(ContractTest, OpcodeTable) {
  // Every named opcode with its cost, in value order.
  struct Entry {
    uint8_t value;
    const char* name;
    uint64_t gas;
  } entries[] = {
      {0x00, "STOP", 0},       {0x01, "ADD", 3},
      {0x02, "MUL", 5},        {0x03, "SUB", 3},
      {0x04, "DIV", 5},        {0x06, "MOD", 5},
      {0x0a, "EXP", 50},       {0x10, "LT", 3},
      {0x11, "GT", 3},         {0x14, "EQ", 3},
      {0x15, "ISZERO", 3},     {0x16, "AND", 3},
      {0x17, "OR", 3},         {0x18, "XOR", 3},
      {0x19, "NOT", 3},        {0x1b, "SHL", 3},
      {0x1c, "SHR", 3},        {0x20, "SHA256", 36},
      {0x21, "KECCAK256", 36}, {0x31, "BALANCE", 20},
      {0x33, "CALLER", 2},     {0x34, "CALLVALUE", 2},
      {0x42, "TIMESTAMP", 2},  {0x43, "NUMBER", 2},
      {0x45, "GASLIMIT", 2},   {0x50, "POP", 2},
      {0x51, "MLOAD", 3},      {0x52, "MSTORE", 3},
      {0x53, "MSTORE8", 3},    {0x54, "SLOAD", 200},
      {0x55, "SSTORE", 5000},  {0x56, "JUMP", 8},
      {0x57, "JUMPI", 10},     {0x58, "PC", 2},
      {0x59, "MSIZE", 2},      {0x5a, "GAS", 2},
      {0x5b, "JUMPDEST", 1},   {0x60, "PUSH1", 3},
      {0x61, "PUSH2", 3},      {0x63, "PUSH4", 3},
      {0x67, "PUSH8", 3},      {0x6f, "PUSH16", 3},
      {0x7f, "PUSH32", 3},     {0x80, "DUP1", 3},
      {0x81, "DUP2", 3},       {0x90, "SWAP1", 3},
      {0x91, "SWAP2", 3},      {0xa0, "LOG0", 375},
      {0xa1, "LOG1", 750},     {0xa2, "LOG2", 1125},
      {0xa3, "LOG3", 1500},    {0xf0, "CREATE", 53000},
      {0xf1, "CALL", 2600},    {0xf3, "RETURN", 0},
      {0xfd, "REVERT", 0},     {0xff, "SELFDESTRUCT", 5000},
  };
  ASSERT_EQ(std::size(entries), 56u);
  size_t next = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int v = 0; v < 256; ++v) {
    const auto op = static_cast<OpCode>(v);
    // The cursor moves only on a match, so entries must stay in ascending order. A misplaced entry
    // would block the cursor and make later named opcodes be compared with UNKNOWN.
    if (next < std::size(entries) && entries[next].value == v) {
      EXPECT_EQ(String(op), entries[next].name);
      EXPECT_EQ(GasCost(op), entries[next].gas) << entries[next].name;
      ++next;
    } else {
      EXPECT_EQ(String(op), "UNKNOWN") << v;
      EXPECT_EQ(GasCost(op), 3u) << v;
    }
  }
  const std::pair<OpCode, int> widths[] = {{OpCode::PUSH1, 1},   {OpCode::PUSH2, 2},
                                           {OpCode::PUSH4, 4},   {OpCode::PUSH8, 8},
                                           {OpCode::PUSH16, 16}, {OpCode::PUSH32, 32}};
  for (auto [op, n] : widths) EXPECT_EQ(kOpTable[static_cast<uint8_t>(op)].immediate, n);
  // 0x62 lies between PUSH2 and PUSH4 but has no name, so it carries no immediate bytes.
  EXPECT_EQ(kOpTable[0x62].immediate, 0);
}

}  // namespace
}  // namespace orvane::vm
