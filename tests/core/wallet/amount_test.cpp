#include "core/wallet/amount.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/common/error.hpp"

namespace orvane::wallet {
namespace {

BigInt Dec(const char* text) { return *BigInt::FromDecimal(text); }

TEST(AmountTest, ParsesDecimalTextToWei) {
  struct Case {
    const char* text;
    const char* wei;
  } cases[] = {
      {"0.1", "100000000000000000"},  // not 99999999999999999 despite 0.1's binary form
      {"1.1", "1100000000000000000"},
      {"0.25", "250000000000000000"},
      {"1", "1000000000000000000"},
      {"+2", "2000000000000000000"},
      {"1e3", "1000000000000000000000"},
      {"2.5E-1", "250000000000000000"},
      {".5", "500000000000000000"},
      {"5.", "5000000000000000000"},
      {"0", "0"},
      {"-0", "0"},
      {"0.000000", "0"},
      {"1e-19", "0"},  // below one wei: truncated toward zero
      // Past 64 significant bits the amount is rounded, not carried digit by digit.
      {"12345678901234567890", "12345678901234567889814520062560698368"},
      {"1.000000000000000000001", "1000000000000000000"},
  };
  for (const auto& c : cases) {
    auto wei = ParseAmount(c.text);
    ASSERT_TRUE(wei) << c.text << ": " << wei.error().message();
    EXPECT_EQ(wei->ToDecimal(), c.wei) << c.text;
  }
}

TEST(AmountTest, RefusesTextThatIsNotAFiniteNumber) {
  for (const char* text : {"abc", "inf", "Inf", "+inf", "infinity", "nan", "", " 1", "1 ", "1e",
                           "e3", ".", "-", "1.2.3", "--1", "0x10", "1_000", "1,5", "@1",
                           "1e999999999999999999"}) {
    auto wei = ParseAmount(text);
    ASSERT_FALSE(wei) << text;
    EXPECT_TRUE(Is(wei.error(), ErrInvalidAmount)) << text << ": " << wei.error().message();
  }
}

TEST(AmountTest, RefusesNegativeAmounts) {
  for (const char* text : {"-1", "-0.25", "-1e-30"}) {
    auto wei = ParseAmount(text);
    ASSERT_FALSE(wei) << text;
    EXPECT_TRUE(Is(wei.error(), ErrNegativeAmount)) << text;
  }
}

TEST(AmountTest, RefusesAmountsOfTwoToThe256WeiOrMore) {
  auto largest = ParseAmount("1.15792089237316195e59");  // just under 2^256 wei
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->BitLen(), 256u);
  for (const char* text : {"1.2e59", "1e77", "1e300000000"}) {
    auto wei = ParseAmount(text);
    ASSERT_FALSE(wei) << text;
    EXPECT_TRUE(Is(wei.error(), ErrAmountTooLarge)) << text << ": " << wei.error().message();
  }
}

TEST(AmountTest, FormatsWeiAsTavikWithSixDecimals) {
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
      // 2^-7 = 0.0078125 and 3·2^-7 = 0.0234375 are exact halves: ties go to the even digit.
      {Dec("7812500000000000"), "0.007812"},
      {Dec("23437500000000000"), "0.023438"},
      {Dec("-1500000000000000000"), "-1.500000"},
      // Wide balances keep all their digits: the significand grows with wei.
      {BigInt::Pow(2, 200), "1606938044258990275541962092341162602522202.993783"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTavik(c.wei), c.text) << c.wei.ToDecimal();
}

}  // namespace
}  // namespace orvane::wallet
