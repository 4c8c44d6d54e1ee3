/*
 * Pins the embedded English word list by its digest, spot values and order, then checks that the
 * word-to-index lookup accepts exact words only.
 */
#include "core/wallet/wordlist.hpp"

#include <gtest/gtest.h>

#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"

namespace orvane::wallet {
namespace {

TEST(WordlistTest, EmbeddedListIsTheStandardEnglishList) {
  // The published SHA-256 of the standard english.txt.
  EXPECT_EQ(HexEncode(crypto::Sha256(crypto::AsBytes(EnglishWordListText()))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  const auto& words = EnglishWords();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  // Strictly ascending order also rules out duplicates, and the loop stops at the first pair that
  // breaks it.
  for (size_t i = 1; i < words.size(); ++i) ASSERT_LT(words[i - 1], words[i]) << i;
}

TEST(WordlistTest, IndexIsExactAndCaseSensitive) {
  EXPECT_EQ(EnglishWordIndex("abandon"), 0);
  EXPECT_EQ(EnglishWordIndex("zoo"), 2047);
  EXPECT_EQ(EnglishWordIndex("legal"), 1019);
  EXPECT_EQ(EnglishWordIndex("Abandon"), std::nullopt);
  // A prefix, an empty string and a trailing space must all miss, so the lookup neither completes
  // nor trims its input.
  EXPECT_EQ(EnglishWordIndex("abando"), std::nullopt);
  EXPECT_EQ(EnglishWordIndex(""), std::nullopt);
  EXPECT_EQ(EnglishWordIndex("zoo "), std::nullopt);
}

}  // namespace
}  // namespace orvane::wallet
