/*
 * Carries out the word operations that the inline int64 paths do not finish. Where an int64 path
 * exists it is tried first; otherwise the operands are widened with ToBigInt, computed as BigInt
 * and turned back into a Word, which setBig makes inline again if the value fits. Results that
 * could outgrow the bound go through assign, which refuses before it touches out. Since out may be
 * one of the operands, it is written only once the result is complete.
 */
#include "core/vm/word.hpp"

#include <algorithm>
#include <bit>

namespace orvane::vm {

namespace {

// Stores r into out when it fits the bound.
bool assign(BigInt&& r, Word& out) {
  // The bound is inclusive: 2^1024 - 1 has 1024 bits and passes, 2^1024 has 1025 and is refused.
  if (r.BitLen() > kMaxWordBits) return false;
  out = Word(std::move(r));
  return true;
}

const BigInt& mask256() {
  static const BigInt mask = BigInt(1).ShiftLeft(256) - BigInt(1);
  return mask;
}

}  // namespace

Word Word::FromUint64(uint64_t v) {
  if (v <= static_cast<uint64_t>(INT64_MAX)) return Word(static_cast<int64_t>(v));
  return Word(BigInt(v));
}

// Leading zeros are skipped first, so a 32-byte form of 5 still takes the uint64 path. The width
// is not checked here.
Word Word::FromBytes(std::span<const uint8_t> big_endian) {
  size_t skip = 0;
  while (skip < big_endian.size() && big_endian[skip] == 0) ++skip;
  auto rest = big_endian.subspan(skip);
  if (rest.size() <= 8) {
    uint64_t v = 0;
    for (uint8_t b : rest) v = (v << 8) | b;
    return FromUint64(v);
  }
  return Word(BigInt::FromBytes(rest));
}

Word& Word::operator=(const Word& o) {
  if (this == &o) return *this;
  if (o.big_ == nullptr) {
    SetSmall(o.small_);
  } else if (big_ != nullptr) {
    *big_ = *o.big_;
  } else {
    big_ = new BigInt(*o.big_);
    small_ = 0;
  }
  return *this;
}

// Keeps the canonical form: a BigInt within the int64 range is always stored inline. IsZero and
// compareSlow give wrong answers without this.
void Word::setBig(BigInt&& v) {
  if (v.FitsInt64()) {
    SetSmall(v.ToInt64());
  } else if (big_ != nullptr) {
    *big_ = std::move(v);
  } else {
    big_ = new BigInt(std::move(v));
    small_ = 0;
  }
}

void Word::dropBig() {
  delete big_;
  big_ = nullptr;
}

int Word::Sign() const {
  if (IsSmall()) return (small_ > 0) - (small_ < 0);
  return big_->Sign();
}

uint64_t Word::BitLen() const {
  // Low64 is the magnitude, so -8 counts 4 bits and INT64_MIN counts 64.
  if (IsSmall()) return 64 - std::countl_zero(Low64());
  return big_->BitLen();
}

void Word::FillBytes(std::span<uint8_t> out) const {
  if (!IsSmall()) {
    big_->FillMagnitudeBytes(out);
    return;
  }
  std::fill(out.begin(), out.end(), 0);
  uint64_t v = Low64();
  for (size_t i = out.size(); i > 0 && v != 0; --i, v >>= 8) out[i - 1] = static_cast<uint8_t>(v);
}

types::Hash Word::ToHash() const {
  types::Hash h;
  FillBytes(h.bytes);
  return h;
}

types::Address Word::ToAddress() const {
  types::Address a;
  FillBytes(a.bytes);
  return a;
}

BigInt Word::ToBigInt() const { return IsSmall() ? BigInt(small_) : *big_; }

int Word::compareSlow(const Word& a, const Word& b) {
  // A canonical big word lies outside the int64 range, so its sign decides against a small one.
  if (a.IsSmall()) return b.big_->Sign() > 0 ? -1 : 1;
  if (b.IsSmall()) return a.big_->Sign() > 0 ? 1 : -1;
  auto c = *a.big_ <=> *b.big_;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace detail {

bool AddSlow(const Word& a, const Word& b, Word& out) {
  return assign(a.ToBigInt() + b.ToBigInt(), out);
}

bool SubSlow(const Word& a, const Word& b, Word& out) {
  return assign(a.ToBigInt() - b.ToBigInt(), out);
}

bool MulSlow(const Word& a, const Word& b, Word& out) {
  // Must come before the width estimate: with both operands zero, 0 + 0 - 1 would wrap around and
  // be refused.
  if (a.IsZero() || b.IsZero()) {
    out.SetSmall(0);
    return true;
  }
  // The product needs at least BitLen(a) + BitLen(b) - 1 bits.
  if (a.BitLen() + b.BitLen() - 1 > kMaxWordBits) return false;
  // The estimate can be one bit short (3 * 3 passes as 3 bits, but 9 needs 4), so assign checks
  // the real product.
  return assign(a.ToBigInt() * b.ToBigInt(), out);
}

}  // namespace detail

void Div(const Word& a, const Word& b, Word& out) {
  if (b.IsZero()) {
    out.SetSmall(0);
    return;
  }
  // INT64_MIN / -1 is 2^63, which overflows int64, so that pair goes to BigInt.
  if (a.IsSmall() && b.IsSmall() && !(a.Small() == INT64_MIN && b.Small() == -1)) {
    int64_t x = a.Small(), y = b.Small();
    // For -7 / 2 this gives -3 with remainder -1, stepped to -4 with remainder 1; for -7 / -2 it
    // gives 3, stepped to 4.
    int64_t q = x / y;
    // C++ truncates; step the quotient so the remainder is non-negative.
    if (x % y < 0) q = y > 0 ? q - 1 : q + 1;
    out.SetSmall(q);
    return;
  }
  out = Word(BigInt::DivEuclid(a.ToBigInt(), b.ToBigInt()));
}

void Mod(const Word& a, const Word& b, Word& out) {
  if (b.IsZero()) {
    out.SetSmall(0);
    return;
  }
  if (a.IsSmall() && b.IsSmall()) {
    int64_t x = a.Small(), y = b.Small();
    if (y == -1 || y == 1) {  // also keeps INT64_MIN % -1 from trapping
      out.SetSmall(0);
      return;
    }
    int64_t r = x % y;
    // Adds |b| in unsigned arithmetic, because b may be INT64_MIN, whose magnitude no int64 holds.
    // For -7 mod -2, -1 + 2 = 1.
    if (r < 0) r = static_cast<int64_t>(static_cast<uint64_t>(r) + b.Low64());
    out.SetSmall(r);
    return;
  }
  out = Word(BigInt::ModEuclid(a.ToBigInt(), b.ToBigInt()));
}

bool Exp(const Word& a, const Word& b, Word& out) {
  if (b.Sign() <= 0 || a == Word(1)) {
    out.SetSmall(1);
    return true;
  }
  if (a.IsZero()) {
    out.SetSmall(0);
    return true;
  }
  if (a == Word(-1)) {
    out.SetSmall((b.Low64() & 1) != 0 ? -1 : 1);
    return true;
  }
  // |a| >= 2, so a^b needs at least (BitLen(a) - 1) * b + 1 bits: refuse before any work.
  if (!b.IsSmall() || static_cast<uint64_t>(b.Small()) > kMaxWordBits) return false;
  const uint64_t e = static_cast<uint64_t>(b.Small());
  // Refuses 2^1024 (1 * 1024 + 1 bits) but lets 3^1000 through at 1001; assign refuses that one
  // after the power is computed.
  if ((a.BitLen() - 1) * e + 1 > kMaxWordBits) return false;
  if (a.IsSmall()) {
    int64_t base = a.Small(), acc = 1;
    bool overflow = false;
    // Square and multiply: for 3^5, acc becomes 3, base goes to 9 and 81, then acc is 243. Leaving
    // before the last squaring avoids an overflow in a base no longer needed.
    for (uint64_t rest = e;;) {
      if ((rest & 1) != 0 && __builtin_mul_overflow(acc, base, &acc)) {
        overflow = true;
        break;
      }
      rest >>= 1;
      if (rest == 0) break;
      if (__builtin_mul_overflow(base, base, &base)) {
        overflow = true;
        break;
      }
    }
    if (!overflow) {
      out.SetSmall(acc);
      return true;
    }
  }
  return assign(BigInt::Pow(a.ToBigInt(), e), out);
}

bool And(const Word& a, const Word& b, Word& out) {
  // int64 is two's complement, so the inline case already has unlimited sign extension.
  if (a.IsSmall() && b.IsSmall()) {
    out.SetSmall(a.Small() & b.Small());
    return true;
  }
  // Two negative operands can give a wider result, as in -3 & -2 = -4, so the bound is checked
  // here too.
  return assign(a.ToBigInt() & b.ToBigInt(), out);
}

bool Or(const Word& a, const Word& b, Word& out) {
  if (a.IsSmall() && b.IsSmall()) {
    out.SetSmall(a.Small() | b.Small());
    return true;
  }
  return assign(a.ToBigInt() | b.ToBigInt(), out);
}

bool Xor(const Word& a, const Word& b, Word& out) {
  if (a.IsSmall() && b.IsSmall()) {
    out.SetSmall(a.Small() ^ b.Small());
    return true;
  }
  return assign(a.ToBigInt() ^ b.ToBigInt(), out);
}

bool Not(const Word& a, Word& out) { return assign(a.ToBigInt() ^ mask256(), out); }

bool Shl(uint64_t shift, const Word& value, Word& out) {
  if (shift >= 256 || value.IsZero()) {
    out.SetSmall(0);
    return true;
  }
  // A shift of 63 would not fit the int64 multiplier. Multiplying instead of shifting detects
  // overflow and handles negative values.
  if (value.IsSmall() && shift < 63) {
    int64_t r;
    if (!__builtin_mul_overflow(value.Small(), int64_t{1} << shift, &r)) {
      out.SetSmall(r);
      return true;
    }
  }
  if (value.BitLen() + shift > kMaxWordBits) return false;
  return assign(value.ToBigInt().ShiftLeft(shift), out);
}

void Shr(uint64_t shift, const Word& value, Word& out) {
  if (shift >= 256) {
    out.SetSmall(0);
    return;
  }
  // Shifting an int64 by 64 or more is undefined, so from 63 up the sign alone gives the answer.
  if (value.IsSmall()) {
    // >> on a negative int64 is an arithmetic shift, which rounds toward minus infinity.
    out.SetSmall(shift >= 63 ? (value.Small() < 0 ? -1 : 0) : value.Small() >> shift);
    return;
  }
  out = Word(value.ToBigInt().ShiftRight(shift));
}

}  // namespace orvane::vm
