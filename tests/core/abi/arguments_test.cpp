#include "core/abi/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

Type T(const char* text) {
  auto t = ParseType(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Type();
}

// Forms people type that read as the value shown.
TEST(ArgumentsTest, ReadsTheFormsPeopleType) {
  struct Case {
    const char* type;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"uint256", "0x10", "16"},
      {"uint256", "0XfF", "255"},
      {"uint8", " 7 ", "7"},
      {"uint8", "007", "7"},
      {"int8", "-0x80", "-128"},
      {"int256", "-0", "0"},
      // EIP-55's own examples: the checksum of mixed case holds; one case alone is not checked.
      {"address", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
       "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
      {"address", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
       "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359"},
      {"address", "0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED",
       "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
      {"bytes", "abCD", "0xabcd"},
      {"bytes2", "0xABCD", "0xabcd"},
      // A string alone is taken as it is, spaces and quotes included.
      {"string", " \"quoted\" ", " \"quoted\" "},
      {"string", "", "\"\""},
      {"uint8[]", " [ 1 ,2 ] ", "[1, 2]"},
      {"string[]", "[a, b c ,\"d]\"]", "[\"a\", \"b c\", \"d]\"]"},
      {"bool[2]", "[\"true\", false]", "[true, false]"},
      {"(string,uint8)", "(\"x)\", 5)", "(\"x)\", 5)"},
      {"(uint8,string)[]", "[(1,a),(2,b)]", "[(1, \"a\"), (2, \"b\")]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    auto v = ParseValue(T(c.type), c.text);
    ASSERT_OK(v);
    EXPECT_EQ(FormatValue(*v), c.shown);
  }
}

TEST(ArgumentsTest, RefusesTextThatIsNotTheType) {
  struct Case {
    const char* type;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"uint8", "300", "300 is out of range"},
      {"uint8", "256", "256 is out of range"},
      {"uint8", "-1", "-1 is out of range"},
      {"int8", "128", "128 is out of range"},
      {"int8", "-129", "-129 is out of range"},
      {"int8", "0xff", "0xff is out of range"},
      {"uint256", "0x1" + std::string(64, '0'), "0x1" + std::string(64, '0') + " is out of range"},
      {"uint256", "1.5", "1.5 is not an integer"},
      {"uint256", "1e18", "1e18 is not an integer"},
      {"uint256", "", "\"\" is not an integer"},
      {"uint256", "0x", "0x is not an integer"},
      {"uint256", "-", "- is not an integer"},
      {"uint256", "+5", "+5 is not an integer"},
      {"uint256", "--5", "--5 is not an integer"},
      {"uint256", std::string(100, '9'), std::string(77, '9') + "... is out of range"},
      {"address", "0x1234", "0x1234 is not an address (0x and 40 hex digits)"},
      {"address", "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
       "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed is not an address (0x and 40 hex digits)"},
      {"address", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaez",
       "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaez is not an address (0x and 40 hex digits)"},
      {"address", "0x5AAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
       "0x5AAeb6053F3E94C9b9A09f33669435E7Ef1BeAed fails its checksum (mixed-case hex is "
       "checked)"},
      {"bool", "yes", "yes is not true or false"},
      {"bool", "1", "1 is not true or false"},
      {"bytes4", "0x1234", "0x1234 has 2 bytes, want 4"},
      {"bytes", "0xzz", "0xzz is not hex: invalid byte: U+007A 'z'"},
      {"bytes", "0x123", "0x123 is not hex: odd length hex string"},
      {"uint8[2]", "[1]", "want 2 elements, got 1"},
      {"uint8[]", "[1,300]", "at [1]: 300 is out of range"},
      {"uint8[][]", "[[1],[2,x]]", "at [1][1]: x is not an integer"},
      {"(uint8,bool)[]", "[(1,true),(2,maybe)]", "at [1][1]: maybe is not true or false"},
      {"uint8[]", "[1 2]", "at [0]: 1 2 is not an integer"},
      {"uint8[][]", "[[1] [2]]", "want \",\" or \"]\" at position 5, got \"[\""},
      {"uint8[]", "1,2", "want \"[\" at position 0, got \"1\""},
      {"uint8[]", "[1,2", "want \",\" or \"]\" at the end"},
      {"uint8[]", "[1,,2]", "want a value at position 3, got \",\""},
      {"uint8[]", "[1,2] x", "unexpected text after the value at position 6"},
      {"uint8[]", "[(1)]", "at [0]: (1 is not an integer"},
      {"string[]", "[\"abc]", "unterminated string at position 1"},
      {"string[]", "[\"\\q\"]", "invalid quoted string at position 1"},
      {"(uint8,bool)", "(1,true,3)", "want 2 members, got more"},
      {"(uint8,bool)", "(1)", "want 2 members, got 1"},
      {"uint7", "1", "invalid type \"uint7\": the width must be a multiple of 8 from 8 to 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    auto t = ParseType(c.type);
    Type type = t ? *t : Type::Uint(7);
    auto v = ParseValue(type, c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(ArgumentsTest, ErrorsNameTheArgument) {
  std::vector<Param> params = {{Type::Address(), "", false}, {Type::Uint(8), "", false}};
  std::vector<std::string> texts = {"0x00000000000000000000000000000000000000aa", "300"};
  auto values = ParseArguments(params, texts);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "argument 2 (uint8): 300 is out of range");

  params[1].name = "amount";
  texts[1] = "lots";
  values = ParseArguments(params, texts);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "argument 2 (uint8 amount): lots is not an integer");

  texts.pop_back();
  values = ParseArguments(params, texts);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "want 2 arguments (address,uint8), got 1");

  values = ParseArguments({params[0]}, {});
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "want 1 argument (address), got 0");

  values = ParseArguments({}, {});
  ASSERT_OK(values);
  EXPECT_TRUE(values->empty());
}

}  // namespace
}  // namespace orvane::abi
