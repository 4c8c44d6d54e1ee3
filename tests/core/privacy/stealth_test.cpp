/*
 * Checks that generated stealth key pairs are fresh on each call, and that the text form and
 * compressed public key of both the view and spend halves agree with the private key they came
 * from.
 */
#include "core/privacy/stealth.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/common/hex.hpp"

namespace orvane::privacy {
namespace {

TEST(StealthTest, FreshIndependentKeysEachCall) {
  auto a = GenerateStealthKeyPair();
  auto b = GenerateStealthKeyPair();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  std::set<std::string> keys = {PrivateKeyText(a->ViewPrivateKey), PrivateKeyText(a->SpendPrivateKey),
                                PrivateKeyText(b->ViewPrivateKey), PrivateKeyText(b->SpendPrivateKey)};
  // The set drops duplicates, so a key repeated within one pair or across the two calls would
  // leave fewer than four.
  EXPECT_EQ(keys.size(), 4u);
}

TEST(StealthTest, TextFormsAndPublicKeysMatchPrivateKeys) {
  auto pair = GenerateStealthKeyPair();
  ASSERT_TRUE(pair) << pair.error().message();
  const std::pair<const crypto::PrivateKey*, const crypto::CompressedPublicKey*> halves[] = {
      {&pair->ViewPrivateKey, &pair->ViewPublicKey}, {&pair->SpendPrivateKey, &pair->SpendPublicKey}};
  for (auto [priv, pub] : halves) {
    std::string priv_text = PrivateKeyText(*priv);
    std::string pub_text = PublicKeyText(*pub);
    EXPECT_EQ(priv_text.size(), 64u);
    EXPECT_EQ(priv_text, HexEncode(*priv));
    // Two hex digits for the parity prefix byte plus 64 for the 32-byte X coordinate.
    ASSERT_EQ(pub_text.size(), 66u);
    EXPECT_TRUE(pub_text.starts_with("02") || pub_text.starts_with("03")) << pub_text;

    // The compressed point opens to private key × G, and its prefix tells Y's parity.
    auto expected = crypto::KeyPairFromPrivateKey(*priv);
    ASSERT_TRUE(expected);
    auto point = crypto::ParsePublicKey(*pub);
    ASSERT_TRUE(point) << point.error().message();
    EXPECT_EQ(*point, expected->PublicKeyBytes());
    // Byte 64 ends the big-endian Y of the uncompressed point, so its low bit is Y's parity: a
    // last byte of 0x2b is odd and needs prefix 0x03.
    EXPECT_EQ((*pub)[0], (expected->PublicKeyBytes()[64] & 1) ? 0x03 : 0x02);
  }
}

}  // namespace
}  // namespace orvane::privacy
