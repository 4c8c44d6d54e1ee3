// Uint256: the contract machine's 256-bit word, four 64-bit limbs (least significant first),
// with the arithmetic the instruction set needs, all modulo 2^256. A plain value type: copy it
// freely; no operation allocates or throws.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace orvane::evm {

__extension__ typedef unsigned __int128 Uint128;  // the compiler's double-limb type

struct Uint256 {
  uint64_t w[4] = {0, 0, 0, 0};

  constexpr Uint256() = default;
  constexpr Uint256(uint64_t v) : w{v, 0, 0, 0} {}  // NOLINT: implicit, as for any integer
  constexpr Uint256(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) : w{w0, w1, w2, w3} {}

  // The value of up to 32 big-endian bytes (right-aligned; longer input keeps its last 32).
  static Uint256 FromBigEndian(std::span<const uint8_t> bytes) {
    if (bytes.size() > 32) bytes = bytes.subspan(bytes.size() - 32);
    uint8_t buf[32] = {};
    std::memcpy(buf + 32 - bytes.size(), bytes.data(), bytes.size());
    return FromBigEndian32(buf);
  }
  static Uint256 FromBigEndian32(const uint8_t* b) {
    Uint256 r;
    for (int i = 0; i < 4; ++i) {
      uint64_t limb;
      std::memcpy(&limb, b + 8 * (3 - i), 8);
      r.w[i] = __builtin_bswap64(limb);
    }
    return r;
  }
  void ToBigEndian(uint8_t* out) const {
    for (int i = 0; i < 4; ++i) {
      uint64_t limb = __builtin_bswap64(w[i]);
      std::memcpy(out + 8 * (3 - i), &limb, 8);
    }
  }
  std::array<uint8_t, 32> Bytes() const {
    std::array<uint8_t, 32> out;
    ToBigEndian(out.data());
    return out;
  }

  constexpr bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  explicit constexpr operator bool() const { return !IsZero(); }
  // True when the value fits in 64 bits.
  constexpr bool FitsUint64() const { return (w[1] | w[2] | w[3]) == 0; }
  // Number of significant bits (0 for zero).
  constexpr unsigned BitLen() const {
    for (int i = 3; i >= 0; --i) {
      if (w[i] != 0) return 64 * i + 64 - __builtin_clzll(w[i]);
    }
    return 0;
  }
  constexpr unsigned ByteLen() const { return (BitLen() + 7) / 8; }
  constexpr bool IsNegative() const { return (w[3] >> 63) != 0; }

  // "0x" and lower-case hex without leading zeros ("0x0" for zero).
  std::string Hex() const;
  // Hex text with or without "0x"; false on anything else or more than 256 bits.
  static bool FromHex(std::string_view text, Uint256& out);

  friend constexpr bool operator==(const Uint256& a, const Uint256& b) {
    return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
  }
  friend constexpr std::strong_ordering operator<=>(const Uint256& a, const Uint256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i])
        return a.w[i] < b.w[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
  }

  friend constexpr Uint256 operator+(const Uint256& a, const Uint256& b) {
    Uint256 r;
    Uint128 c = 0;
    for (int i = 0; i < 4; ++i) {
      c += static_cast<Uint128>(a.w[i]) + b.w[i];
      r.w[i] = static_cast<uint64_t>(c);
      c >>= 64;
    }
    return r;
  }
  friend constexpr Uint256 operator-(const Uint256& a, const Uint256& b) {
    Uint256 r;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      uint64_t d = a.w[i] - b.w[i];
      uint64_t b1 = a.w[i] < b.w[i];
      r.w[i] = d - borrow;
      borrow = b1 | (d < borrow);
    }
    return r;
  }
  constexpr Uint256 operator-() const { return Uint256() - *this; }
  friend constexpr Uint256 operator*(const Uint256& a, const Uint256& b) {
    Uint256 r;
    for (int i = 0; i < 4; ++i) {
      uint64_t carry = 0;
      for (int j = 0; i + j < 4; ++j) {
        Uint128 p = static_cast<Uint128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
        r.w[i + j] = static_cast<uint64_t>(p);
        carry = static_cast<uint64_t>(p >> 64);
      }
    }
    return r;
  }
  friend constexpr Uint256 operator&(const Uint256& a, const Uint256& b) {
    return {a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]};
  }
  friend constexpr Uint256 operator|(const Uint256& a, const Uint256& b) {
    return {a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]};
  }
  friend constexpr Uint256 operator^(const Uint256& a, const Uint256& b) {
    return {a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]};
  }
  constexpr Uint256 operator~() const { return {~w[0], ~w[1], ~w[2], ~w[3]}; }

  // Shifts by any amount; 256 and more give zero.
  friend constexpr Uint256 operator<<(const Uint256& a, uint64_t n) {
    if (n >= 256) return {};
    Uint256 r;
    const unsigned limbs = static_cast<unsigned>(n / 64), bits = static_cast<unsigned>(n % 64);
    for (int i = 3; i >= static_cast<int>(limbs); --i) {
      uint64_t v = a.w[i - limbs] << bits;
      if (bits != 0 && i - static_cast<int>(limbs) - 1 >= 0) {
        v |= a.w[i - limbs - 1] >> (64 - bits);
      }
      r.w[i] = v;
    }
    return r;
  }
  friend constexpr Uint256 operator>>(const Uint256& a, uint64_t n) {
    if (n >= 256) return {};
    Uint256 r;
    const unsigned limbs = static_cast<unsigned>(n / 64), bits = static_cast<unsigned>(n % 64);
    for (unsigned i = 0; i + limbs < 4; ++i) {
      uint64_t v = a.w[i + limbs] >> bits;
      if (bits != 0 && i + limbs + 1 < 4) v |= a.w[i + limbs + 1] << (64 - bits);
      r.w[i] = v;
    }
    return r;
  }
};

