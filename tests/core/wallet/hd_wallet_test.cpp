/*
 * Checks the path from phrase to seed to wallet to numbered keys. The seed gives a master key and
 * a chain code, and from these each index gives one key pair. Fixed expected values pin the
 * scheme, because any change to it would move existing wallets to other addresses.
 */
#include "core/wallet/hd_wallet.hpp"

#include <gtest/gtest.h>

#include "core/common/hex.hpp"
#include "core/wallet/mnemonic.hpp"

namespace orvane::wallet {
namespace {

const char kPhrase[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

HDWallet WalletOf(const std::string& phrase) {
  auto seed = MnemonicToSeed(phrase, "");
  EXPECT_TRUE(seed) << seed.error().message();
  auto w = NewHDWallet(*seed);
  EXPECT_TRUE(w) << w.error().message();
  return *w;
}

TEST(HDWalletTest, DerivesTheSchemeKeys) {
  // Reference values worked out independently from the scheme's definition.
  HDWallet w = WalletOf(kPhrase);
  EXPECT_EQ(HexEncode(w.MasterKey()), "dd2202cd994131d44b333f78565974601d49339584a58354b738578e2999bea1");
  EXPECT_EQ(HexEncode(w.ChainCode()), "baa2fae5484cd7bbb78863aefce9cc14c653e4bdb1ebf0a5f60e3fb2dc96175c");
  // The indexes include both ends of the uint32 range, so the largest one must work without
  // wrapping.
  struct Case {
    uint32_t index;
    const char* key;
  } cases[] = {
      {0, "ae2cd69d931d6a1c4fe9e300430f07f90d730f01b3a0b820665b7256ed1828a4"},
      {1, "d6b086b0d1d9502fd2ec9e547a61366a0a2aea4aa95465decf0c9246f2fd09d4"},
      {0xffffffff, "013a829225a52b4344f9a2ed426f962e30ec73994f375cb0837b7e0dae48e55a"},
  };
  for (const auto& c : cases) {
    auto key = w.DeriveKey(c.index);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(HexEncode(key->PrivateKeyBytes()), c.key) << c.index;
    // Deriving again must give the same key, and DeriveAddress must agree with the address of that
    // key.
    auto again = w.DeriveKey(c.index);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->PublicKeyBytes(), key->PublicKeyBytes());
    auto address = w.DeriveAddress(c.index);
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, key->Address());
  }
}

TEST(HDWalletTest, SeedLength) {
  // 15 bytes is the longest seed still refused; 16 is the first accepted.
  for (size_t n : {0, 1, 15}) {
    auto w = NewHDWallet(std::vector<uint8_t>(n, 7));
    ASSERT_FALSE(w) << n;
    EXPECT_EQ(w.error().message(),
              "seed too short: got " + std::to_string(n) + " bytes, need at least 16");
  }
  for (size_t n : {16, 64, 200}) EXPECT_TRUE(NewHDWallet(std::vector<uint8_t>(n, 7))) << n;
}

TEST(HDWalletTest, DoubleSpacedPhraseGivesAnotherAddress) {
  std::string doubled = kPhrase;
  // Doubles only the first space. The words stay the same, but the seed depends on the exact text,
  // so spacing is not evened out on the way.
  doubled.insert(doubled.find(' '), " ");
  EXPECT_NE(*WalletOf(kPhrase).DeriveAddress(0), *WalletOf(doubled).DeriveAddress(0));
}

}  // namespace
}  // namespace orvane::wallet
