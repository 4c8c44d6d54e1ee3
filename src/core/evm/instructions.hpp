// The instruction set of the contract machine at the Cancun revision: opcode values and one
// constexpr table of facts per opcode (name, static gas, stack items required, stack change,
// immediate bytes, defined or not) that the interpreter's dispatch and checks both read.
// Constant data; safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>

namespace orvane::evm {

// An unscoped enum, so the values index the 256-entry tables directly and take part in arithmetic
// such as OP_PUSH1 + i. Values with no enumerator are not all undefined: members of the PUSH, DUP,
// SWAP and LOG runs without a name here are reached by offset, for example PUSH3 as OP_PUSH1 + 2.
enum Opcode : uint8_t {
  // The zero value matters: the interpreter pads code with zero bytes, so running off the end of a
  // contract executes STOP.
  OP_STOP = 0x00,
  OP_ADD = 0x01,
  OP_MUL = 0x02,
  OP_SUB = 0x03,
  OP_DIV = 0x04,
  OP_SDIV = 0x05,
  OP_MOD = 0x06,
  OP_SMOD = 0x07,
  OP_ADDMOD = 0x08,
  OP_MULMOD = 0x09,
  OP_EXP = 0x0a,
  OP_SIGNEXTEND = 0x0b,
  OP_LT = 0x10,
  OP_GT = 0x11,
  OP_SLT = 0x12,
  OP_SGT = 0x13,
  OP_EQ = 0x14,
  OP_ISZERO = 0x15,
  OP_AND = 0x16,
  OP_OR = 0x17,
  OP_XOR = 0x18,
  OP_NOT = 0x19,
  OP_BYTE = 0x1a,
  OP_SHL = 0x1b,
  OP_SHR = 0x1c,
  OP_SAR = 0x1d,
  OP_KECCAK256 = 0x20,
  OP_ADDRESS = 0x30,
  OP_BALANCE = 0x31,
  OP_ORIGIN = 0x32,
  OP_CALLER = 0x33,
  OP_CALLVALUE = 0x34,
  OP_CALLDATALOAD = 0x35,
  OP_CALLDATASIZE = 0x36,
  OP_CALLDATACOPY = 0x37,
  OP_CODESIZE = 0x38,
  OP_CODECOPY = 0x39,
  OP_GASPRICE = 0x3a,
  OP_EXTCODESIZE = 0x3b,
  OP_EXTCODECOPY = 0x3c,
  OP_RETURNDATASIZE = 0x3d,
  OP_RETURNDATACOPY = 0x3e,
  OP_EXTCODEHASH = 0x3f,
  OP_BLOCKHASH = 0x40,
  OP_COINBASE = 0x41,
  OP_TIMESTAMP = 0x42,
  OP_NUMBER = 0x43,
  OP_PREVRANDAO = 0x44,
  OP_GASLIMIT = 0x45,
  OP_CHAINID = 0x46,
  OP_SELFBALANCE = 0x47,
  OP_BASEFEE = 0x48,
  OP_BLOBHASH = 0x49,
  OP_BLOBBASEFEE = 0x4a,
  OP_POP = 0x50,
  OP_MLOAD = 0x51,
  OP_MSTORE = 0x52,
  OP_MSTORE8 = 0x53,
  OP_SLOAD = 0x54,
  OP_SSTORE = 0x55,
  OP_JUMP = 0x56,
  OP_JUMPI = 0x57,
  OP_PC = 0x58,
  OP_MSIZE = 0x59,
  OP_GAS = 0x5a,
  OP_JUMPDEST = 0x5b,
  OP_TLOAD = 0x5c,
  OP_TSTORE = 0x5d,
  OP_MCOPY = 0x5e,
  OP_PUSH0 = 0x5f,
  // PUSH1 to PUSH32 must stay contiguous, because both the table and the interpreter derive the
  // immediate length from the distance to this value: 0x73 - 0x60 + 1 = 20 bytes for PUSH20.
  OP_PUSH1 = 0x60,
  OP_PUSH2 = 0x61,
  OP_PUSH4 = 0x63,
  OP_PUSH20 = 0x73,
  OP_PUSH32 = 0x7f,
  OP_DUP1 = 0x80,
  OP_DUP16 = 0x8f,
  OP_SWAP1 = 0x90,
  OP_SWAP16 = 0x9f,
  OP_LOG0 = 0xa0,
  OP_LOG4 = 0xa4,
  OP_CREATE = 0xf0,
  OP_CALL = 0xf1,
  OP_CALLCODE = 0xf2,
  OP_RETURN = 0xf3,
  OP_DELEGATECALL = 0xf4,
  OP_CREATE2 = 0xf5,
  OP_STATICCALL = 0xfa,
  OP_REVERT = 0xfd,
  // A defined opcode whose execution fails by design. It passes the table checks and ends with its
  // own status, unlike a byte that has no entry.
  OP_INVALID = 0xfe,
  OP_SELFDESTRUCT = 0xff,
};

// The defaults describe an undefined opcode, so an entry that is never set needs no further
// marking.
struct InstructionTraits {
  const char* name = nullptr;  // null for opcodes undefined at Cancun
  // The largest value is 32000 for CREATE and CREATE2, just under the int16_t limit of 32767; a
  // higher static cost needs a wider type here and in the interpreter's Checks.
  int16_t gas = 0;             // static part of the cost, charged before the instruction runs
  uint8_t stack_required = 0;  // items that must be on the stack
  // Results minus operands, so it can differ from the negated stack_required: CALL takes 7 items
  // and leaves 1, giving -6.
  int8_t stack_change = 0;     // items after minus items before
  uint8_t immediate = 0;       // bytes of immediate data following the opcode (PUSHn)
  // Separates a real opcode with all-zero figures, such as STOP, from a value without an entry.
  bool defined = false;
};

namespace detail {
// Starts from 256 undefined entries and fills in the defined ones at compile time. The gas figure
// is only the fixed part: SSTORE has 0 because its whole cost depends on the slot, while MSTORE
// has 3 and the interpreter adds any memory growth.
constexpr std::array<InstructionTraits, 256> MakeTraits() {
  std::array<InstructionTraits, 256> t{};
  // Writes an entry with no immediate bytes, which is why the PUSH1 to PUSH32 loop builds its
  // entries itself.
  auto set = [&t](uint8_t op, const char* name, int16_t gas, uint8_t req, int8_t change) {
    t[op] = InstructionTraits{name, gas, req, change, 0, true};
  };
  set(OP_STOP, "STOP", 0, 0, 0);
  set(OP_ADD, "ADD", 3, 2, -1);
  set(OP_MUL, "MUL", 5, 2, -1);
  set(OP_SUB, "SUB", 3, 2, -1);
  set(OP_DIV, "DIV", 5, 2, -1);
  set(OP_SDIV, "SDIV", 5, 2, -1);
  set(OP_MOD, "MOD", 5, 2, -1);
  set(OP_SMOD, "SMOD", 5, 2, -1);
  set(OP_ADDMOD, "ADDMOD", 8, 3, -2);
  set(OP_MULMOD, "MULMOD", 8, 3, -2);
  set(OP_EXP, "EXP", 10, 2, -1);
  set(OP_SIGNEXTEND, "SIGNEXTEND", 5, 2, -1);
  set(OP_LT, "LT", 3, 2, -1);
  set(OP_GT, "GT", 3, 2, -1);
  set(OP_SLT, "SLT", 3, 2, -1);
  set(OP_SGT, "SGT", 3, 2, -1);
  set(OP_EQ, "EQ", 3, 2, -1);
  set(OP_ISZERO, "ISZERO", 3, 1, 0);
  set(OP_AND, "AND", 3, 2, -1);
  set(OP_OR, "OR", 3, 2, -1);
  set(OP_XOR, "XOR", 3, 2, -1);
  set(OP_NOT, "NOT", 3, 1, 0);
  set(OP_BYTE, "BYTE", 3, 2, -1);
  set(OP_SHL, "SHL", 3, 2, -1);
  set(OP_SHR, "SHR", 3, 2, -1);
  set(OP_SAR, "SAR", 3, 2, -1);
  set(OP_KECCAK256, "KECCAK256", 30, 2, -1);
  set(OP_ADDRESS, "ADDRESS", 2, 0, 1);
  // Account-reading instructions carry the warm cost statically; a cold access adds the rest.
  set(OP_BALANCE, "BALANCE", 100, 1, 0);
  set(OP_ORIGIN, "ORIGIN", 2, 0, 1);
  set(OP_CALLER, "CALLER", 2, 0, 1);
  set(OP_CALLVALUE, "CALLVALUE", 2, 0, 1);
  set(OP_CALLDATALOAD, "CALLDATALOAD", 3, 1, 0);
  set(OP_CALLDATASIZE, "CALLDATASIZE", 2, 0, 1);
  set(OP_CALLDATACOPY, "CALLDATACOPY", 3, 3, -3);
  set(OP_CODESIZE, "CODESIZE", 2, 0, 1);
  set(OP_CODECOPY, "CODECOPY", 3, 3, -3);
  set(OP_GASPRICE, "GASPRICE", 2, 0, 1);
  set(OP_EXTCODESIZE, "EXTCODESIZE", 100, 1, 0);
  set(OP_EXTCODECOPY, "EXTCODECOPY", 100, 4, -4);
  set(OP_RETURNDATASIZE, "RETURNDATASIZE", 2, 0, 1);
  set(OP_RETURNDATACOPY, "RETURNDATACOPY", 3, 3, -3);
  set(OP_EXTCODEHASH, "EXTCODEHASH", 100, 1, 0);
  set(OP_BLOCKHASH, "BLOCKHASH", 20, 1, 0);
  set(OP_COINBASE, "COINBASE", 2, 0, 1);
  set(OP_TIMESTAMP, "TIMESTAMP", 2, 0, 1);
  set(OP_NUMBER, "NUMBER", 2, 0, 1);
  set(OP_PREVRANDAO, "PREVRANDAO", 2, 0, 1);
  set(OP_GASLIMIT, "GASLIMIT", 2, 0, 1);
  set(OP_CHAINID, "CHAINID", 2, 0, 1);
  set(OP_SELFBALANCE, "SELFBALANCE", 5, 0, 1);
  set(OP_BASEFEE, "BASEFEE", 2, 0, 1);
  set(OP_BLOBHASH, "BLOBHASH", 3, 1, 0);
  set(OP_BLOBBASEFEE, "BLOBBASEFEE", 2, 0, 1);
  set(OP_POP, "POP", 2, 1, -1);
  set(OP_MLOAD, "MLOAD", 3, 1, 0);
  set(OP_MSTORE, "MSTORE", 3, 2, -2);
  set(OP_MSTORE8, "MSTORE8", 3, 2, -2);
  set(OP_SLOAD, "SLOAD", 100, 1, 0);
  set(OP_SSTORE, "SSTORE", 0, 2, -2);
  set(OP_JUMP, "JUMP", 8, 1, -1);
  set(OP_JUMPI, "JUMPI", 10, 2, -2);
  set(OP_PC, "PC", 2, 0, 1);
  set(OP_MSIZE, "MSIZE", 2, 0, 1);
  set(OP_GAS, "GAS", 2, 0, 1);
  set(OP_JUMPDEST, "JUMPDEST", 1, 0, 0);
  set(OP_TLOAD, "TLOAD", 100, 1, 0);
  set(OP_TSTORE, "TSTORE", 100, 2, -2);
  set(OP_MCOPY, "MCOPY", 3, 3, -3);
  set(OP_PUSH0, "PUSH0", 2, 0, 1);
  // Spelled out because the table keeps only pointers to names, and string literals live for the
  // whole program.
  constexpr const char* kPush[] = {
      "PUSH1",  "PUSH2",  "PUSH3",  "PUSH4",  "PUSH5",  "PUSH6",  "PUSH7",  "PUSH8",
      "PUSH9",  "PUSH10", "PUSH11", "PUSH12", "PUSH13", "PUSH14", "PUSH15", "PUSH16",
      "PUSH17", "PUSH18", "PUSH19", "PUSH20", "PUSH21", "PUSH22", "PUSH23", "PUSH24",
      "PUSH25", "PUSH26", "PUSH27", "PUSH28", "PUSH29", "PUSH30", "PUSH31", "PUSH32"};
  // The immediate is one byte longer than the index: i = 3 gives opcode 0x63, PUSH4, with 4 bytes.
  for (int i = 0; i < 32; ++i) {
    t[OP_PUSH1 + i] = InstructionTraits{kPush[i], 3, 0, 1, static_cast<uint8_t>(i + 1), true};
  }
  constexpr const char* kDup[] = {"DUP1",  "DUP2",  "DUP3",  "DUP4",  "DUP5",  "DUP6",
                                  "DUP7",  "DUP8",  "DUP9",  "DUP10", "DUP11", "DUP12",
                                  "DUP13", "DUP14", "DUP15", "DUP16"};
  constexpr const char* kSwap[] = {"SWAP1",  "SWAP2",  "SWAP3",  "SWAP4",  "SWAP5",  "SWAP6",
                                   "SWAP7",  "SWAP8",  "SWAP9",  "SWAP10", "SWAP11", "SWAP12",
                                   "SWAP13", "SWAP14", "SWAP15", "SWAP16"};
  // DUPn reads the nth item and adds a copy, so it needs n items. SWAPn exchanges the top with the
  // item n below it, so it needs n + 1: DUP16 requires 16 and SWAP16 requires 17.
  for (int i = 0; i < 16; ++i) {
    set(static_cast<uint8_t>(OP_DUP1 + i), kDup[i], 3, static_cast<uint8_t>(i + 1), 1);
    set(static_cast<uint8_t>(OP_SWAP1 + i), kSwap[i], 3, static_cast<uint8_t>(i + 2), 0);
  }
  constexpr const char* kLog[] = {"LOG0", "LOG1", "LOG2", "LOG3", "LOG4"};
  // Two operands give the memory range and each topic adds one more, along with 375 gas. LOG4
  // therefore costs 375 + 1500 = 1875, requires 6 items and removes all 6.
  for (int i = 0; i <= 4; ++i) {
    set(static_cast<uint8_t>(OP_LOG0 + i), kLog[i], static_cast<int16_t>(375 + 375 * i),
        static_cast<uint8_t>(2 + i), static_cast<int8_t>(-2 - i));
  }
  set(OP_CREATE, "CREATE", 32000, 3, -2);
  set(OP_CALL, "CALL", 100, 7, -6);
  set(OP_CALLCODE, "CALLCODE", 100, 7, -6);
  set(OP_RETURN, "RETURN", 0, 2, -2);
  set(OP_DELEGATECALL, "DELEGATECALL", 100, 6, -5);
  set(OP_CREATE2, "CREATE2", 32000, 4, -3);
  set(OP_STATICCALL, "STATICCALL", 100, 6, -5);
  set(OP_REVERT, "REVERT", 0, 2, -2);
  set(OP_INVALID, "INVALID", 0, 0, 0);
  set(OP_SELFDESTRUCT, "SELFDESTRUCT", 5000, 1, -1);
  return t;
}
}  // namespace detail

// Being constexpr, the table is built during compilation, so there is no start-up order to
// respect; being inline, it is one object shared by all translation units that include the header.
inline constexpr std::array<InstructionTraits, 256> kInstructionTraits = detail::MakeTraits();

// The most items the stack holds.
inline constexpr int kStackLimit = 1024;

}  // namespace orvane::evm
