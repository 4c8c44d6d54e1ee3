/*
 * Checks AES-256-GCM against published vectors, then checks how opening fails on altered input and
 * how both directions refuse wrong key and nonce sizes. AesGcmSeal yields the ciphertext with the
 * tag appended, and AesGcmOpen takes that whole buffer back under the same key and nonce. The
 * refusal tests start from one valid sealed message and change a single input at a time, so a
 * failing row points at that input. Success or failure is asserted before a value or an error is
 * read, because only one of them is present.
 */
#include "core/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::crypto {
namespace {

// The literals in the tables must be valid hex, since the result is unwrapped without a check.
std::vector<uint8_t> FromHex(std::string_view hex) { return HexDecode(hex).value(); }

// Test cases 13 to 15 of McGrew and Viega's GCM paper (AES-256, 96-bit IV, no additional data).
TEST(AeadTest, SealMatchesGcmVectors) {
  // Sixteen bytes written twice, which gives the 32 bytes that AES-256 needs.
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  struct Case {
    std::string key, nonce, plaintext, want;
  } cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    auto key = FromHex(c.key), nonce = FromHex(c.nonce), plain = FromHex(c.plaintext);
    auto sealed = AesGcmSeal(key, nonce, plain);
    ASSERT_OK(sealed);
    // An empty plaintext leaves the 16-byte tag alone, 32 hex digits; 16 plaintext bytes give 32
    // sealed bytes, 64 digits.
    EXPECT_EQ(HexEncode(*sealed), c.want);
    auto opened = AesGcmOpen(key, nonce, *sealed);
    ASSERT_OK(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(AeadTest, OpenRefusesEveryChange) {
  std::vector<uint8_t> key(32, 7), nonce(12, 9);
  std::string text = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  std::vector<uint8_t> plain(text.begin(), text.end());
  auto sealed = AesGcmSeal(key, nonce, plain);
  ASSERT_OK(sealed);
  ASSERT_EQ(sealed->size(), plain.size() + kGcmTagSize);

  // Any flipped bit, in the ciphertext or in the tag.
  for (size_t i = 0; i < sealed->size(); ++i) {
    // Each round starts from an intact copy, so exactly one bit differs from the valid message and
    // changes do not add up.
    auto bad = *sealed;
    bad[i] ^= 0x01;
    auto got = AesGcmOpen(key, nonce, bad);
    ASSERT_FALSE(got.has_value()) << i;
    EXPECT_TRUE(Is(got.error(), ErrAuthFailed)) << got.error().message();
  }
  auto wrong_key = key;
  wrong_key[31] ^= 0x80;
  auto wrong_nonce = nonce;
  wrong_nonce[0] ^= 0x01;
  std::vector<uint8_t> truncated(sealed->begin(), sealed->end() - 1);
  // One byte less than a tag, so no complete tag can be read. This must end in ErrAuthFailed as
  // well, not in a separate length error.
  std::vector<uint8_t> short_of_tag(sealed->begin(), sealed->begin() + kGcmTagSize - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> key, nonce, sealed;
  } cases[] = {
      {"wrong key", wrong_key, nonce, *sealed},
      {"wrong nonce", key, wrong_nonce, *sealed},
      {"truncated", key, nonce, truncated},
      {"shorter than the tag", key, nonce, short_of_tag},
      {"empty", key, nonce, {}},
  };
  for (const Case& c : cases) {
    auto got = AesGcmOpen(c.key, c.nonce, c.sealed);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrAuthFailed)) << c.name << ": " << got.error().message();
  }
}

TEST(AeadTest, KeyAndNonceSizesAreChecked) {
  // The 20 bytes of text are longer than a tag but were never sealed. AesGcmOpen must therefore
  // report the bad size before it tries to authenticate, or the message would differ from the one
  // AesGcmSeal gives.
  std::vector<uint8_t> key(32), nonce(12), text(20);
  struct Case {
    std::vector<uint8_t> key, nonce;
    std::string want;
  } cases[] = {
      {std::vector<uint8_t>(16), nonce, "invalid key length: got 16, want 32"},
      {{}, nonce, "invalid key length: got 0, want 32"},
      {key, std::vector<uint8_t>(11), "invalid nonce length: got 11, want 12"},
      {key, std::vector<uint8_t>(16), "invalid nonce length: got 16, want 12"},
  };
  for (const Case& c : cases) {
    auto sealed = AesGcmSeal(c.key, c.nonce, text);
    ASSERT_FALSE(sealed.has_value()) << c.want;
    EXPECT_EQ(sealed.error().message(), c.want);
    auto opened = AesGcmOpen(c.key, c.nonce, text);
    ASSERT_FALSE(opened.has_value()) << c.want;
    EXPECT_EQ(opened.error().message(), c.want);
  }
}

}  // namespace
}  // namespace orvane::crypto
