/*
 * Tests Word, an integer held inline when it fits an int64 and in a wide form otherwise, up to
 * kMaxWordBits bits of magnitude. The main test runs each operation on all pairs of edge values
 * and compares it with the same calculation on BigInt, once into a fresh output and once in place.
 * The other tests fix the sign rules by hand-worked cases, the early refusal of results that are
 * too wide, the conversions to and from bytes, and the independence of copies.
 */
#include "core/vm/word.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testutil/bytecode.hpp"

namespace orvane::vm {
namespace {

BigInt Pow2(uint64_t n) { return BigInt(1).ShiftLeft(n); }
BigInt Dec(const char* text) { return *BigInt::FromDecimal(text); }

// Values around every boundary of the inline representation, plus wide ones near the bound.
std::vector<BigInt> EdgeValues() {
  // The square of 3037000499 still fits in an int64 and that of 3037000500 does not, so
  // multiplication is tried on both sides of the overflow. INT64_MIN is here because its negation
  // does not fit either.
  std::vector<BigInt> v = {0,
                           1,
                           -1,
                           2,
                           -2,
                           3,
                           7,
                           -7,
                           255,
                           256,
                           -256,
                           int64_t{1} << 32,
                           -(int64_t{1} << 32),
                           int64_t{3037000499},
                           int64_t{3037000500},
                           INT64_MAX,
                           INT64_MAX - 1,
                           INT64_MIN,
                           INT64_MIN + 1};
  // Each wide value goes in with both signs. The last one, 2^1024 - 1, fills the bound exactly, so
  // adding 1 to it has to be refused.
  for (BigInt b : {Pow2(63), Pow2(64), Pow2(64) + BigInt(7), Pow2(255), Pow2(256) - BigInt(1),
                   Pow2(256), Pow2(600), Pow2(1023), Pow2(1024) - BigInt(1)}) {
    v.push_back(b);
    v.push_back(b.Neg());
  }
  return v;
}

// What an operation should give: a value, or nothing when it exceeds the bound.
struct Expect {
  bool ok;
  // Not looked at when ok is false, so a reference may put any value here.
  BigInt value;
};
// The bound is on the length of the magnitude: 2^1024 - 1 and its negative pass, 2^1024 with its
// 1025 bits does not.
Expect Bounded(const BigInt& v) { return {v.BitLen() <= kMaxWordBits, v}; }

void Check(const std::string& what, bool ok, const Word& got, const Expect& want) {
  // A fatal failure leaves only this helper, not the test, so the caller's loops go on to the next
  // pair.
  ASSERT_EQ(ok, want.ok) << what;
  if (!ok) return;
  EXPECT_EQ(got.ToBigInt(), want.value) << what << " = " << want.value.ToDecimal();
  // Canonical form: inline exactly when the value fits in an int64.
  EXPECT_EQ(got.IsSmall(), want.value.FitsInt64()) << what;
}

TEST(WordTest, ArithmeticMatchesBigIntOnBothPaths) {
  using BinOp = std::function<bool(const Word&, const Word&, Word&)>;
  using RefOp = std::function<Expect(const BigInt&, const BigInt&)>;
  // LowUint64 of the reference value; zero is special-cased (BigInt copies from a null buffer).
  auto shift = [](const BigInt& a) { return a.IsZero() ? uint64_t{0} : a.LowUint64(); };
  // op runs on Word and reports whether it accepted the result; ref works out the same answer on
  // BigInt. Both take the operands in the same order.
  struct Case {
    const char* name;
    BinOp op;
    RefOp ref;
  } cases[] = {
      {"add", [](auto& a, auto& b, auto& o) { return Add(a, b, o); },
       [](auto& a, auto& b) { return Bounded(a + b); }},
      {"sub", [](auto& a, auto& b, auto& o) { return Sub(a, b, o); },
       [](auto& a, auto& b) { return Bounded(a - b); }},
      {"mul", [](auto& a, auto& b, auto& o) { return Mul(a, b, o); },
       [](auto& a, auto& b) { return Bounded(a * b); }},
      {"div",
       [](auto& a, auto& b, auto& o) {
         // Div and Mod return nothing, as their results are never wider than the operands; the
         // wrapper supplies the true that Check expects.
         Div(a, b, o);
         return true;
       },
       [](auto& a, auto& b) {
         // Division by zero gives 0 and is caught here, before BigInt is asked to divide. The mod
         // case does the same.
         return Expect{true, b.IsZero() ? BigInt(0) : BigInt::DivEuclid(a, b)};
       }},
      {"mod",
       [](auto& a, auto& b, auto& o) {
         Mod(a, b, o);
         return true;
       },
       [](auto& a, auto& b) {
         return Expect{true, b.IsZero() ? BigInt(0) : BigInt::ModEuclid(a, b)};
       }},
      {"and", [](auto& a, auto& b, auto& o) { return And(a, b, o); },
       [](auto& a, auto& b) { return Bounded(a & b); }},
      {"or", [](auto& a, auto& b, auto& o) { return Or(a, b, o); },
       [](auto& a, auto& b) { return Bounded(a | b); }},
      {"xor", [](auto& a, auto& b, auto& o) { return Xor(a, b, o); },
       [](auto& a, auto& b) { return Bounded(a ^ b); }},
      {"exp", [](auto& a, auto& b, auto& o) { return Exp(a, b, o); },
       [](auto& a, auto& b) {
         // An exponent of zero or below gives 1 for any base, 0 included.
         if (b.Sign() <= 0) return Expect{true, 1};
         // A base of magnitude 2 or more raised above 1100 has more than 1100 bits, so the refusal
         // is known without computing the power.
         if (a.Abs() >= BigInt(2) && b > BigInt(1100)) return Expect{false, 0};
         // For the bases -1, 0 and 1 only the parity of the exponent matters. The exponent is cut
         // to 2 or 3 with the same parity: (-1)^7 becomes (-1)^3 = -1.
         if (a.Abs() < BigInt(2)) return Expect{true, BigInt::Pow(a, b.LowUint64() % 2 + 2)};
         return Bounded(BigInt::Pow(a, b.LowUint64()));
       }},
      {"shl", [&](auto& a, auto& b, auto& o) { return Shl(a.Low64(), b, o); },
       [&](auto& a, auto& b) {
         // The first operand is the shift amount and the second the value. Only the low 64 bits of
         // the amount count, so 2^64 + 7 shifts by 7 and 2^64 by nothing; 256 or more gives 0.
         return shift(a) >= 256 ? Expect{true, 0} : Bounded(b.ShiftLeft(shift(a)));
       }},
      {"shr",
       [&](auto& a, auto& b, auto& o) {
         Shr(a.Low64(), b, o);
         return true;
       },
       [&](auto& a, auto& b) {
         // An amount of 256 or more gives 0 for negative values too, where a plain arithmetic
         // shift would end at -1.
         return Expect{true, shift(a) >= 256 ? BigInt(0) : b.ShiftRight(shift(a))};
       }},
  };
  const auto values = EdgeValues();
  for (const auto& c : cases) {
    for (const auto& x : values) {
      for (const auto& y : values) {
        // Values near 2^1024 run to 309 digits, so the label keeps only the first 24 characters of
        // each.
        const std::string what = std::string(c.name) + "(" + x.ToDecimal().substr(0, 24) + ", " +
                                 y.ToDecimal().substr(0, 24) + ")";
        const Expect want = c.ref(x, y);
        // The output starts with a known value, which lets the check below see whether a refused
        // operation wrote to it.
        Word a(x), b(y), fresh(12345);
        Check(what, c.op(a, b, fresh), fresh, want);
        if (!want.ok) {
          EXPECT_EQ(fresh, Word(12345)) << what << ": out changed on refusal";
        }
        // The interpreter writes the result over its second operand.
        Word alias(y);
        // Here one object is both input and output, so an operation that writes its output before
        // it has finished reading the operand gives a wrong result.
        Check(what + " in place", c.op(a, alias, alias), alias, want);
        EXPECT_EQ(a.ToBigInt(), x) << what << ": first operand changed";
      }
    }
  }
}

TEST(WordTest, ComparisonsAndNotMatchBigInt) {
  const auto values = EdgeValues();
  // Not flips the low 256 bits and leaves higher ones alone, which equals an xor with 2^256 - 1,
  // also for negative and wider values.
  const BigInt mask = Pow2(256) - BigInt(1);
  for (const auto& x : values) {
    Word not_x;
    Check("not " + x.ToDecimal(), Not(Word(x), not_x), not_x, Bounded(x ^ mask));
    EXPECT_EQ(Word(x).IsZero(), x.IsZero());
    EXPECT_EQ(Word(x).Sign(), x.Sign());
    EXPECT_EQ(Word(x).BitLen(), x.BitLen());
    for (const auto& y : values) {
      EXPECT_EQ(Word(x) < Word(y), x < y) << x.ToDecimal() << " < " << y.ToDecimal();
      EXPECT_EQ(Word(x) == Word(y), x == y) << x.ToDecimal() << " == " << y.ToDecimal();
    }
  }
}

TEST(WordTest, SignedSemanticsOfDivisionShiftsAndBits) {
  // Operands are passed in the order a, b. For shifts a is the amount, so "-5 shr 1" has a = 1 and
  // b = -5, and -2.5 goes down to -3.
  struct Case {
    const char* what;
    bool (*op)(const Word&, const Word&, Word&);
    BigInt a, b, want;
  } cases[] = {
      {"-7 div 2",
       [](auto& a, auto& b, auto& o) {
         // The remainder is never negative: -7 = 2 * -4 + 1, so the quotient is -4, while the C++
         // operator would give -3.
         Div(a, b, o);
         return true;
       },
       -7, 2, -4},
      {"7 div -2",
       [](auto& a, auto& b, auto& o) {
         // 7 = -2 * -3 + 1, so the quotient is -3. Rounding down would give -4 and a remainder of
         // -1.
         Div(a, b, o);
         return true;
       },
       7, -2, -3},
      {"7 div 0",
       [](auto& a, auto& b, auto& o) {
         Div(a, b, o);
         return true;
       },
       7, 0, 0},
      {"-7 mod 2",
       [](auto& a, auto& b, auto& o) {
         Mod(a, b, o);
         return true;
       },
       -7, 2, 1},
      {"-7 mod -2",
       [](auto& a, auto& b, auto& o) {
         Mod(a, b, o);
         return true;
       },
       -7, -2, 1},
      {"7 mod 0",
       [](auto& a, auto& b, auto& o) {
         Mod(a, b, o);
         return true;
       },
       7, 0, 0},
      {"-5 shr 1",
       [](auto& a, auto& b, auto& o) {
         Shr(a.Low64(), b, o);
         return true;
       },
       1, -5, -3},
      {"-5 shr 256",
       [](auto& a, auto& b, auto& o) {
         Shr(a.Low64(), b, o);
         return true;
       },
       256, -5, 0},
      {"-1 shl 255", [](auto& a, auto& b, auto& o) { return Shl(a.Low64(), b, o); }, 255, -1,
       Pow2(255).Neg()},
      {"shift amount uses magnitude",
       [](auto& a, auto& b, auto& o) { return Shl(a.Low64(), b, o); }, -3, 1, 8},
      {"0 exp 0", [](auto& a, auto& b, auto& o) { return Exp(a, b, o); }, 0, 0, 1},
      {"2 exp -1", [](auto& a, auto& b, auto& o) { return Exp(a, b, o); }, 2, -1, 1},
      {"-3 exp 3", [](auto& a, auto& b, auto& o) { return Exp(a, b, o); }, -3, 3, -27},
      {"-1 and 2^64", [](auto& a, auto& b, auto& o) { return And(a, b, o); }, -1, Pow2(64),
       Pow2(64)},
      {"-2^64 or 1", [](auto& a, auto& b, auto& o) { return Or(a, b, o); }, Pow2(64).Neg(), 1,
       Pow2(64).Neg() + BigInt(1)},
      {"-1 xor 2^200", [](auto& a, auto& b, auto& o) { return Xor(a, b, o); }, -1, Pow2(200),
       Pow2(200).Neg() - BigInt(1)},
  };
  for (const auto& c : cases) {
    Word out;
    ASSERT_TRUE(c.op(Word(c.a), Word(c.b), out)) << c.what;
    EXPECT_EQ(out.ToBigInt(), c.want) << c.what << ": got " << out.ToDecimal();
  }
  Word out;
  ASSERT_TRUE(Not(Word(0), out));
  EXPECT_EQ(out.ToBigInt(), Pow2(256) - BigInt(1));
}

TEST(WordTest, WideResultsAreRefusedBeforeAnyLargeComputation) {
  // Each of these would take gigabytes or hours if computed; refusal must be immediate.
  const Word huge = Word::FromUint64(UINT64_MAX);
  // This exponent does not fit in 64 bits, so Exp has to handle an exponent that is itself wide.
  const Word big_exponent(Dec("1000000000000000000000000"));
  // The last two are small enough to compute but still too wide: 2^1024 needs 1025 bits and
  // (2^64)^17 = 2^1088 needs 1089.
  struct Case {
    const char* what;
    Word a, b;
  } refused[] = {{"2^(2^64-1)", 2, huge},
                 {"3^(10^24)", 3, big_exponent},
                 {"(-2)^(2^64-1)", -2, huge},
                 {"2^1024", 2, 1024},
                 {"(2^64)^17", Word(Pow2(64)), 17}};
  for (const auto& c : refused) {
    Word out(9);
    EXPECT_FALSE(Exp(c.a, c.b, out)) << c.what;
    EXPECT_EQ(out, Word(9)) << c.what;
  }
  Word out;
  ASSERT_TRUE(Exp(2, 1023, out));  // exactly kMaxWordBits bits
  EXPECT_EQ(out.BitLen(), kMaxWordBits);
  // Bases -1, 0 and 1 never grow, so a huge exponent is no reason to refuse them. 2^64 - 1 is odd,
  // which gives -1.
  ASSERT_TRUE(Exp(-1, huge, out));
  EXPECT_EQ(out, Word(-1));
  ASSERT_TRUE(Exp(1, big_exponent, out));
  EXPECT_EQ(out, Word(1));
  ASSERT_TRUE(Exp(0, big_exponent, out));
  EXPECT_EQ(out, Word(0));

  // The three results would be 2^1100, 2^1255 and 2^1024, each past the bound; in the last a
  // single carry does it.
  EXPECT_FALSE(Mul(Word(Pow2(1000)), Word(Pow2(100)), out));
  EXPECT_FALSE(Shl(255, Word(Pow2(1000)), out));
  EXPECT_FALSE(Add(Word(Pow2(1024) - BigInt(1)), 1, out));
  // Flipping the low 256 bits of this in-bound negative word gives -2^1024, one bit too wide.
  EXPECT_FALSE(Not(Word((Pow2(1024) - Pow2(256) + BigInt(1)).Neg()), out));
}

TEST(WordTest, ByteConversions) {
  EXPECT_EQ(Word(-5).Low64(), 5u);
  // The magnitude of INT64_MIN is 2^63, which no int64 can hold, so it has to be formed in
  // unsigned arithmetic.
  EXPECT_EQ(Word(INT64_MIN).Low64(), uint64_t{1} << 63);
  EXPECT_EQ(Word(Pow2(64) + BigInt(7)).Low64(), 7u);
  EXPECT_EQ(Word(Pow2(64).Neg() - BigInt(7)).Low64(), 7u);

  EXPECT_EQ(Word(-5).ToHash(), Word(5).ToHash());
  EXPECT_EQ(Word(5).ToHash().bytes[31], 5);
  // A word wider than 32 bytes keeps its lowest-order 32, like the address form keeps 20.
  EXPECT_EQ(Word(Pow2(256) + BigInt(0xab)).ToHash(), Word(0xab).ToHash());
  EXPECT_EQ(Word(Pow2(160) + BigInt(0x1234)).ToAddress(), Word(0x1234).ToAddress());
  types::Hash all_ff;
  all_ff.bytes.fill(0xff);
  EXPECT_EQ(Word(Pow2(256) - BigInt(1)).ToHash(), all_ff);

  EXPECT_EQ(Word::FromBytes({}), Word(0));
  // Behind two leading zero bytes stand eight bytes with the top bit set, 2^63 + 1. That fills a
  // uint64 but exceeds INT64_MAX, so the word must take the wide form.
  const uint8_t top_bit[] = {0, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
  Word w = Word::FromBytes(top_bit);
  EXPECT_FALSE(w.IsSmall());
  EXPECT_EQ(w.ToBigInt(), Pow2(63) + BigInt(1));
  EXPECT_EQ(Word::FromBytes(all_ff.bytes).ToBigInt(), Pow2(256) - BigInt(1));
  EXPECT_EQ(Word::FromUint64(UINT64_MAX).ToBigInt(), Pow2(64) - BigInt(1));
}

TEST(WordTest, CopiesAreIndependent) {
  Word a(Pow2(300));
  Word b = a;
  // The value is wide and the sum is written in place, so a buffer shared between the copies would
  // show up as a change in a.
  ASSERT_TRUE(Add(b, 1, b));
  EXPECT_EQ(a.ToBigInt(), Pow2(300));
  a = b;
  b.SetSmall(3);
  EXPECT_EQ(a.ToBigInt(), Pow2(300) + BigInt(1));
  // Assigning a small value over a wide one must bring the word back to the inline form.
  a = Word(4);
  EXPECT_TRUE(a.IsSmall());
}

}  // namespace
}  // namespace orvane::vm
