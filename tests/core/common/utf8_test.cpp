#include "core/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(Utf8Test, DecodesValidSequencesOnly) {
  struct Case {
    std::string bytes;
    size_t length;  // 0: not a sequence
    char32_t code;
  } cases[] = {
      {"A", 1, 0x41},
      {std::string(1, '\0'), 1, 0},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xef\xbf\xbd", 3, 0xfffd},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc0\xaf", 0, 0},          // overlong '/'
      {"\xe0\x80\xaf", 0, 0},      // overlong '/'
      {"\xf0\x80\x80\xaf", 0, 0},  // overlong '/'
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\xe2\x28\xa1", 0, 0},      // not a continuation byte
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t code = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, &code), c.length) << c.bytes;
    if (c.length == 0) continue;
    EXPECT_EQ(code, c.code) << c.bytes;
    std::string again;
    AppendUtf8(again, code);
    EXPECT_EQ(again, c.bytes);
  }
}

}  // namespace
}  // namespace orvane
