// The interpreter's instruction set: opcode values and one constexpr table holding each
// opcode's name, static gas cost and immediate size. The table is never written, so it is
// safe to read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane::vm {

enum class OpCode : uint8_t {
  STOP = 0x00,
  ADD = 0x01,
  MUL = 0x02,
  SUB = 0x03,
  DIV = 0x04,
  MOD = 0x06,
  EXP = 0x0a,
  LT = 0x10,
  GT = 0x11,
  EQ = 0x14,
  ISZERO = 0x15,
  AND = 0x16,
  OR = 0x17,
  XOR = 0x18,
  NOT = 0x19,
  SHL = 0x1b,
  SHR = 0x1c,
  SHA256 = 0x20,
  KECCAK256 = 0x21,
  BALANCE = 0x31,
  CALLER = 0x33,
  CALLVALUE = 0x34,
  TIMESTAMP = 0x42,
  NUMBER = 0x43,
  GASLIMIT = 0x45,
  POP = 0x50,
  MLOAD = 0x51,
  MSTORE = 0x52,
  MSTORE8 = 0x53,
  SLOAD = 0x54,
  SSTORE = 0x55,
  JUMP = 0x56,
  JUMPI = 0x57,
  PC = 0x58,
  MSIZE = 0x59,
  GAS = 0x5a,
  JUMPDEST = 0x5b,
  PUSH1 = 0x60,
  PUSH2 = 0x61,
  PUSH4 = 0x63,
  PUSH8 = 0x67,
  PUSH16 = 0x6f,
  PUSH32 = 0x7f,
  DUP1 = 0x80,
  DUP2 = 0x81,
  SWAP1 = 0x90,
  SWAP2 = 0x91,
  LOG0 = 0xa0,
  LOG1 = 0xa1,
  LOG2 = 0xa2,
  LOG3 = 0xa3,
  CREATE = 0xf0,
  CALL = 0xf1,
  RETURN = 0xf3,
  REVERT = 0xfd,
  SELFDESTRUCT = 0xff,
};

struct OpInfo {
  const char* name;   // nullptr for a value without an opcode
  uint32_t gas;       // static cost charged before the instruction runs
  uint8_t immediate;  // bytes of inline data following the opcode (PUSHn)
};

// Cost of a value that names no opcode.
inline constexpr uint32_t kUnknownOpGas = 3;

namespace detail {
constexpr std::array<OpInfo, 256> MakeOpTable() {
  std::array<OpInfo, 256> t{};
  for (auto& e : t) e = {nullptr, kUnknownOpGas, 0};
  auto set = [&t](OpCode op, const char* name, uint32_t gas, uint8_t imm = 0) {
    t[static_cast<uint8_t>(op)] = {name, gas, imm};
  };
  set(OpCode::STOP, "STOP", 0);
  set(OpCode::ADD, "ADD", 3);
  set(OpCode::MUL, "MUL", 5);
  set(OpCode::SUB, "SUB", 3);
  set(OpCode::DIV, "DIV", 5);
  set(OpCode::MOD, "MOD", 5);
  set(OpCode::EXP, "EXP", 50);
  set(OpCode::LT, "LT", 3);
  set(OpCode::GT, "GT", 3);
  set(OpCode::EQ, "EQ", 3);
  set(OpCode::ISZERO, "ISZERO", 3);
  set(OpCode::AND, "AND", 3);
  set(OpCode::OR, "OR", 3);
  set(OpCode::XOR, "XOR", 3);
  set(OpCode::NOT, "NOT", 3);
  set(OpCode::SHL, "SHL", 3);
  set(OpCode::SHR, "SHR", 3);
  set(OpCode::SHA256, "SHA256", 36);
  set(OpCode::KECCAK256, "KECCAK256", 36);
  set(OpCode::BALANCE, "BALANCE", 20);
  set(OpCode::CALLER, "CALLER", 2);
  set(OpCode::CALLVALUE, "CALLVALUE", 2);
  set(OpCode::TIMESTAMP, "TIMESTAMP", 2);
  set(OpCode::NUMBER, "NUMBER", 2);
  set(OpCode::GASLIMIT, "GASLIMIT", 2);
  set(OpCode::POP, "POP", 2);
  set(OpCode::MLOAD, "MLOAD", 3);
  set(OpCode::MSTORE, "MSTORE", 3);
  set(OpCode::MSTORE8, "MSTORE8", 3);
  set(OpCode::SLOAD, "SLOAD", 200);
  set(OpCode::SSTORE, "SSTORE", 5000);
  set(OpCode::JUMP, "JUMP", 8);
  set(OpCode::JUMPI, "JUMPI", 10);
  set(OpCode::PC, "PC", 2);
  set(OpCode::MSIZE, "MSIZE", 2);
  set(OpCode::GAS, "GAS", 2);
  set(OpCode::JUMPDEST, "JUMPDEST", 1);
  set(OpCode::PUSH1, "PUSH1", 3, 1);
  set(OpCode::PUSH2, "PUSH2", 3, 2);
  set(OpCode::PUSH4, "PUSH4", 3, 4);
  set(OpCode::PUSH8, "PUSH8", 3, 8);
  set(OpCode::PUSH16, "PUSH16", 3, 16);
  set(OpCode::PUSH32, "PUSH32", 3, 32);
  set(OpCode::DUP1, "DUP1", 3);
  set(OpCode::DUP2, "DUP2", 3);
  set(OpCode::SWAP1, "SWAP1", 3);
  set(OpCode::SWAP2, "SWAP2", 3);
  set(OpCode::LOG0, "LOG0", 375);
  set(OpCode::LOG1, "LOG1", 750);
  set(OpCode::LOG2, "LOG2", 1125);
  set(OpCode::LOG3, "LOG3", 1500);
  set(OpCode::CREATE, "CREATE", 53000);
  set(OpCode::CALL, "CALL", 2600);
  set(OpCode::RETURN, "RETURN", 0);
  set(OpCode::REVERT, "REVERT", 0);
  set(OpCode::SELFDESTRUCT, "SELFDESTRUCT", 5000);
  return t;
}
}  // namespace detail

inline constexpr std::array<OpInfo, 256> kOpTable = detail::MakeOpTable();

// The opcode's name, or "UNKNOWN" for a value without one.
constexpr std::string_view String(OpCode op) {
  const char* name = kOpTable[static_cast<uint8_t>(op)].name;
  return name != nullptr ? std::string_view(name) : std::string_view("UNKNOWN");
}

// The opcode's static gas cost; 3 for a value without an opcode.
constexpr uint64_t GasCost(OpCode op) { return kOpTable[static_cast<uint8_t>(op)].gas; }

namespace detail {
constexpr size_t CountNamedOps() {
  size_t n = 0;
  for (const auto& e : kOpTable) n += e.name != nullptr;
  return n;
}
static_assert(CountNamedOps() == 56);
}  // namespace detail

}  // namespace orvane::vm
