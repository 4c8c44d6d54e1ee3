// A small byte-code builder for interpreter tests, so programs read
// `Push(2) + Push(3) + Op::ADD`, and printers for the values those tests compare.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <utility>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/vm/opcodes.hpp"
#include "core/vm/word.hpp"

// Readable values in failure messages of VM tests.
namespace orvane {
inline void PrintTo(const BigInt& v, std::ostream* os) { *os << v.ToDecimal(); }
namespace vm {
inline void PrintTo(const Word& v, std::ostream* os) { *os << v.ToDecimal(); }
}  // namespace vm
}  // namespace orvane

namespace orvane::testutil {

using Op = vm::OpCode;

class Bytecode {
 public:
  Bytecode() = default;
  Bytecode(Op op) : bytes_{static_cast<uint8_t>(op)} {}  // NOLINT: implicit, for `code + Op::X`
  explicit Bytecode(std::vector<uint8_t> raw) : bytes_(std::move(raw)) {}

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  operator std::vector<uint8_t>() const { return bytes_; }  // NOLINT: pass as code

  Bytecode& operator+=(const Bytecode& o) {
    bytes_.insert(bytes_.end(), o.bytes_.begin(), o.bytes_.end());
    return *this;
  }
  friend Bytecode operator+(Bytecode a, const Bytecode& b) { return a += b; }

 private:
  std::vector<uint8_t> bytes_;
};

// Raw bytes, for truncated instructions and values without an opcode.
inline Bytecode Raw(std::initializer_list<uint8_t> bytes) {
  return Bytecode(std::vector<uint8_t>(bytes));
}

// PUSHn with the given immediate bytes, left-padded with zeros to the smallest PUSH width
// (1, 2, 4, 8, 16 or 32) that holds them.
inline Bytecode PushBytes(std::vector<uint8_t> imm) {
  static constexpr std::pair<size_t, Op> kWidths[] = {{1, Op::PUSH1},   {2, Op::PUSH2},
                                                      {4, Op::PUSH4},   {8, Op::PUSH8},
                                                      {16, Op::PUSH16}, {32, Op::PUSH32}};
  for (auto [width, op] : kWidths) {
    if (imm.size() <= width) {
      std::vector<uint8_t> out{static_cast<uint8_t>(op)};
      out.resize(1 + width - imm.size(), 0);
      out.insert(out.end(), imm.begin(), imm.end());
      return Bytecode(std::move(out));
    }
  }
  return Bytecode();  // wider than 32 bytes: nothing a PUSH can hold
}

// PUSHn of the smallest width holding v (PUSH1 for 0).
inline Bytecode Push(uint64_t v) {
  std::vector<uint8_t> be;
  for (; v != 0; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v));
  if (be.empty()) be.push_back(0);
  return PushBytes(std::move(be));
}

// n copies of code.
inline Bytecode Repeat(const Bytecode& code, size_t n) {
  Bytecode out;
  for (size_t i = 0; i < n; ++i) out += code;
  return out;
}

}  // namespace orvane::testutil