// Quotient and remainder; a zero divisor gives zero for both, as the machine defines it.
struct DivResult {
  Uint256 quot, rem;
};
DivResult DivMod(const Uint256& a, const Uint256& b);
inline Uint256 operator/(const Uint256& a, const Uint256& b) { return DivMod(a, b).quot; }
inline Uint256 operator%(const Uint256& a, const Uint256& b) { return DivMod(a, b).rem; }

// Two's-complement division and remainder (remainder takes the dividend's sign); -2^255 / -1
// wraps to -2^255.
Uint256 SDiv(const Uint256& a, const Uint256& b);
Uint256 SMod(const Uint256& a, const Uint256& b);
// (a + b) mod m and (a * b) mod m without intermediate truncation; zero when m is zero.
Uint256 AddMod(const Uint256& a, const Uint256& b, const Uint256& m);
Uint256 MulMod(const Uint256& a, const Uint256& b, const Uint256& m);
// base^exp modulo 2^256.
Uint256 Exp(Uint256 base, const Uint256& exp);

// Signed comparison.
inline bool SignedLess(const Uint256& a, const Uint256& b) {
  const bool na = a.IsNegative(), nb = b.IsNegative();
  if (na != nb) return na;
  return a < b;
}
// Arithmetic shift right by any amount.
inline Uint256 Sar(const Uint256& a, const Uint256& n) {
  const bool neg = a.IsNegative();
  if (!n.FitsUint64() || n.w[0] >= 256) return neg ? ~Uint256() : Uint256();
  Uint256 r = a >> n.w[0];
  if (neg && n.w[0] != 0) r = r | ~(~Uint256() >> n.w[0]);
  return r;
}
// Byte i counted from the most significant end; zero for i >= 32.
inline Uint256 ByteAt(const Uint256& i, const Uint256& x) {
  if (!i.FitsUint64() || i.w[0] >= 32) return {};
  const unsigned bit = static_cast<unsigned>(31 - i.w[0]) * 8;
  return (x.w[bit / 64] >> (bit % 64)) & 0xff;
}
// Extends the sign of the (b+1)-byte value x; b >= 31 leaves x as it is.
inline Uint256 SignExtend(const Uint256& b, const Uint256& x) {
  if (!b.FitsUint64() || b.w[0] >= 31) return x;
  const unsigned sign_bit = static_cast<unsigned>(b.w[0]) * 8 + 7;
  const Uint256 mask = (Uint256(1) << (sign_bit + 1)) - 1;
  const bool neg = ((x.w[sign_bit / 64] >> (sign_bit % 64)) & 1) != 0;
  return neg ? (x | ~mask) : (x & mask);
}

struct Uint256Hasher {
  size_t operator()(const Uint256& v) const noexcept {
    uint64_t h = v.w[0] * 0x9e3779b97f4a7c15ULL;
    h ^= v.w[1] + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
    h ^= v.w[2] + 0x94d049bb133111ebULL + (h << 6) + (h >> 2);
    h ^= v.w[3] + 0xbf58476d1ce4e5b9ULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

}  // namespace orvane::evm

template <>
struct std::hash<orvane::evm::Uint256> : orvane::evm::Uint256Hasher {};
