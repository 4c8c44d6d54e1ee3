/*
 * Checks the JSON writer in its compact and indented forms, which share the same escaping and key
 * order, and the plain text used in messages. Output is compared character by character, so any
 * change in layout, escapes or number format shows up here.
 */
#include "core/wallet/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvane::wallet {
namespace {

using nlohmann::json;

TEST(JsonTextTest, CompactSortsKeysAndEscapesForHtml) {
  json v = {{"b", 1}, {"a", "x<y>&z"}, {"c", json::array({true, nullptr, "\n\"\\"})}};
  EXPECT_EQ(JsonCompact(v), R"({"a":"x\u003cy\u003e\u0026z","b":1,"c":[true,null,"\n\"\\"]})");
  // Control bytes, line separators and broken UTF-8 never pass through raw.
  EXPECT_EQ(JsonCompact(std::string("\x01\xe2\x80\xa8\xff\xc3\xa9")),
            R"("\u0001\u2028\ufffdé")");
  // Nor do DEL and the C1 controls, which a terminal may act on, in values or keys.
  EXPECT_EQ(JsonIndent(json{{"\x7f", "\xc2\x9b" "2J\xc2\x80\xc2\x9f\xc2\xa0"}}),
            "{\n  \"\\u007f\": \"\\u009b2J\\u0080\\u009f\xc2\xa0\"\n}");
}

TEST(JsonTextTest, NumbersAreWrittenFromTheirDoubleValue) {
  // Integers pass through a double as well: UINT64_MAX becomes 2^64 and is written with its
  // shortest digits, padded with zeros. Plain notation holds at 0.000001, while 1e-7 and 1e21 take
  // an exponent.
  struct Case {
    json value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {21000, "21000"},
      {-0.5, "-0.5"},
      {0.00012, "0.00012"},
      {-3, "-3"},
      {1.5, "1.5"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {123456789012345678.0, "123456789012345680"},
      {UINT64_MAX, "18446744073709552000"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonCompact(c.value), c.text) << c.value.dump();
}

TEST(JsonTextTest, IndentPutsEachMemberOnItsOwnLine) {
  // Empty arrays and objects stay on one line, even when nested.
  json v = json::parse(R"({"z":{"k":[1,{}]},"a":[],"m":{}})");
  EXPECT_EQ(JsonIndent(v),
            "{\n"
            "  \"a\": [],\n"
            "  \"m\": {},\n"
            "  \"z\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonTextTest, ValueTextForMessages) {
  // A string is shown bare, without quotes, and null as <nil>; other values use the compact form.
  EXPECT_EQ(JsonValueText("invalid params"), "invalid params");
  EXPECT_EQ(JsonValueText(nullptr), "<nil>");
  EXPECT_EQ(JsonValueText(42), "42");
  EXPECT_EQ(JsonValueText(json{{"a", 1}}), R"({"a":1})");
}

}  // namespace
}  // namespace orvane::wallet
