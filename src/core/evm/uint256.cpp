/*
 * Carries out the 256-bit word's longer operations: division, modular arithmetic, powers and hex
 * conversion. Unsigned division and the two modular operations share one limb-by-limb long
 * division, which needs a non-zero divisor without leading zero limbs and a dividend at least as
 * long, so its callers settle zero and shorter operands first. Signed division works on magnitudes
 * and sets the sign afterwards.
 */
#include "core/evm/uint256.hpp"

namespace orvane::evm {

namespace {

using u128 = Uint128;

// (hi:lo) / d for hi < d, so the quotient fits in 64 bits. x86-64's DIV does this in one
// instruction; the compiler's 128-bit division is a much slower library call.
inline uint64_t Div128By64(uint64_t hi, uint64_t lo, uint64_t d, uint64_t& rem) {
#if defined(__x86_64__)
  // DIV raises a CPU exception when the quotient overflows 64 bits, so hi < d must hold on entry.
  uint64_t q;
  __asm__("divq %4" : "=a"(q), "=d"(rem) : "a"(lo), "d"(hi), "rm"(d));
  return q;
#else
  const u128 num = (static_cast<u128>(hi) << 64) | lo;
  rem = static_cast<uint64_t>(num % d);
  return static_cast<uint64_t>(num / d);
#endif
}

// Knuth's algorithm D: u (m limbs) divided by v (n limbs, v[n-1] != 0, m >= n). Writes m-n+1
// quotient limbs to q and n remainder limbs to r. At most 8 limbs of dividend (a 512-bit
// product in MULMOD).
void DivRem(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  // The general loop reads v[n - 2], so one limb needs its own path. Each remainder is below v[0],
  // which keeps Div128By64's precondition.
  if (n == 1) {
    uint64_t rem = 0;
    for (int i = m - 1; i >= 0; --i) q[i] = Div128By64(rem, u[i], v[0], rem);
    r[0] = rem;
    return;
  }
  // Shifting both operands until the divisor's top bit is set keeps the quotient estimate close; a
  // top limb of 1 gives s = 63. The s ? guards avoid a shift by 64, which is undefined.
  const int s = __builtin_clzll(v[n - 1]);
  uint64_t vn[8];
  uint64_t un[9];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;

  for (int j = m - n; j >= 0; --j) {
    // The estimate from the top two limbs; it can only be at most 2 too large.
    u128 qhat, rhat;
    // The top limbs can be equal, and then the estimate reaches 2^64 or 2^64 + 1, too big for
    // Div128By64.
    if (un[j + n] < vn[n - 1]) {
      uint64_t r64;
      qhat = Div128By64(un[j + n], un[j + n - 1], vn[n - 1], r64);
      rhat = r64;
    } else {
      const u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
      qhat = num / vn[n - 1];
      rhat = num % vn[n - 1];
    }
    // The second divisor limb corrects the estimate. Once rhat passes 64 bits the test can no
    // longer hold, and rhat << 64 would lose bits.
    while ((qhat >> 64) != 0 || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if ((rhat >> 64) != 0) break;
    }
    // un[j..j+n] -= qhat * vn
    uint64_t borrow = 0, carry = 0;
    for (int i = 0; i < n; ++i) {
      const u128 p = qhat * vn[i] + carry;
      carry = static_cast<uint64_t>(p >> 64);
      const uint64_t plo = static_cast<uint64_t>(p);
      const uint64_t t1 = un[i + j] - plo;
      const uint64_t b1 = un[i + j] < plo;
      const uint64_t t2 = t1 - borrow;
      const uint64_t b2 = t1 < borrow;
      un[i + j] = t2;
      borrow = b1 + b2;
    }
    const u128 sub = static_cast<u128>(carry) + borrow;
    const bool negative = static_cast<u128>(un[j + n]) < sub;
    un[j + n] = static_cast<uint64_t>(un[j + n] - sub);
    // The estimate was still one too large: add the divisor back once, letting the carry cancel
    // the wrapped top limb.
    if (negative) {
      --qhat;
      u128 c = 0;
      for (int i = 0; i < n; ++i) {
        c += static_cast<u128>(un[i + j]) + vn[i];
        un[i + j] = static_cast<uint64_t>(c);
        c >>= 64;
      }
      un[j + n] += static_cast<uint64_t>(c);
    }
    q[j] = static_cast<uint64_t>(qhat);
  }
  for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
}

int SignificantLimbs(const uint64_t* x, int len) {
  while (len > 0 && x[len - 1] == 0) --len;
  return len;
}

// x (len limbs) mod m.
Uint256 ModWide(const uint64_t* x, int len, const Uint256& m) {
  const int n = SignificantLimbs(m.w, 4);
  const int xl = SignificantLimbs(x, len);
  Uint256 out;
  if (xl < n) {
    for (int i = 0; i < xl; ++i) out.w[i] = x[i];
    return out;
  }
  // An 8-limb product over a one-limb modulus gives 8 quotient limbs, which are discarded.
  uint64_t q[9];
  DivRem(x, xl, m.w, n, q, out.w);
  return out;
}

}  // namespace

DivResult DivMod(const Uint256& a, const Uint256& b) {
  DivResult out;
  const int n = SignificantLimbs(b.w, 4);
  if (n == 0) return out;
  const int m = SignificantLimbs(a.w, 4);
  if (m < n || a < b) {
    out.rem = a;
    return out;
  }
  // Here m >= n >= 1, so m == 1 means the divisor has one limb too.
  if (m == 1) {  // both fit in 64 bits: the common case
    out.quot = a.w[0] / b.w[0];
    out.rem = a.w[0] % b.w[0];
    return out;
  }
  DivRem(a.w, m, b.w, n, out.quot.w, out.rem.w);
  return out;
}

Uint256 SDiv(const Uint256& a, const Uint256& b) {
  if (b.IsZero()) return {};
  const bool na = a.IsNegative(), nb = b.IsNegative();
  // Negating -2^255 leaves its bits unchanged, and read as unsigned they are the right magnitude.
  // Quotients truncate toward zero: -7 / 2 gives -3.
  const Uint256 q = (na ? -a : a) / (nb ? -b : b);
  return na != nb ? -q : q;
}

Uint256 SMod(const Uint256& a, const Uint256& b) {
  if (b.IsZero()) return {};
  const bool na = a.IsNegative(), nb = b.IsNegative();
  const Uint256 r = (na ? -a : a) % (nb ? -b : b);
  return na ? -r : r;
}

Uint256 AddMod(const Uint256& a, const Uint256& b, const Uint256& m) {
  if (m.IsZero()) return {};
  // The fifth limb holds the carry out of 256 bits.
  uint64_t sum[5];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(a.w[i]) + b.w[i];
    sum[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  sum[4] = static_cast<uint64_t>(c);
  return ModWide(sum, 5, m);
}

Uint256 MulMod(const Uint256& a, const Uint256& b, const Uint256& m) {
  if (m.IsZero()) return {};
  uint64_t p[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      // Cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
      const u128 t = static_cast<u128>(a.w[i]) * b.w[j] + p[i + j] + carry;
      p[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    p[i + 4] = carry;
  }
  return ModWide(p, 8, m);
}

Uint256 Exp(Uint256 base, const Uint256& exp) {
  Uint256 result = 1;
  const unsigned bits = exp.BitLen();
  // Square and multiply from the lowest bit: exponent 5 (binary 101) multiplies in base and
  // base^4. A zero exponent skips the loop and gives 1, even for base 0.
  for (unsigned i = 0; i < bits; ++i) {
    if ((exp.w[i / 64] >> (i % 64)) & 1) result = result * base;
    base = base * base;
  }
  return result;
}

std::string Uint256::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  bool started = false;
  for (int i = 63; i >= 0; --i) {
    const unsigned d = (w[i / 16] >> (4 * (i % 16))) & 0xf;
    if (d != 0) started = true;
    if (started) out.push_back(kDigits[d]);
  }
  if (!started) out.push_back('0');
  return out;
}

bool Uint256::FromHex(std::string_view text, Uint256& out) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  // Leading zeros are already gone, so only significant digits count toward the 64. On failure out
  // keeps its old value.
  if (text.size() > 64) return false;
  Uint256 r;
  for (char ch : text) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return false;
    }
    r = (r << 4) | Uint256(d);
  }
  out = r;
  return true;
}

}  // namespace orvane::evm
