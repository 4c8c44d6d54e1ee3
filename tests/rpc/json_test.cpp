/*
 * Pins down the exact JSON text the RPC layer writes and the requests it accepts. The first tests
 * cover the writers for numbers, strings and objects, the next one the response envelope built on
 * them, and the last ones ParseRequest, including its depth limit and the way ids survive a round
 * trip. Comparisons are mostly on whole strings, so a change in spacing, escaping or key order
 * shows up here.
 */
#include "rpc/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/common/json_depth.hpp"
#include "core/common/json_text.hpp"
#include "rpc/types.hpp"

namespace orvane::rpc {
namespace {

// Plain notation holds from 1e-6 up to but not including 1e21; 1e-7 and 1e21 switch to an
// exponent. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it prints as the
// neighbouring 9007199254740992. Negative zero keeps its sign.
TEST(JSONTest, DoublesUseShortestRoundTripWithExponentOutsidePlainRange) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {7, "7"},
      {9007199254740993.0, "9007199254740992"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2e22, "-2e+22"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.23456789e-7, "1.23456789e-7"},
      {5e-324, "5e-324"},
      {1e-10, "1e-10"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.value);
    EXPECT_EQ(out, c.want) << c.want;
  }
  // JSON has no spelling for infinity, so null is written to keep the output parseable.
  std::string inf;
  AppendJsonDouble(inf, std::numeric_limits<double>::infinity());
  EXPECT_EQ(inf, "null");
}

TEST(JSONTest, StringsAreHtmlSafeAndValidUtf8) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nfeed\ttab\rret\\", R"("line\nfeed\ttab\rret\\")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x80", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONTest, ObjectKeysInByteOrderAndIntegersPlain) {
  // Byte order puts 'B' (0x42) before '_' (0x5f), 'a' (0x61), 'b' and the two-byte key starting
  // with 0xc3. The largest unsigned 64-bit value must print in full, which it could not do by way
  // of a double.
  json v = {{"b", 1},
            {"a", json::array({true, nullptr, "x"})},
            {"B", -3},
            {"\xc3\xa9", 18446744073709551615ull},
            {"_", json::object()}};
  EXPECT_EQ(
      ToJSON(v),
      "{\"B\":-3,\"_\":{},\"a\":[true,null,\"x\"],\"b\":1,\"\xc3\xa9\":18446744073709551615}");
}

TEST(ResponseTest, KeysInProtocolOrder) {
  Response ok;
  // Keys inside the result are sorted, so "a" comes out before "z", whereas the envelope keeps
  // jsonrpc, result, id, which is not byte order.
  ok.Result = {{"z", 1}, {"a", "<"}};
  ok.ID = "abc";
  std::string out;
  AppendResponse(out, ok);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","result":{"a":"\u003c","z":1},"id":"abc"})");

  // AppendResponse adds to the string it is given, so the buffer is emptied between replies.
  out.clear();
  AppendResponse(out, ErrorResponse(nullptr, -32601, "method not found: <x>"));
  EXPECT_EQ(
      out,
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: \u003cx\u003e"},"id":null})");

  // A handler that returns nothing leaves "result" out.
  Response empty;
  // Ids are held as doubles, and a whole one prints without a fraction: 1.0 becomes 1.
  empty.ID = 1.0;
  out.clear();
  AppendResponse(out, empty);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1})");
}

TEST(RequestTest, ParseRejectsAnythingButOneRequestObject) {
  // Among these are a batch array, a non-string version, text after the object, and an id of
  // 1e999, which overflows a double.
  for (const char* bad :
       {"", "   ", "[]", R"([{"method":"a"}])", R"({"method":5})", R"({"jsonrpc":2,"method":"a"})",
        R"({"method":"a"} x)", "null", "7", R"("text")", "{", R"({"method":"a","id":1e999})"}) {
    EXPECT_FALSE(ParseRequest(bad).has_value()) << bad;
  }
}

// Nested brackets a client sends must not run the server's thread out of stack: writing
// params back out and converting an id both recurse.
TEST(RequestTest, RefusesNestingPastTheLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string head = R"({"jsonrpc":"2.0","method":"m",)";
  // The request object itself is one level.
  EXPECT_TRUE(ParseRequest(head + R"("params":)" + nested(kMaxJsonDepth - 1) + "}"));
  // The object plus kMaxJsonDepth brackets is one level too many, while one bracket fewer passes
  // above.
  EXPECT_FALSE(ParseRequest(head + R"("params":)" + nested(kMaxJsonDepth) + "}"));
  EXPECT_FALSE(ParseRequest(head + R"("params":)" + nested(200000) + "}"));
  EXPECT_FALSE(ParseRequest(head + R"("id":)" + nested(200000) + "}"));
}

TEST(RequestTest, ParseKeepsMembersAndHoldsNumbersAsDoubles) {
  auto r = ParseRequest(
      R"({"jsonrpc":"1.0","method":"m","params":["a", 1.5],"id":9007199254740993,"x":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->JSONRPC, "1.0");
  EXPECT_EQ(r->Method, "m");
  // Params are kept as text, so both sides are parsed first and spacing does not matter.
  EXPECT_EQ(json::parse(r->Params), json::parse(R"(["a",1.5])"));
  ASSERT_TRUE(r->ID.is_number_float());
  EXPECT_EQ(ToJSON(r->ID), "9007199254740992");

  auto bare = ParseRequest(R"({"method":null})");
  ASSERT_TRUE(bare);
  // A null method reads as an empty name, not as a parse failure, and absent params are an empty
  // string.
  EXPECT_EQ(bare->Method, "");
  EXPECT_EQ(bare->Params, "");
  EXPECT_TRUE(bare->ID.is_null());

  auto nested = ParseRequest(R"({"method":"m","id":{"k":[7,"s"]}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(ToJSON(nested->ID), R"({"k":[7,"s"]})");
  // The conversion to doubles reaches numbers nested inside a structured id too.
  EXPECT_TRUE(nested->ID["k"][0].is_number_float());
}

}  // namespace
}  // namespace orvane::rpc
