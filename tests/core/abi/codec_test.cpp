#include "core/abi/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/abi/arguments.hpp"
#include "core/abi/signature.hpp"
#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(std::string_view hex) {
  auto b = HexDecode(StripHexPrefix(hex));
  EXPECT_TRUE(b) << hex;
  return b ? *b : Bytes{};
}

// A word: the hex digits given, left-padded with zeros to 64.
std::string W(std::string_view digits) {
  return std::string(64 - digits.size(), '0') + std::string(digits);
}
// A word: the hex digits given, right-padded with zeros to 64.
std::string L(std::string_view digits) {
  return std::string(digits) + std::string(64 - digits.size(), '0');
}

std::vector<Type> Types(std::initializer_list<const char*> texts) {
  std::vector<Type> out;
  for (const char* t : texts) {
    auto parsed = ParseType(t);
    EXPECT_TRUE(parsed) << t;
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

// The worked examples of the Solidity ABI documentation and a few of ours: the arguments as
// typed on a command line, the call data they must give, and the decoded values as text.
TEST(CodecTest, EncodesKnownVectors) {
  struct Case {
    const char* signature;
    std::vector<std::string> args;
    std::string selector;  // known from elsewhere; empty for signatures of our own
    std::string encoded;
  };
  const Case cases[] = {
      {"baz(uint32,bool)", {"69", "true"}, "cdcd77c0", W("45") + W("1")},
      {"bar(bytes3[2])", {"[0x616263, 0x646566]"}, "fce353f6", L("616263") + L("646566")},
      {"sam(bytes,bool,uint256[])",
       {"0x64617665", "true", "[1,2,3]"},
       "a5643bf2",
       W("60") + W("1") + W("a0") + W("4") + L("64617665") + W("3") + W("1") + W("2") + W("3")},
      {"f(uint256,uint32[],bytes10,bytes)",
       {"0x123", "[0x456, 0x789]", "0x31323334353637383930", "0x48656c6c6f2c20776f726c6421"},
       "8be65246",
       W("123") + W("80") + L("31323334353637383930") + W("e0") + W("2") + W("456") + W("789") +
           W("d") + L("48656c6c6f2c20776f726c6421")},
      {"g(uint256[][],string[])",
       {"[[1, 2], [3]]", "[one, two, three]"},
       "2289b18c",
       W("40") + W("140") + W("2") + W("40") + W("a0") + W("2") + W("1") + W("2") + W("1") +
           W("3") + W("3") + W("60") + W("a0") + W("e0") + W("3") + L("6f6e65") + W("3") +
           L("74776f") + W("5") + L("7468726565")},
      {"transfer(address,uint256)",
       {"0x00000000000000000000000000000000000000aa", "1000000000000000000"},
       "a9059cbb",
       W("aa") + W("de0b6b3a7640000")},
      {"neg(int8,int256,int16)",
       {"-128", "-1", "-0x2"},
       "",
       std::string(62, 'f') + "80" + std::string(64, 'f') + std::string(60, 'f') + "fffe"},
      // A dynamic tuple: its offset in the head, its own offsets counted from its start.
      {"t((uint256,bytes),bool)",
       {"(5, 0xabcd)", "true"},
       "",
       W("40") + W("1") + W("5") + W("40") + W("2") + L("abcd")},
      {"empty(string,uint8[])", {"", "[]"}, "", W("40") + W("60") + W("0") + W("0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    auto f = ParseFunctionSignature(c.signature);
    ASSERT_OK(f);
    auto args = ParseArguments(f->inputs, c.args);
    ASSERT_OK(args);
    auto data = EncodeCall(*f, *args);
    ASSERT_OK(data);
    std::string hex = HexEncode(*data);
    if (!c.selector.empty()) {
      EXPECT_EQ(hex.substr(0, 8), c.selector);
    }
    EXPECT_EQ(hex.substr(0, 8), HexEncode(f->selector()));
    EXPECT_EQ(hex.substr(8), c.encoded);
    auto decoded = Decode(TypesOf(f->inputs), std::span(*data).subspan(4));
    ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, *args);
  }
}

// Each value as text, through its parser, the encoder, the decoder and the formatter.
TEST(CodecTest, RoundTripsEveryKind) {
  struct Case {
    const char* type;
    std::string text;
  };
  const Case cases[] = {
      {"uint8", "255"},
      {"uint256", "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {"int8", "-128"},
      {"int16", "32767"},
      {"int256", "-57896044618658097711785492504343953926634992332820282019728792003956564819968"},
      {"int256", "-1"},
      {"address", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
      {"bool", "false"},
      {"bytes1", "0xff"},
      {"bytes32", "0x" + std::string(62, 'a') + "01"},
      {"bytes", "0x"},
      {"bytes", "0x" + std::string(66, '7')},
      {"string", "h\xc3\xa9llo, w\xc3\xb6rld"},
      {"uint8[]", "[]"},
      {"uint8[3]", "[1, 2, 3]"},
      {"string[]", "[\"a, b\", \"\", \"q\\\"uote]\"]"},
      {"int24[2][]", "[[-1, 1], [0, -8388608]]"},
      {"(uint256,(bool,string)[],bytes2)", "(7, [(true, \"x\"), (false, \"y\")], 0xabcd)"},
      {"(string,uint8)[2]", "[(\"\", 0), (\"two\", 2)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    auto t = ParseType(c.type);
    ASSERT_OK(t);
    auto v = ParseValue(*t, c.text);
    ASSERT_OK(v);
    EXPECT_EQ(FormatValue(*v), c.text);
    std::vector<Type> types{*t, Type::Bool()};
    std::vector<Value> values{*v, Value::Bool(true)};
    auto data = Encode(types, values);
    ASSERT_OK(data);
    EXPECT_EQ(data->size() % 32, 0u);
    auto back = Decode(types, *data);
    ASSERT_OK(back);
    EXPECT_EQ(*back, values);
  }
}

TEST(CodecTest, RefusesValuesThatDoNotFit) {
  struct Case {
    Type type;
    Value value;
    std::string error;
  };
  const Case cases[] = {
      {Type::Uint(8), Value::Uint(256), "value 1 (uint8): 256 is out of range"},
      {Type::Uint(256), Value::Uint(-1), "value 1 (uint256): -1 is out of range"},
      {Type::Int(8), Value::Int(128), "value 1 (int8): 128 is out of range"},
      {Type::Int(8), Value::Uint(1), "value 1 (int8): want int8, got an unsigned integer"},
      {Type::FixedBytes(4), Value::FixedBytes({1, 2, 3}),
       "value 1 (bytes4): want 4 bytes for bytes4, got 3"},
      {Type::FixedArray(Type::Bool(), 2), Value::FixedArray({Value::Bool(true)}),
       "value 1 (bool[2]): want 2 elements for bool[2], got 1"},
      {Type::Array(Type::Uint(8)), Value::Array({Value::Uint(1), Value::Uint(999)}),
       "value 1 (uint8[]): at [1]: 999 is out of range"},
      {Type::Tuple({Type::Bool(), Type::String()}), Value::Tuple({Value::Bool(true)}),
       "value 1 ((bool,string)): want 2 members for (bool,string), got 1"},
      {Type::Uint(7), Value::Uint(1),
       "value 1 (uint7): invalid type \"uint7\": the width must be a multiple of 8 from 8 to 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto data = Encode(std::span(&c.type, 1), std::span(&c.value, 1));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), c.error);
  }
  std::vector<Type> two = {Type::Bool(), Type::Bool()};
  std::vector<Value> one = {Value::Bool(true)};
  auto data = Encode(two, one);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "want 2 values, got 1");
}

// Return data comes from contracts anyone may write: every lie in it is an error.
TEST(CodecTest, RefusesHostileData) {
  struct Case {
    const char* name;
    std::vector<Type> types;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"truncated word", Types({"uint256"}), std::string(62, '0'),
       "data too short: the values at byte 0 take 32 bytes, 31 remain"},
      {"truncated head", Types({"uint8", "bool"}), W("1"),
       "data too short: the values at byte 0 take 64 bytes, 32 remain"},
      {"offset past the end", Types({"bytes"}), W("1000") + W("0"),
       "data too short: the offset 4096 at byte 0 points past its end"},
      {"offset beyond 64 bits", Types({"string"}), "01" + std::string(62, '0') + W("0"),
       "the offset at byte 0 is too large"},
      {"offset to the last byte", Types({"bytes"}), W("3f") + W("0"),
       "data too short: no room for the length at byte 63"},
      {"length past the end", Types({"bytes"}), W("20") + W("ffff") + L("ab"),
       "data too short: the length 65535 at byte 32 points past its end"},
      {"huge array length", Types({"uint256[]"}), W("20") + W("7fffffffffffffff") + W("1"),
       "data too short: the length 9223372036854775807 at byte 32 points past its end"},
      {"huge nested array length", Types({"uint256[][]"}),
       W("20") + W("1") + W("20") + W("ffffffffffffffff"),
       "data too short: the length 18446744073709551615 at byte 96 points past its end"},
      {"static array past the end", Types({"uint256[4]"}), W("1") + W("2"),
       "data too short: the values at byte 0 take 128 bytes, 64 remain"},
      {"dirty uint8", Types({"uint8"}), W("100"), "invalid uint8 at byte 0: out of range"},
      {"int8 not sign-extended", Types({"bool", "int8"}), W("0") + W("80"),
       "invalid int8 at byte 32: out of range"},
      {"bool of 2", Types({"bool"}), W("2"), "invalid bool at byte 0: not 0 or 1"},
      {"address with high bytes", Types({"address"}), "01" + std::string(62, '0'),
       "invalid address at byte 0: the high bytes are not zero"},
      {"bytes4 with dirty padding", Types({"bytes4"}), L("1234567801"),
       "invalid bytes4 at byte 0: the padding is not zero"},
      {"dirty value in an array", Types({"uint8[]"}), W("20") + W("2") + W("1") + W("1ff"),
       "invalid uint8 at byte 96: out of range"},
      // The offset points at itself: its word serves as the length too.
      {"self-reference", Types({"bytes"}), W("0"),
       "overlapping offsets: the values would take more than the 32 bytes of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = Decode(c.types, FromHex(c.data));
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().message(), c.error);
  }
}

// Many offsets to one inner array: each decodes, but together they would make far more values
// than the data has words.
TEST(CodecTest, RefusesOffsetsThatShareData) {
  const size_t n = 200;
  std::string hex = W("20") + W(fmt::format("{:x}", n));
  for (size_t i = 0; i < n; ++i) hex += W(fmt::format("{:x}", n * 32));  // all to one place
  hex += W(fmt::format("{:x}", n));
  for (size_t i = 0; i < n; ++i) hex += W("7");
  auto values = Decode(Types({"uint256[][]"}), FromHex(hex));
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(),
            "overlapping offsets: the values would take more than the 12896 bytes of data");
}

// Each level's two elements point at the same next level: 2^30 leaves from 3 KiB. Without the
// check this would run out of memory rather than fail.
TEST(CodecTest, RefusesExponentialNesting) {
  const size_t levels = 30;
  std::string type = "uint256";
  for (size_t i = 0; i < levels; ++i) type += "[]";
  // Level i at offset 32 + 96 i: length 2, then two offsets of 64 (relative to the elements'
  // start), which both land on level i + 1; the last level holds two numbers.
  std::string hex = W("20");
  for (size_t i = 0; i < levels; ++i) {
    hex += W("2") + (i + 1 < levels ? W("40") + W("40") : W("1") + W("2"));
  }
  auto t = ParseType(type);
  ASSERT_OK(t);
  auto values = Decode(std::span(&*t, 1), FromHex(hex));
  ASSERT_FALSE(values);
  EXPECT_TRUE(values.error().message().starts_with("overlapping offsets"))
      << values.error().message();
}

TEST(CodecTest, IgnoresDataPastTheEncoding) {
  auto values = Decode(Types({"uint8"}), FromHex(W("7") + W("ffff")));
  ASSERT_OK(values);
  EXPECT_EQ(*values, std::vector<Value>{Value::Uint(7)});
}

}  // namespace
}  // namespace orvane::abi
