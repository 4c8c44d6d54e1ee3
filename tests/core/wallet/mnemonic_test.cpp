/*
 * Phrases are made from entropy, checked, turned into seeds and read back from untidy input. Two
 * levels of strictness meet here: ValidateMnemonic and MnemonicToSeed take the text as it stands,
 * while NormalizeMnemonic first repairs case, spacing and character forms and then says what is
 * wrong. Extra spaces pass validation yet change the seed, so typed input has to go through
 * NormalizeMnemonic before MnemonicToSeed to give the seed of the canonical phrase. Most inputs
 * are built by Abandon, with the last word deciding whether the checksum holds.
 */
#include "core/wallet/mnemonic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "core/common/hex.hpp"
#include "core/wallet/wordlist.hpp"

namespace orvane::wallet {
namespace {

// Splits on runs of whitespace and forgets how long they were, so a caller that cares about
// spacing must compare the joined words with the original.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Gives n words, the last one as passed: Abandon(3, "x") is "abandon abandon x". Nothing is
// checked, so it builds broken phrases as readily as good ones, and `last` may bring whitespace of
// its own.
std::string Abandon(int n, const std::string& last) {
  std::string out;
  for (int i = 0; i < n - 1; ++i) out += "abandon ";
  return out + last;
}

// The published English test vectors, all with the passphrase "TREZOR".
TEST(MnemonicTest, PublishedVectors) {
  // Each word carries 11 bits. 16 bytes of entropy and 4 checksum bits make 132 bits, or 12 words;
  // 32 bytes and 8 checksum bits make 264 bits, or 24 words.
  struct Case {
    const char* entropy;
    std::string words;
    const char* seed;
  } cases[] = {
      {"00000000000000000000000000000000", Abandon(12, "about"),
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f"
       "2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1"
       "c1069be3a3a5bd381ee6260e8d9739fce1f607"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
       "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c46"
       "2a0358d18d69fe4f985ec81778c1b370b652a8"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
       "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f1"
       "5b11c61dee327651a14c34e18231052e48c069"},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
       "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606a"
       "a6a8595ad213d4c9c9f9aca3fb217069a41028"},
      {"0000000000000000000000000000000000000000000000000000000000000000", Abandon(24, "art"),
       "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d5"
       "61a7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
       "vote",
       "dd48c104698c30cfe2b6142103248622fb7bb0ff692eebb00089b32d22484e1613912f0a5b694407be899ffd31"
       "ed3992c456cdf60f5d4564b8ba3f05a69890ad"},
  };
  for (const auto& c : cases) {
    auto entropy = HexDecode(c.entropy);
    ASSERT_TRUE(entropy);
    auto words = EntropyToMnemonic(*entropy);
    ASSERT_TRUE(words) << words.error().message();
    EXPECT_EQ(*words, c.words);
    EXPECT_TRUE(ValidateMnemonic(c.words)) << c.words;
    // Works from the expected words, not the generated ones, so a mistake in EntropyToMnemonic
    // does not also spoil the seed check.
    auto seed = MnemonicToSeed(c.words, "TREZOR");
    ASSERT_TRUE(seed) << seed.error().message();
    EXPECT_EQ(HexEncode(*seed), c.seed) << c.words;
  }
}

TEST(MnemonicTest, GeneratedPhraseHasTwelveListedWords) {
  auto a = GenerateMnemonic();
  auto b = GenerateMnemonic();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Twelve words hold 128 bits of entropy, so two equal phrases would mean the random source
  // repeats itself, not bad luck.
  EXPECT_NE(*a, *b);
  auto words = Words(*a);
  ASSERT_EQ(words.size(), 12u);
  EXPECT_EQ(*a, fmt::format("{}", fmt::join(words, " ")));  // single spaces, nothing around
  for (const auto& w : words) EXPECT_TRUE(EnglishWordIndex(w)) << w;
  EXPECT_TRUE(ValidateMnemonic(*a));
}

TEST(MnemonicTest, InvalidPhrases) {
  const std::string valid = Abandon(12, "about");
  // Every text here gets the same "invalid mnemonic" message; only NormalizeMnemonic tells the
  // causes apart.
  for (const std::string& text : {
           Abandon(11, "about"),                      // 11 words
           Abandon(13, "about"),                      // 13 words
           Abandon(27, "about"),                      // too many
           Abandon(12, "About"),                      // upper case
           Abandon(12, "abandon"),                    // checksum broken
           Abandon(24, "about"),                      // 24 words, checksum broken
           Abandon(12, "aboutt"),                     // not in the list
           std::string(""),
           std::string("   "),
       }) {
    EXPECT_FALSE(ValidateMnemonic(text)) << text;
    // MnemonicToSeed has to do the validation itself: a seed can be derived from any string, so
    // without the check a mistyped phrase would quietly yield a seed.
    auto seed = MnemonicToSeed(text, "");
    ASSERT_FALSE(seed) << text;
    EXPECT_EQ(seed.error().message(), "invalid mnemonic");
  }
  // One byte short of the 16 that make a 12-word phrase.
  EXPECT_EQ(EntropyToMnemonic(std::vector<uint8_t>(15)).error().message(),
            "invalid entropy length: 15");
}

TEST(MnemonicTest, SpacingIsKeptInTheSeed) {
  const std::string single = Abandon(12, "about");
  std::string doubled = single;
  // Inserting at `at` leaves a pair of spaces at `at` and `at + 1`. The search goes on from `at +
  // 2`; starting any earlier would find the pair again and never end.
  for (size_t at = doubled.find(' '); at != std::string::npos; at = doubled.find(' ', at + 2)) {
    doubled.insert(at, " ");
  }
  // Whitespace in front, a newline after the space before the last word, and a space at the end.
  const std::string mixed = " \t" + Abandon(12, "\nabout") + " ";
  for (const auto& text : {doubled, mixed}) {
    EXPECT_TRUE(ValidateMnemonic(text)) << text;
    auto a = MnemonicToSeed(single, "");
    auto b = MnemonicToSeed(text, "");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // The seed is derived from the text as given, spaces included, so the same twelve words spaced
    // differently lead to another seed.
    EXPECT_NE(*a, *b) << text;
  }
  // Pins the value for an empty passphrase; the vectors above all use a non-empty one.
  EXPECT_EQ(HexEncode(*MnemonicToSeed(single, "")),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d08620"
            "6dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4");
}

TEST(MnemonicTest, NormalizeReadsAPhraseAsWrittenDown) {
  const std::string canonical = Abandon(12, "about");
  std::string doubled = canonical;
  for (size_t at = doubled.find(' '); at != std::string::npos; at = doubled.find(' ', at + 2)) {
    doubled.insert(at, " ");
  }
  std::string tabs = canonical;
  std::replace(tabs.begin(), tabs.end(), ' ', '\t');
  // Three words in mixed case and nine from Abandon make twelve, with a capital in the last word
  // too.
  std::string capitals = "ABANDON Abandon aBANDON " + Abandon(9, "About");
  std::string spaces = canonical;  // no-break, ideographic and line-separator spaces
  // Each call replaces the first ASCII space still left. The inserted sequences contain no 0x20
  // byte, so the three calls hit the first, second and third gaps in turn.
  spaces.replace(spaces.find(' '), 1, "\xc2\xa0");
  spaces.replace(spaces.find(' '), 1, "\xe3\x80\x80");
  spaces.replace(spaces.find(' '), 1, "\xe2\x80\xa8");
  // Full-width letters, as some input methods type them.
  std::string wide = "\xef\xbd\x81\xef\xbd\x82\xef\xbd\x81\xef\xbd\x8e\xef\xbd\x84\xef\xbd\x8f\xef\xbd\x8e " +
                     Abandon(11, "about");
  // Whatever the input form, the result must be the canonical phrase byte for byte, since
  // MnemonicToSeed is sensitive to each byte.
  for (const std::string& text :
       {canonical, doubled, tabs, capitals, " \t " + canonical + " \r\n", spaces, wide}) {
    auto phrase = NormalizeMnemonic(text);
    ASSERT_TRUE(phrase) << text << ": " << phrase.error().message();
    EXPECT_EQ(*phrase, canonical) << text;
  }
  const std::string zoo = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
                          "zoo zoo zoo vote";
  // substr(3) drops the first "zoo" so that "ZOO" can take its place. value_or turns an error into
  // a failed comparison.
  EXPECT_EQ(NormalizeMnemonic("  ZOO" + zoo.substr(3) + "\n").value_or(""), zoo);
}

TEST(MnemonicTest, NormalizeNamesWhatIsWrong) {
  // The order of checks is fixed by these cases: unknown words first, then the count, then the
  // checksum. Abandon(3, "x") breaks the first two rules and reports the word. Words are quoted
  // after normalising, so the accented letter comes back as "e" followed by a combining mark.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {Abandon(11, "abuot"), "unknown word 'abuot'"},
      {"ABANDON abandin " + Abandon(10, "about"), "unknown word 'abandin'"},
      {Abandon(3, "x"), "unknown word 'x'"},  // the word before the count
      {"abandon\xc3\xa9 " + Abandon(11, "about"), "unknown word 'abandone\xcc\x81'"},
      {Abandon(11, "about"), "got 11 words, want 12, 15, 18, 21 or 24"},
      {Abandon(13, "about"), "got 13 words, want 12, 15, 18, 21 or 24"},
      {"   ", "got 0 words, want 12, 15, 18, 21 or 24"},
      {Abandon(12, "abandon"), "checksum does not match"},
      {Abandon(24, "about"), "checksum does not match"},
  };
  for (const auto& c : cases) {
    auto phrase = NormalizeMnemonic(c.text);
    ASSERT_FALSE(phrase) << c.text;
    EXPECT_EQ(phrase.error().message(), c.error) << c.text;
  }
  // The checksum failure can also be recognised as an error value, so callers need not compare
  // message text.
  EXPECT_TRUE(Is(NormalizeMnemonic(Abandon(12, "abandon")).error(), ErrMnemonicChecksum));
}

}  // namespace
}  // namespace orvane::wallet
