// Word: a value on the interpreter's stack, a signed integer of arbitrary precision whose
// magnitude is bounded by kMaxWordBits. Values that fit in an int64 live inline; only wider
// ones own a heap BigInt, so ordinary arithmetic never reaches GMP. A Word is always in its
// canonical form (inline whenever the value fits), so both paths give identical results.
// Value type; not safe for concurrent mutation of one value.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"

namespace orvane::vm {

// Widest magnitude a word may have. Four times the 256-bit words contracts work with, so
// products and carries of ordinary arithmetic never reach it, while no instruction can build
// a value big enough to hurt the node.
inline constexpr uint64_t kMaxWordBits = 1024;

// The run ends with this error when an instruction would build a wider word.
inline const Error ErrWordTooLarge = Error::New("word exceeds 1024 bits");

class Word {
 public:
  Word() = default;
  Word(int64_t v) : small_(v) {}  // NOLINT: implicit, words are built from literals
  // Any BigInt; the caller checks FitsBound() where the value comes from outside.
  explicit Word(const BigInt& v) { setBig(BigInt(v)); }
  explicit Word(BigInt&& v) { setBig(std::move(v)); }
  static Word FromUint64(uint64_t v);
  // The bytes read as an unsigned big-endian number; empty gives 0.
  static Word FromBytes(std::span<const uint8_t> big_endian);

  Word(const Word& o) : small_(o.small_), big_(o.big_ != nullptr ? new BigInt(*o.big_) : nullptr) {}
  Word(Word&& o) noexcept : small_(o.small_), big_(std::exchange(o.big_, nullptr)) {}
  Word& operator=(const Word& o);
  Word& operator=(Word&& o) noexcept {
    std::swap(small_, o.small_);
    std::swap(big_, o.big_);
    return *this;
  }
  ~Word() { delete big_; }

  // True when the value is held inline; Small() is then the value.
  bool IsSmall() const { return big_ == nullptr; }
  int64_t Small() const { return small_; }
  void SetSmall(int64_t v) {
    if (big_ != nullptr) dropBig();
    small_ = v;
  }

  bool IsZero() const { return IsSmall() && small_ == 0; }
  int Sign() const;
  // Bits of the magnitude; 0 for zero.
  uint64_t BitLen() const;
  bool FitsBound() const { return BitLen() <= kMaxWordBits; }
  // The magnitude modulo 2^64; the sign is ignored.
  uint64_t Low64() const {
    if (IsSmall())
      return small_ < 0 ? 0 - static_cast<uint64_t>(small_) : static_cast<uint64_t>(small_);
    return big_->LowUint64();
  }
  // The lowest-order out.size() bytes of the magnitude, big-endian, zero-padded in front.
  void FillBytes(std::span<uint8_t> out) const;
  types::Hash ToHash() const;        // 32-byte form
  types::Address ToAddress() const;  // 20-byte address form
  BigInt ToBigInt() const;
  std::string ToDecimal() const { return ToBigInt().ToDecimal(); }

  friend bool operator==(const Word& a, const Word& b) {
    if (a.IsSmall() && b.IsSmall()) return a.small_ == b.small_;
    return compareSlow(a, b) == 0;
  }
  friend std::strong_ordering operator<=>(const Word& a, const Word& b) {
    if (a.IsSmall() && b.IsSmall()) return a.small_ <=> b.small_;
    return compareSlow(a, b) <=> 0;
  }

 private:
  void setBig(BigInt&& v);
  void dropBig();
  static int compareSlow(const Word& a, const Word& b);

  int64_t small_ = 0;
  BigInt* big_ = nullptr;  // owned; set only when the value does not fit in small_
};

namespace detail {
bool AddSlow(const Word& a, const Word& b, Word& out);
bool SubSlow(const Word& a, const Word& b, Word& out);
bool MulSlow(const Word& a, const Word& b, Word& out);
}  // namespace detail

// Arithmetic of the instruction set. `out` may be one of the operands. The functions that
// return bool return false, leaving `out` unchanged, when the result would be wider than
// kMaxWordBits; they find that out before doing any large computation. Add, Sub and Mul are
// inline so the interpreter's common case of two small operands stays in registers.
[[nodiscard]] inline bool Add(const Word& a, const Word& b, Word& out) {
  int64_t r;
  if (a.IsSmall() && b.IsSmall() && !__builtin_add_overflow(a.Small(), b.Small(), &r)) {
    out.SetSmall(r);
    return true;
  }
  return detail::AddSlow(a, b, out);
}
[[nodiscard]] inline bool Sub(const Word& a, const Word& b, Word& out) {
  int64_t r;
  if (a.IsSmall() && b.IsSmall() && !__builtin_sub_overflow(a.Small(), b.Small(), &r)) {
    out.SetSmall(r);
    return true;
  }
  return detail::SubSlow(a, b, out);
}
[[nodiscard]] inline bool Mul(const Word& a, const Word& b, Word& out) {
  int64_t r;
  if (a.IsSmall() && b.IsSmall() && !__builtin_mul_overflow(a.Small(), b.Small(), &r)) {
    out.SetSmall(r);
    return true;
  }
  return detail::MulSlow(a, b, out);
}
// Euclidean quotient and remainder (0 <= r < |b|); both give 0 when b is 0.
void Div(const Word& a, const Word& b, Word& out);
void Mod(const Word& a, const Word& b, Word& out);
// a^b; 1 when b <= 0.
[[nodiscard]] bool Exp(const Word& a, const Word& b, Word& out);
// Two's-complement bit operations with unlimited sign extension.
[[nodiscard]] bool And(const Word& a, const Word& b, Word& out);
[[nodiscard]] bool Or(const Word& a, const Word& b, Word& out);
[[nodiscard]] bool Xor(const Word& a, const Word& b, Word& out);
// a XOR (2^256 - 1).
[[nodiscard]] bool Not(const Word& a, Word& out);
// value × 2^shift; 0 when shift >= 256.
[[nodiscard]] bool Shl(uint64_t shift, const Word& value, Word& out);
// value / 2^shift rounded toward minus infinity; 0 when shift >= 256.
void Shr(uint64_t shift, const Word& value, Word& out);

}  // namespace orvane::vm
