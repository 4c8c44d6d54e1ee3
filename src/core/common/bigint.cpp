/*
 * Wraps GMP's mpz_t as a signed integer of any size, with conversions from and to text and
 * big-endian bytes, arithmetic and bit operations. Most operations compute into a fresh BigInt and
 * leave their operands alone; += and -= work in place. The byte exports drop the sign, and
 * FillMagnitudeBytes, which LowUint64 builds on, also cuts to the width asked for.
 */
#include "core/common/bigint.hpp"

#include <algorithm>
#include <cstring>

namespace orvane {

BigInt::BigInt(int64_t v) { mpz_init_set_si(v_, v); }

BigInt::BigInt(uint64_t v) {
  mpz_init(v_);
  // Imports v as a single word in the host's byte order, so all 64 bits arrive whatever the width
  // of unsigned long.
  mpz_import(v_, 1, 1, sizeof v, 0, 0, &v);
}

std::optional<BigInt> BigInt::FromDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  // mpz_set_str accepts white space, so the text is checked first: "-12" passes, while "", "-",
  // "+5" and "1 2" are refused.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  BigInt r;
  std::string s(text);
  if (mpz_set_str(r.v_, s.c_str(), 10) != 0) return std::nullopt;
  return r;
}

std::optional<BigInt> BigInt::FromHex(std::string_view digits) {
  // Neither a sign nor a 0x prefix is accepted.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return std::nullopt;
  }
  BigInt r;
  std::string s(digits);
  if (mpz_set_str(r.v_, s.c_str(), 16) != 0) return std::nullopt;
  return r;
}

BigInt BigInt::FromBytes(std::span<const uint8_t> big_endian) {
  BigInt r;
  if (!big_endian.empty()) mpz_import(r.v_, big_endian.size(), 1, 1, 0, 0, big_endian.data());
  return r;
}

BigInt BigInt::FromTwosComplement(std::span<const uint8_t> big_endian) {
  BigInt r = FromBytes(big_endian);
  // A set top bit means negative, so 2^(8 * size) is subtracted: the byte FF gives 255 - 256 = -1,
  // while 00 FF stays 255.
  if (!big_endian.empty() && (big_endian[0] & 0x80)) {
    BigInt modulus = BigInt(1).ShiftLeft(8 * big_endian.size());
    r -= modulus;
  }
  return r;
}

// The sign is ignored and higher bits are dropped: -1 gives 1, and 2^64 + 5 gives 5.
uint64_t BigInt::LowUint64() const {
  uint8_t buf[8];
  FillMagnitudeBytes(buf);
  uint64_t v = 0;
  for (uint8_t b : buf) v = (v << 8) | b;
  return v;
}

std::vector<uint8_t> BigInt::MagnitudeBytes() const {
  // Rounded up to whole bytes: 256 has 9 bits and takes two, 01 00.
  std::vector<uint8_t> out((BitLen() + 7) / 8);
  if (!out.empty()) {
    size_t count = 0;
    mpz_export(out.data(), &count, 1, 1, 0, 0, v_);
  }
  return out;
}

void BigInt::FillMagnitudeBytes(std::span<uint8_t> out) const {
  std::fill(out.begin(), out.end(), 0);
  std::vector<uint8_t> mag = MagnitudeBytes();
  size_t n = std::min(mag.size(), out.size());
  if (n == 0) return;
  // Aligned to the right: 0x010203 becomes 00 01 02 03 in four bytes and 02 03 in two.
  std::memcpy(out.data() + out.size() - n, mag.data() + mag.size() - n, n);
}

std::string BigInt::ToDecimal() const {
  // The two extra characters are for a minus sign and the terminator. mpz_sizeinbase may also be
  // one too high in base 10, hence the trim by strlen.
  std::string s(mpz_sizeinbase(v_, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, v_);
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Lower case with no prefix; -255 gives "-ff", which FromHex does not take back because of the
// sign.
std::string BigInt::ToHex() const {
  std::string s(mpz_sizeinbase(v_, 16) + 2, '\0');
  mpz_get_str(s.data(), 16, v_);
  s.resize(std::strlen(s.c_str()));
  return s;
}

BigInt BigInt::Neg() const {
  BigInt r;
  mpz_neg(r.v_, v_);
  return r;
}

BigInt BigInt::Abs() const {
  BigInt r;
  mpz_abs(r.v_, v_);
  return r;
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_add(r.v_, a.v_, b.v_);
  return r;
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_sub(r.v_, a.v_, b.v_);
  return r;
}

BigInt operator*(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_mul(r.v_, a.v_, b.v_);
  return r;
}

BigInt& BigInt::operator+=(const BigInt& b) {
  mpz_add(v_, v_, b.v_);
  return *this;
}

BigInt& BigInt::operator-=(const BigInt& b) {
  mpz_sub(v_, v_, b.v_);
  return *this;
}

// b must not be zero, or GMP raises a division error. -7 by 3 gives -3 and -7 by -3 gives 3, both
// leaving remainder 2.
BigInt BigInt::DivEuclid(const BigInt& a, const BigInt& b) {
  // mpz_fdiv/cdiv pick the quotient so the remainder is non-negative for either sign of b.
  BigInt q;
  if (b.Sign() > 0) {
    mpz_fdiv_q(q.v_, a.v_, b.v_);
  } else {
    mpz_cdiv_q(q.v_, a.v_, b.v_);
  }
  return q;
}

BigInt BigInt::ModEuclid(const BigInt& a, const BigInt& b) {
  BigInt r;
  // mpz_mod ignores the sign of b and gives a result from 0 to |b| - 1, which matches DivEuclid:
  // -7 by -3 gives 2.
  mpz_mod(r.v_, a.v_, b.v_);
  return r;
}

// The result is exact, so its size grows with e; 0 to the power 0 is 1.
BigInt BigInt::Pow(const BigInt& a, uint64_t e) {
  BigInt r;
  mpz_pow_ui(r.v_, a.v_, e);
  return r;
}

// A negative exp needs an inverse of base modulo m; GMP raises a division error when there is
// none, or when m is zero.
BigInt BigInt::PowMod(const BigInt& base, const BigInt& exp, const BigInt& m) {
  BigInt r;
  mpz_powm(r.v_, base.v_, exp.v_, m.v_);
  return r;
}

BigInt BigInt::ShiftLeft(uint64_t n) const {
  BigInt r;
  mpz_mul_2exp(r.v_, v_, n);
  return r;
}

BigInt BigInt::ShiftRight(uint64_t n) const {
  BigInt r;
  // Rounds towards minus infinity like an arithmetic shift: -5 shifted by 1 is -3, not -2.
  mpz_fdiv_q_2exp(r.v_, v_, n);
  return r;
}

// GMP's bit operations treat negatives as two's complement with endless sign bits, so -1 & 255 is
// 255.
BigInt operator&(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_and(r.v_, a.v_, b.v_);
  return r;
}

BigInt operator|(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_ior(r.v_, a.v_, b.v_);
  return r;
}

BigInt operator^(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_xor(r.v_, a.v_, b.v_);
  return r;
}

// Equals -v - 1, so ~5 is -6; a caller wanting a fixed width must mask the result.
BigInt BigInt::operator~() const {
  BigInt r;
  mpz_com(r.v_, v_);
  return r;
}

}  // namespace orvane
