/*
 * Checks the conversions of addresses and hashes from and to hex text and raw bytes, including the
 * exact error messages and what happens to input of the wrong length.
 */
#include "core/types/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::types {
namespace {

// Lengths in the errors count decoded bytes, so 42 digits give 21. Only a lower-case 0x is taken
// off as a prefix; in 0X the X is read as a digit and refused.
TEST(AddressTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid address length: got 0, want 20"},
      {"0x", "invalid address length: got 0, want 20"},
      {"0X" + std::string(40, 'a'), "invalid hex: invalid byte: U+0058 'X'"},
      {std::string(41, 'a'), "invalid hex: odd length hex string"},
      {std::string(42, 'a'), "invalid address length: got 21, want 20"},
  };
  for (const auto& c : cases) {
    auto r = HexToAddress(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  EXPECT_EQ(HexToHash("0x00").error().message(), "invalid hash length: got 1, want 32");
}

TEST(AddressTest, UpperCaseParsesAndHexIsLowerCase) {
  auto a = HexToAddress(std::string(38, 'A') + "0F");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Hex(), "0x" + std::string(38, 'a') + "0f");
  EXPECT_EQ(Address{}.Hex(), "0x" + std::string(40, '0'));
  EXPECT_EQ(Hash{}.Hex().size(), 66u);
}

TEST(AddressTest, IsZeroAndBytesConversions) {
  Address a;
  EXPECT_TRUE(a.IsZero());
  a.bytes[19] = 1;
  EXPECT_FALSE(a.IsZero());

  // Short input fills from the front and leaves the last byte zero.
  std::vector<uint8_t> in(31, 0xab);
  Hash h = BytesToHash(in);
  EXPECT_EQ(h.bytes[30], 0xab);
  EXPECT_EQ(h.bytes[31], 0x00);
  // Of 25 bytes the first 20 are kept, so the leading 0x09 survives.
  std::vector<uint8_t> longer(25, 0x01);
  longer[0] = 0x09;
  Address b = BytesToAddress(longer);
  EXPECT_EQ(b.bytes[0], 0x09);
  EXPECT_EQ(b.Bytes().size(), 20u);
}

}  // namespace
}  // namespace orvane::types
