/*
 * Checks small common helpers: errors and their wrapping, the JSON nesting limit, hex decoding,
 * big integer arithmetic and the time prefix of the log. The tests do not depend on each other or
 * on their order. One constant error stands outside them, because the wrapping test follows its
 * identity and not just its text.
 */
#include "core/common/error.hpp"

#include <gtest/gtest.h>

#include "core/common/bigint.hpp"
#include "core/common/hex.hpp"
#include "core/common/json_depth.hpp"
#include "core/common/log.hpp"

namespace orvane {
namespace {

const Error ErrSentinel = Error::New("key not found");

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  // Wrapping an empty error gives an empty one, so a result can be wrapped without testing it
  // first.
  EXPECT_FALSE(Wrap(e, "ctx"));
}

TEST(ErrorTest, WrapKeepsInnermostTextLastAndIdentity) {
  Error e = Wrapf(Wrap(ErrSentinel, "store block"), "block at height {}", 7);
  EXPECT_EQ(e.message(), "block at height 7: store block: key not found");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, Error::New("key not found")));  // same text, other identity
  // Each wrap adds one layer, so two steps of cause() lead from the height text past "store block"
  // to the sentinel.
  EXPECT_EQ(e.cause().cause().message(), "key not found");
  EXPECT_EQ(fmt::format("{}", e), e.message());
}

TEST(JsonDepthTest, CountsBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    size_t limit;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"7", 0, true},
      {"[]", 0, false},
      {"[[1],{\"a\":2}]", 2, true},
      {"[[1],{\"a\":[]}]", 2, false},
      {"[\"[[[{{{\"]", 1, true},
      {"[\"\\\"[[[\"]", 1, true},        // an escaped quote does not end the string
      {"[\"\\\\\",[[]]]", 2, false},     // an escaped backslash does not escape the quote
      {"]]]][[", 2, true},               // malformed, but not deep: the parser refuses it
      {"[\"[[[", 1, true},               // an unterminated string hides what follows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonDepthWithin(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
  }
  // With no limit given, kMaxJsonDepth applies: n open levels pass and n + 1 fail.
  const size_t n = kMaxJsonDepth;
  EXPECT_TRUE(JsonDepthWithin(std::string(n, '[') + std::string(n, ']')));
  EXPECT_FALSE(JsonDepthWithin(std::string(n + 1, '{')));
}

TEST(HexTest, DecodeErrors) {
  EXPECT_EQ(HexDecode("abc").error().message(), "odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "invalid byte: U+007A 'z'");
  // A 0X prefix is not skipped: the 0 is read as a digit and the X is refused.
  EXPECT_EQ(HexDecode("0X").error().message(), "invalid byte: U+0058 'X'");
  auto ok = HexDecode("00fFa1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(HexEncode(*ok), "00ffa1");
}

TEST(BigIntTest, ArithmeticMatchesEuclideanAndTwosComplementRules) {
  // The remainder is not negative whatever the signs: -7 = 2 * -4 + 1 and 7 = -2 * -3 + 1.
  EXPECT_EQ(BigInt::DivEuclid(-7, 2), BigInt(-4));
  EXPECT_EQ(BigInt::ModEuclid(-7, 2), BigInt(1));
  EXPECT_EQ(BigInt::DivEuclid(7, -2), BigInt(-3));
  EXPECT_EQ(BigInt::ModEuclid(7, -2), BigInt(1));
  // Rounds down, not toward zero: -2.5 becomes -3.
  EXPECT_EQ(BigInt(-5).ShiftRight(1), BigInt(-3));
  EXPECT_EQ(BigInt(-1) & BigInt(0xff), BigInt(0xff));
  EXPECT_EQ(~BigInt(0), BigInt(-1));
  EXPECT_EQ(BigInt::FromDecimal("-123456789012345678901234567890")->ToDecimal(),
            "-123456789012345678901234567890");
  EXPECT_FALSE(BigInt::FromDecimal("12a"));
  EXPECT_FALSE(BigInt::FromDecimal("-"));
  EXPECT_EQ(BigInt(uint64_t{0xde0b6b3a7640000}).ToHex(), "de0b6b3a7640000");
  EXPECT_EQ(BigInt(1000).MagnitudeBytes(), (std::vector<uint8_t>{0x03, 0xe8}));
  EXPECT_TRUE(BigInt(0).MagnitudeBytes().empty());
  EXPECT_EQ(BigInt(-1000).MagnitudeBytes(), (std::vector<uint8_t>{0x03, 0xe8}));
  // 0xfffe is 65534, and 65534 - 65536 = -2.
  EXPECT_EQ(BigInt::FromTwosComplement(std::vector<uint8_t>{0xff, 0xfe}), BigInt(-2));
  EXPECT_EQ(BigInt(1).ShiftLeft(70).LowUint64(), 0u);
  EXPECT_EQ((BigInt(1).ShiftLeft(70) + BigInt(5)).LowUint64(), 5u);
}

TEST(LogTest, PrefixIsDateAndTime) {
  std::string p = log::TimePrefix(0);
  // Ten characters of date, a space, eight of time and a closing space make 20.
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p[4], '/');
  EXPECT_EQ(p[7], '/');
  EXPECT_EQ(p[10], ' ');
  EXPECT_EQ(p[13], ':');
  EXPECT_EQ(p[19], ' ');
}

}  // namespace
}  // namespace orvane
