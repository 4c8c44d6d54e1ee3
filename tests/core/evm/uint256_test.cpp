/*
 * Checks 256-bit integer arithmetic against an arbitrary-precision reference. An operand goes
 * through its 32 bytes into a BigInt, the exact result is computed there, and that result is
 * reduced modulo 2^256 and turned back for the comparison. The arithmetic test runs over every
 * ordered pair of the sample values, the shift test over each value with chosen shift counts and
 * byte indexes. Hex parsing and printing are checked against literals instead.
 */
#include "core/evm/uint256.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/common/bigint.hpp"

namespace orvane::evm {
namespace {

const BigInt kTwo256 = BigInt(1).ShiftLeft(256);

BigInt ToBig(const Uint256& v) {
  const auto b = v.Bytes();
  return BigInt::FromBytes(b);
}
// Reads the same 32 bytes as signed: all ones is -1 here but 2^256 - 1 in ToBig.
BigInt ToSigned(const Uint256& v) {
  const auto b = v.Bytes();
  return BigInt::FromTwosComplement(b);
}
// The Euclidean remainder is never negative, so a negative result wraps as the hardware-style type
// does: -1 becomes 2^256 - 1. Being below 2^256, it fits the 32 bytes.
Uint256 FromBig(const BigInt& v) {
  std::vector<uint8_t> b(32);
  BigInt::ModEuclid(v, kTwo256).FillMagnitudeBytes(b);
  return Uint256::FromBigEndian(b);
}

// Values that stress carries and the division's normalization: random widths, all-ones limbs,
// powers of two and their neighbours, the signed extremes.
std::vector<Uint256> Samples() {
  std::vector<Uint256> out = {0,
                              1,
                              2,
                              3,
                              ~Uint256(),
                              Uint256(1) << 255,
                              (Uint256(1) << 255) - 1,
                              Uint256(0, 1, 0, 0),
                              Uint256(~0ULL, ~0ULL, 0, 0),
                              Uint256(0, 0, 0, 1),
                              Uint256(~0ULL, 0, ~0ULL, 0)};
  // The fixed seed lets a failing pair come up again on the next run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 60; ++i) {
    Uint256 v(rng(), rng(), rng(), rng());
    // Without the shift nearly all random values would fill the top limb, and short operands would
    // go untested.
    out.push_back(v >> (rng() % 256));
  }
  return out;
}

TEST(Uint256Test, MatchesArbitraryPrecisionArithmetic) {
  const auto samples = Samples();
  for (const Uint256& a : samples) {
    for (const Uint256& b : samples) {
      const BigInt A = ToBig(a), B = ToBig(b);
      SCOPED_TRACE(a.Hex() + " " + b.Hex());
      EXPECT_EQ(a + b, FromBig(A + B));
      EXPECT_EQ(a - b, FromBig(A - B));
      EXPECT_EQ(a * b, FromBig(A * B));
      if (!b.IsZero()) {
        EXPECT_EQ(a / b, FromBig(BigInt::DivEuclid(A, B)));
        EXPECT_EQ(a % b, FromBig(BigInt::ModEuclid(A, B)));
        // Signed: truncating division, remainder with the dividend's sign.
        const BigInt SA = ToSigned(a), SB = ToSigned(b);
        // Divides the magnitudes, then restores the signs: for -7 and 2, 3 remainder 1 becomes -3
        // remainder -1.
        BigInt q = BigInt::DivEuclid(SA.Abs(), SB.Abs());
        BigInt r = BigInt::ModEuclid(SA.Abs(), SB.Abs());
        if ((SA.Sign() < 0) != (SB.Sign() < 0)) q = q.Neg();
        if (SA.Sign() < 0) r = r.Neg();
        EXPECT_EQ(SDiv(a, b), FromBig(q));
        EXPECT_EQ(SMod(a, b), FromBig(r));
        // A modulus of b - 1 would be zero for b = 1, so b stands in. With a and b both 2^256 - 1
        // the full sum leaves 2, while a sum cut to 256 bits would leave 0.
        EXPECT_EQ(AddMod(a, b, b - 1 == 0 ? b : b - 1),
                  FromBig(BigInt::ModEuclid(A + B, b - 1 == 0 ? B : ToBig(b - 1))));
        EXPECT_EQ(MulMod(a, a, b), FromBig(BigInt::ModEuclid(A * A, B)));
        EXPECT_EQ(MulMod(a, b, b + 7 == 0 ? b : b + 7),
                  FromBig(BigInt::ModEuclid(A * B, ToBig(b + 7 == 0 ? b : b + 7))));
      } else {
        EXPECT_EQ(a / b, Uint256());
        EXPECT_EQ(a % b, Uint256());
        EXPECT_EQ(SDiv(a, b), Uint256());
        EXPECT_EQ(MulMod(a, a, b), Uint256());
      }
      // Outside the zero check, so exponent 0 is covered too.
      EXPECT_EQ(Exp(a, b), FromBig(BigInt::PowMod(A, B, kTwo256)));
      EXPECT_EQ(a < b, A < B);
      EXPECT_EQ(SignedLess(a, b), ToSigned(a) < ToSigned(b));
    }
  }
}

TEST(Uint256Test, ShiftsAndBytes) {
  const auto samples = Samples();
  for (const Uint256& a : samples) {
    const BigInt A = ToBig(a);
    for (uint64_t n : {0, 1, 63, 64, 65, 127, 128, 200, 255, 256, 1000}) {
      SCOPED_TRACE(a.Hex() + " by " + std::to_string(n));
      EXPECT_EQ(a << n, FromBig(A.ShiftLeft(n)));
      EXPECT_EQ(a >> n, FromBig(A.ShiftRight(n)));
      // Shifting by 256 already leaves only 0 or -1, so the cap keeps the reference's answer for
      // 1000.
      EXPECT_EQ(Sar(a, n), FromBig(ToSigned(a).ShiftRight(std::min<uint64_t>(n, 256))));
    }
    // Index 0 is the most significant byte; 32 is one past the end and must give 0.
    for (uint64_t b = 0; b < 33; ++b) {
      const auto be = a.Bytes();
      EXPECT_EQ(ByteAt(b, a), Uint256(b < 32 ? be[b] : 0));
      if (b < 31) {
        // The low b+1 bytes read as two's complement, sign-extended to 256 bits.
        std::vector<uint8_t> low(be.end() - (b + 1), be.end());
        // With b = 0 and a low byte of 0x80, this expects -128, that is 2^256 - 128.
        EXPECT_EQ(SignExtend(b, a), FromBig(BigInt::FromTwosComplement(low)));
      } else {
        EXPECT_EQ(SignExtend(b, a), a);
      }
    }
  }
  EXPECT_EQ(Sar(~Uint256(), Uint256(0, 0, 0, 1)), ~Uint256());        // a huge shift of -1
  EXPECT_EQ(SDiv(Uint256(1) << 255, ~Uint256()), Uint256(1) << 255);  // -2^255 / -1 wraps
}

TEST(Uint256Test, HexRoundTripAndLimits) {
  Uint256 v;
  ASSERT_TRUE(Uint256::FromHex("0x00ff", v));
  EXPECT_EQ(v, Uint256(255));
  EXPECT_EQ(v.Hex(), "0xff");
  EXPECT_EQ(Uint256().Hex(), "0x0");
  EXPECT_TRUE(Uint256::FromHex("0x" + std::string(64, 'f'), v));
  EXPECT_EQ(v, ~Uint256());
  EXPECT_FALSE(Uint256::FromHex("0x1" + std::string(64, '0'), v));  // 257 bits
  EXPECT_FALSE(Uint256::FromHex("0xzz", v));
}

}  // namespace
}  // namespace orvane::evm
