// BigInt: an arbitrary-precision signed integer, the only wrapper over GMP in the project.
// Value semantics; not safe for concurrent mutation of one value (like any value type).
// Division and remainder are Euclidean; bitwise operations act on the two's-complement form
// with unlimited sign extension.
#pragma once

#include <gmp.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class BigInt {
 public:
  BigInt() { mpz_init(v_); }
  BigInt(int v) : BigInt(static_cast<int64_t>(v)) {}  // NOLINT: implicit for literals
  BigInt(int64_t v);                                  // NOLINT
  BigInt(uint64_t v);                                 // NOLINT
  BigInt(const BigInt& o) { mpz_init_set(v_, o.v_); }
  BigInt(BigInt&& o) noexcept {
    mpz_init(v_);
    mpz_swap(v_, o.v_);
  }
  BigInt& operator=(const BigInt& o) {
    if (this != &o) mpz_set(v_, o.v_);
    return *this;
  }
  BigInt& operator=(BigInt&& o) noexcept {
    mpz_swap(v_, o.v_);
    return *this;
  }
  ~BigInt() { mpz_clear(v_); }

  // Parses decimal text with an optional leading '-'; nullopt on anything else.
  static std::optional<BigInt> FromDecimal(std::string_view text);
  // Parses hex digits (no prefix, no sign); nullopt on anything else or empty text.
  static std::optional<BigInt> FromHex(std::string_view digits);
  // The non-negative integer whose big-endian bytes these are (empty gives zero).
  static BigInt FromBytes(std::span<const uint8_t> big_endian);
  // Interprets 2^bits-wide two's-complement bytes (big-endian) as a signed value.
  static BigInt FromTwosComplement(std::span<const uint8_t> big_endian);

  int Sign() const { return mpz_sgn(v_); }
  bool IsZero() const { return Sign() == 0; }
  // Number of bits of the magnitude (0 for zero).
  size_t BitLen() const { return IsZero() ? 0 : mpz_sizeinbase(v_, 2); }
  bool FitsInt64() const { return mpz_fits_slong_p(v_) != 0; }
  bool FitsUint64() const { return Sign() >= 0 && BitLen() <= 64; }
  int64_t ToInt64() const { return mpz_get_si(v_); }
  // The low 64 bits of the magnitude (the sign is ignored).
  uint64_t LowUint64() const;

  // Magnitude, big-endian, without leading zero bytes; empty for zero.
  std::vector<uint8_t> MagnitudeBytes() const;
  // The low `size` bytes of the magnitude, big-endian, left-padded with zeros.
  void FillMagnitudeBytes(std::span<uint8_t> out) const;
  std::string ToDecimal() const;
  // Lower-case hex of the magnitude without prefix or leading zeros ("0" for zero),
  // preceded by '-' when negative.
  std::string ToHex() const;

  BigInt Neg() const;
  BigInt Abs() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  BigInt& operator+=(const BigInt& b);
  BigInt& operator-=(const BigInt& b);
  // Euclidean quotient and remainder (remainder always >= 0); b must not be zero.
  static BigInt DivEuclid(const BigInt& a, const BigInt& b);
  static BigInt ModEuclid(const BigInt& a, const BigInt& b);
  // a^e for e >= 0.
  static BigInt Pow(const BigInt& a, uint64_t e);
  // base^exp mod m for exp >= 0 and m > 0 (the result is in [0, m)).
  static BigInt PowMod(const BigInt& base, const BigInt& exp, const BigInt& m);
  BigInt ShiftLeft(uint64_t n) const;
  // Arithmetic shift right: rounds toward minus infinity.
  BigInt ShiftRight(uint64_t n) const;
  friend BigInt operator&(const BigInt& a, const BigInt& b);
  friend BigInt operator|(const BigInt& a, const BigInt& b);
  friend BigInt operator^(const BigInt& a, const BigInt& b);
  BigInt operator~() const;

  friend bool operator==(const BigInt& a, const BigInt& b) { return mpz_cmp(a.v_, b.v_) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    int c = mpz_cmp(a.v_, b.v_);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  mpz_t v_;
};

}  // namespace orvane
