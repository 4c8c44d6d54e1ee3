/*
 * Tests the parser for ABI type names and the tree it builds. Text is parsed into nested types,
 * from which the canonical spelling, the dynamic flag and the head size are derived. Malformed
 * text is refused with the reason, and for many inputs the position as well. Types put together in
 * code skip the parser, so CheckType applies rules of the same sort to them.
 */
#include "core/abi/type.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

TEST(TypeTest, ParsesCanonicalTypes) {
  struct Case {
    const char* text;
    const char* canonical;
    bool dynamic;
    // Bytes the type takes in the head of an encoding. A dynamic type takes 32, the size of the
    // offset that points to its content.
    uint64_t head;
  };
  // Head sizes multiply through the nesting: uint256[2][3] is 2 * 3 words, or 192 bytes, and
  // (uint,bytes3[2])[4] is (1 + 2) * 4 words, or 384. An array of fixed length is still dynamic
  // when its element is, as in bytes[2].
  const Case cases[] = {
      {"uint", "uint256", false, 32},
      {"int", "int256", false, 32},
      {"uint8", "uint8", false, 32},
      {"int136", "int136", false, 32},
      {"address", "address", false, 32},
      {"bool", "bool", false, 32},
      {"bytes1", "bytes1", false, 32},
      {"bytes32", "bytes32", false, 32},
      {"bytes", "bytes", true, 32},
      {"string", "string", true, 32},
      {"address[]", "address[]", true, 32},
      {"uint256[2][3]", "uint256[2][3]", false, 192},
      {"bytes[2]", "bytes[2]", true, 32},
      {"(uint256,bool)", "(uint256,bool)", false, 64},
      {"(uint,bytes3[2])[4]", "(uint256,bytes3[2])[4]", false, 384},
      {"(uint256,string)[2]", "(uint256,string)[2]", true, 32},
      {"((uint8,address)[],bytes4)", "((uint8,address)[],bytes4)", true, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseType(c.text);
    ASSERT_OK(t);
    EXPECT_EQ(t->Text(), c.canonical);
    EXPECT_EQ(t->IsDynamic(), c.dynamic);
    EXPECT_EQ(t->HeadSize(), c.head);
    // The canonical text must parse back to an equal type, so it can stand in for the type without
    // loss.
    auto again = ParseType(t->Text());
    ASSERT_OK(again);
    EXPECT_EQ(*again, *t);
  }
}

TEST(TypeTest, BuildsTheTreeOfNestedTypes) {
  auto t = ParseType("(uint8,string[])[2]");
  ASSERT_OK(t);
  // The last suffix is the outermost array: [2] wraps the tuple, while [] belongs to the string
  // inside it.
  EXPECT_EQ(*t, Type::FixedArray(Type::Tuple({Type::Uint(8), Type::Array(Type::String())}), 2));
}

TEST(TypeTest, RefusesMalformedTypes) {
  // The loop runs from 0 through kMaxTypeDepth, which gives 33 pairs of brackets for a limit of
  // 32, one level too many.
  const std::string deep_array = "uint8" + [] {
    std::string s;
    for (size_t i = 0; i <= kMaxTypeDepth; ++i) s += "[]";
    return s;
  }();
  // The same excess built from tuples, so that both ways of nesting are held to the limit.
  const std::string deep_tuple =
      std::string(kMaxTypeDepth + 1, '(') + "uint8" + std::string(kMaxTypeDepth + 1, ')');
  struct Case {
    std::string text;
    std::string error;
  };
  // Numbers must be in plain form, so the leading zeros in uint08 and [01] are refused. The array
  // of 134217729 elements is 2^27 + 1 words, a head of 2^32 + 32 bytes. The two deep types are
  // refused without quoting their long text.
  const Case cases[] = {
      {"", "invalid type \"\": unexpected end"},
      {"uint7", "invalid type \"uint7\": the width must be a multiple of 8 from 8 to 256"},
      {"uint264", "invalid type \"uint264\": the width must be a multiple of 8 from 8 to 256"},
      {"int0", "invalid type \"int0\": the width must be a multiple of 8 from 8 to 256"},
      {"uint08", "invalid type \"uint08\": the width must be a multiple of 8 from 8 to 256"},
      {"bytes0", "invalid type \"bytes0\": the size must be from 1 to 32"},
      {"bytes33", "invalid type \"bytes33\": the size must be from 1 to 32"},
      {"foo", "unknown type \"foo\""},
      {"Uint8", "invalid type \"Uint8\": unexpected \"U\" at position 0"},
      {"uint8[0]",
       "invalid type \"uint8[0]\": an array of fixed length needs at least one element"},
      {"uint8[01]", "invalid type \"uint8[01]\": bad array length \"01\""},
      {"uint8[-1]", "invalid type \"uint8[-1]\": bad array length \"-1\""},
      {"uint8[", "invalid type \"uint8[\": unexpected end"},
      {"uint8]", "invalid type \"uint8]\": unexpected \"]\" at position 5"},
      {"uint8 ", "invalid type \"uint8 \": unexpected \" \" at position 5"},
      {"()", "invalid type \"()\": empty tuple at position 0"},
      {"(uint8", "invalid type \"(uint8\": unexpected end"},
      {"(uint8,)", "invalid type \"(uint8,)\": unexpected \")\" at position 7"},
      {"(uint8;bool)", "invalid type \"(uint8;bool)\": unexpected \";\" at position 6"},
      {"uint256[134217729]", "invalid type \"uint256[134217729]\": too large"},
      {"uint8[9999999999]", "invalid type \"uint8[9999999999]\": too large"},
      {deep_array, "type nests deeper than 32 levels"},
      {deep_tuple, "type nests deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseType(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(TypeTest, ChecksTypesBuiltInCode) {
  EXPECT_OK(CheckType(Type::Tuple({Type::Uint(8), Type::Array(Type::Bytes())})));
  // The factory functions accept bad widths, empty tuples and zero lengths without complaint, so
  // such types exist until CheckType sees them.
  EXPECT_EQ(CheckType(Type::Uint(7)).message(),
            "invalid type \"uint7\": the width must be a multiple of 8 from 8 to 256");
  EXPECT_EQ(CheckType(Type::Tuple({})).message(), "invalid type \"()\": empty tuple");
  EXPECT_EQ(CheckType(Type::FixedArray(Type::Bool(), 0)).message(),
            "invalid type \"bool[0]\": an array of fixed length needs at least one element");
  // An array without its element type has no spelling, so this message cannot quote the type.
  EXPECT_EQ(CheckType(Type{Kind::kArray, 0, {}}).message(),
            "invalid type: an array needs one element type");
}

}  // namespace
}  // namespace orvane::abi
