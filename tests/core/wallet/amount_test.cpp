/*
 * Checks the conversion between decimal text in tavik and whole wei, where 1 tavik is 10^18 wei.
 * ParseAmount must be exact or refuse with a specific reason. FormatTavik cuts to six decimals for
 * display, while FormatTavikExact keeps every digit, so its text parses back to the same amount.
 */
#include "core/wallet/amount.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/common/error.hpp"

namespace orvane::wallet {
namespace {

BigInt Dec(const char* text) { return *BigInt::FromDecimal(text); }

TEST(AmountTest, ParsesDecimalTextToWeiExactly) {
  // The decimal point moves 18 places without rounding: "1.1" gives 11 followed by 17 zeros.
  // Either side of the point may be empty, but not both.
  struct Case {
    const char* text;
    const char* wei;
  } cases[] = {
      {"0.001", "1000000000000000"},  // not 999999999999999, as through a binary float
      {"0.1", "100000000000000000"},
      {"1.1", "1100000000000000000"},
      {"0.123456789123456789", "123456789123456789"},
      {"0.000000000000000001", "1"},  // one wei
      {"12345678901234567890", "12345678901234567890000000000000000000"},
      {"1", "1000000000000000000"},
      {"+2", "2000000000000000000"},
      {".5", "500000000000000000"},
      {"5.", "5000000000000000000"},
      {"007.50", "7500000000000000000"},
      {"0.1000000000000000000000", "100000000000000000"},  // zeros past the 18th decimal
      {"0", "0"},
      {"-0", "0"},
      {"0.000000", "0"},
      // Just below 2^256 wei.
      {"115792089237316195423570985008687907853269984665640564039457.584007913129639935",
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
  };
  for (const auto& c : cases) {
    auto wei = ParseAmount(c.text);
    ASSERT_TRUE(wei) << c.text << ": " << wei.error().message();
    EXPECT_EQ(wei->ToDecimal(), c.wei) << c.text;
  }
}

TEST(AmountTest, RefusedTextsAndTheirReasons) {
  struct Case {
    std::string text;
    // Refers to the shared error objects, which Is then looks for in the returned error.
    const Error& reason;
  } cases[] = {
      {"1.0000000000000000001", ErrTooManyDecimals},
      {"0.1234567891234567891", ErrTooManyDecimals},
      {"0.0000000000000000015", ErrTooManyDecimals},  // 1.5 wei
      {"0.0000000000000000001", ErrBelowOneWei},
      {"0.00000000000000000000000009", ErrBelowOneWei},
      {"-1", ErrNegativeAmount},
      {"-0.25", ErrNegativeAmount},
      {"-0.0000000000000000001", ErrNegativeAmount},
      {"115792089237316195423570985008687907853269984665640564039457.584007913129639936",
       ErrAmountTooLarge},  // 2^256 wei
      {"2" + std::string(59, '0'), ErrAmountTooLarge},
      {"1" + std::string(300000, '0'), ErrAmountTooLarge},
  };
  // A text can break several rules, and the sign is judged first: -0.0000000000000000001 is
  // negative, not below one wei. Without a sign, digits past the 18th decimal count as below one
  // wei when nothing stands before them, and as too many decimals otherwise. 2 * 10^59 tavik is 2
  // * 10^77 wei, above 2^256, which is about 1.16 * 10^77.
  for (const auto& c : cases) {
    auto wei = ParseAmount(c.text);
    ASSERT_FALSE(wei) << c.text;
    EXPECT_TRUE(Is(wei.error(), c.reason)) << c.text << ": " << wei.error().message();
  }
  // Exponents, blanks, digit separators and digits outside ASCII are refused, not trimmed or
  // interpreted, so the caller has to strip blanks first.
  for (const char* text : {"abc", "1e3", "2.5E-1", "1e-19", "inf", "nan", "", " 1", "1 ", ".", "-",
                           "+", "1.2.3", "--1", "+-1", "0x10", "1_000", "1,5", "@1", "١"}) {
    auto wei = ParseAmount(text);
    ASSERT_FALSE(wei) << text;
    EXPECT_TRUE(Is(wei.error(), ErrInvalidAmount)) << text << ": " << wei.error().message();
  }
  EXPECT_EQ(ErrInvalidAmount.message(), "not a plain decimal number");
  EXPECT_EQ(ErrTooManyDecimals.message(), "more than 18 decimals");
  EXPECT_EQ(ErrBelowOneWei.message(), "below one wei");
}

// Six decimals, cut off: a balance never shows more than it holds.
TEST(AmountTest, FormatsWeiAsTavikWithSixDecimalsNeverRoundingUp) {
  // Digits past the sixth decimal are dropped: 748999999999958000 wei is 0.748999999999958 and
  // shows as 0.748999, where rounding would give 0.749000. A single wei shows as zero.
  struct Case {
    BigInt wei;
    const char* text;
  } cases[] = {
      {0, "0.000000"},
      {1, "0.000000"},
      {Dec("1500000000000000000"), "1.500000"},
      {Dec("1000000000000000000"), "1.000000"},
      {Dec("250000000000000000"), "0.250000"},
      {Dec("100000000000000000000000"), "100000.000000"},
      {Dec("748999999999958000"), "0.748999"},
      {Dec("749999999999979000"), "0.749999"},
      {Dec("999999999999999999"), "0.999999"},
      {Dec("23437500000000000"), "0.023437"},
      {Dec("-1500000000000000000"), "-1.500000"},
      {BigInt::Pow(2, 200), "1606938044258990275541962092341162602522202.993782"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTavik(c.wei), c.text) << c.wei.ToDecimal();
}

TEST(AmountTest, FormatsWeiAsExactTavik) {
  // Trailing zeros go, and with them the point if no decimals remain: 10^11 wei is 0.0000001 and
  // 10^18 wei is 1.
  struct Case {
    BigInt wei;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "0.000000000000000001"},
      {Dec("100000000000"), "0.0000001"},
      {Dec("1000000000000000000"), "1"},
      {Dec("748999999999958000"), "0.748999999999958"},
      {Dec("749000000000021000"), "0.749000000000021"},
      {Dec("100000000000000000000000"), "100000"},
      {Dec("-1500000000000000000"), "-1.5"},
      {BigInt::Pow(2, 200), "1606938044258990275541962092341162602522202.993782792835301376"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTavikExact(c.wei), c.text) << c.wei.ToDecimal();
    // Read back, the text is the same amount.
    if (c.wei.Sign() >= 0) {
      // Negative amounts are left out because ParseAmount refuses them.
      EXPECT_EQ(*ParseAmount(FormatTavikExact(c.wei)), c.wei) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane::wallet
