/*
 * Compares the quick request reader with the general one. A table states which texts the quick
 * reader takes, and each text it takes is read again by the general reader and compared member by
 * member. The second test covers the matching shortcut for params that are a list of plain
 * strings.
 */
#include "rpc/plain_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::rpc {
namespace {

// The quick reader must take the requests clients send, and whatever it takes it must read as
// the general reader does; everything else it leaves to that reader.
TEST(PlainRequestTest, TakesCommonRequestsAndAgreesWithTheGeneralReader) {
  struct Case {
    std::string text;
    // False means declined, not invalid: fractions, escapes and object params are fine JSON but
    // outside the quick path. Ids of up to 15 digits are taken because they stay below 2^53 and so
    // fit a double exactly.
    bool taken;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})", true},
      {R"({"jsonrpc":"2.0","method":"orvane_getBalance","params":["0xab"],"id":7})", true},
      {" {\"id\" : \"x-1\", \"method\" :\"m\",\r\n\t\"params\": [ \"a\" , \"b\" ] } ", true},
      {R"({"method":"m","params":[],"id":null})", true},
      {R"({"method":null,"jsonrpc":null})", true},
      {R"({})", true},
      {R"({"method":"m","id":-0})", true},
      {R"({"method":"m","id":-999999999999999})", true},
      // Left to the general reader, which may take or refuse them.
      {R"({"method":"m","id":1234567890123456})", false},  // more digits than held exactly
      {R"({"method":"m","id":1.5})", false},
      {R"({"method":"m","id":1e3})", false},
      {R"({"method":"m","id":01})", false},
      {R"({"method":"m","id":-})", false},
      {R"({"method":"m","params":["a\"b"]})", false},
      {R"({"method":"m","params":["\u00e9"]})", false},
      {"{\"method\":\"m\",\"params\":[\"\xc3\xa9\"]}", false},
      {"{\"method\":\"m\",\"params\":[\"a\x01\"]}", false},
      {R"({"method":"m","params":[1,"a"]})", false},
      {R"({"method":"m","params":{"a":"b"}})", false},
      {R"({"method":"m","params":null})", false},
      {R"({"method":"m","extra":1})", false},
      {R"({"method":"a","method":"b"})", false},
      {R"({"method":"m",})", false},
      {R"({"method":"m"} x)", false},
      {R"({"method":"m")", false},
      {R"({"method":5})", false},
      {R"([{"method":"m"}])", false},
      {R"({"method":"m","params":["a",]})", false},
      {R"({"method":"m","id":nul})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto plain = ReadPlainRequest(c.text);
    EXPECT_EQ(plain.has_value(), c.taken);
    if (!plain) continue;
    auto general = ReadGeneralRequest(c.text);
    // The quick reader may not accept a text the general reader refuses.
    ASSERT_TRUE(general);
    EXPECT_EQ(plain->JSONRPC, general->JSONRPC);
    EXPECT_EQ(plain->Method, general->Method);
    EXPECT_EQ(plain->Params, general->Params);
    EXPECT_EQ(plain->ID, general->ID);
    // Checked apart from the value because nlohmann's json treats an integer and a float of equal
    // value as equal, which would hide an id held in the wrong type.
    EXPECT_EQ(plain->ID.type(), general->ID.type());
  }
}

// An empty list is declined as well, so a result here holds at least one string. One number or
// escape among the elements declines the whole list.
TEST(PlainRequestTest, TextParams) {
  EXPECT_EQ(ReadPlainTexts(R"(["0xab", "latest"])"), (std::vector<std::string>{"0xab", "latest"}));
  for (const char* declined : {"[]", "", "[1]", R"(["a",1])", R"(["a\n"])", R"(["a"] x)", "null"}) {
    EXPECT_FALSE(ReadPlainTexts(declined)) << declined;
  }
}

}  // namespace
}  // namespace orvane::rpc
