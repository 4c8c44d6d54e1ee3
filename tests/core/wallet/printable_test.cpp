/*
 * A table of byte strings goes through PrintableText, which must swap control characters and bytes
 * that are not UTF-8 for U+FFFD and leave other text as it was.
 */
#include "core/wallet/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::wallet {
namespace {

TEST(PrintableTest, ReplacesControlsAndBrokenUtf8) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  // A control character gives one mark even when it takes two bytes, as U+009B does, while broken
  // UTF-8 gives one mark per byte.
  struct Case {
    std::string text;
    std::string printable;
  } cases[] = {
      {"nonce too low", "nonce too low"},
      {"caf\xc3\xa9 \xe2\x82\xac 1 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac 1 \xf0\x9f\x98\x80"},
      {"\x1b[2J\x1b[HTransaction sent!", r + "[2J" + r + "[HTransaction sent!"},
      {"a\nb\rc\td", "a" + r + "b" + r + "c" + r + "d"},
      {std::string("nul\0x", 5), "nul" + r + "x"},
      {"del\x7f", "del" + r},
      {"csi\xc2\x9b" "31m", "csi" + r + "31m"},  // U+009B, the one-character escape
      {"\xc2\xa0", "\xc2\xa0"},                  // U+00A0 is not a control
      {"raw\x9b\xff", "raw" + r + r},            // not UTF-8
      {"\xe2\x82", r + r},                       // cut short
      {"\xed\xa0\x80", r + r + r},               // a surrogate
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableText(c.text), c.printable) << c.text;
}

}  // namespace
}  // namespace orvane::wallet
