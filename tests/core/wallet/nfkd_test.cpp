#include "core/wallet/nfkd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/common/utf8.hpp"

namespace orvane::wallet {
namespace {

std::string Utf8(char32_t code) {
  std::string out;
  AppendUtf8(out, code);
  return out;
}

// Expected values from Python's unicodedata.normalize("NFKD", ...).
TEST(NfkdTest, DecomposesAndOrders) {
  struct Case {
    std::string text;
    std::string nfkd;
  } cases[] = {
      {"abandon", "abandon"},                                  // ASCII is left alone
      {"\xef\xac\x81x", "fix"},                                // a ligature
      {"\xef\xbc\xa1\xef\xbd\x82\xef\xbd\x81\xef\xbd\x8e\xef\xbd\x84\xef\xbd\x8f\xef\xbd\x8e",
       "Abandon"},                                             // full-width letters
      {"a\xc2\xa0" "b\xe3\x80\x80" "c", "a b c"},              // no-break and ideographic spaces
      // Hangul syllables, with and without a final jamo.
      {"\xed\x95\x9c\xea\xb0\x80", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xa1"},
      {"s\xcc\x87\xcc\xa3", "s\xcc\xa3\xcc\x87"},              // marks put in canonical order
      {"\xe1\xba\x9b\xcc\xa3", "s\xcc\xa3\xcc\x87"},           // a decomposition, then a lower class
      {"\xe2\x91\xb4\xe2\x84\xaa\xc2\xbd", "(1)K1\xe2\x81\x84" "2"},  // compatibility forms
      {"\xef\xb7\xba",                                         // the longest decomposition
       "\xd8\xb5\xd9\x84\xd9\x89 \xd8\xa7\xd9\x84\xd9\x84\xd9\x87 \xd8\xb9\xd9\x84\xd9\x8a\xd9\x87 "
       "\xd9\x88\xd8\xb3\xd9\x84\xd9\x85"},
      {"\xc3\xa9\xc4\xb0", "e\xcc\x81I\xcc\x87"},              // canonical decompositions
      // Bytes that are not UTF-8 read as U+FFFD, one each.
      {"a\xff\xc3", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Nfkd(c.text), c.nfkd) << c.text;
}

// Every decomposition in the generated table is complete: normalising it again changes
// nothing, so no entry was left half-expanded or out of order.
TEST(NfkdTest, TableEntriesAreFullyDecomposed) {
  auto table = NfkdDecompositions();
  ASSERT_GT(table.size(), 5000u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.code < b.code; }));
  for (const auto& entry : table) {
    std::string once = Nfkd(Utf8(entry.code));
    ASSERT_NE(once, Utf8(entry.code)) << std::hex << uint32_t(entry.code);
    EXPECT_EQ(Nfkd(once), once) << std::hex << uint32_t(entry.code);
  }
  auto classes = CombiningClasses();
  for (size_t i = 0; i < classes.size(); ++i) {
    EXPECT_LE(classes[i].first, classes[i].last);
    EXPECT_NE(classes[i].ccc, 0);
    if (i > 0) {
      EXPECT_LT(classes[i - 1].last, classes[i].first);
    }
  }
}

}  // namespace
}  // namespace orvane::wallet
