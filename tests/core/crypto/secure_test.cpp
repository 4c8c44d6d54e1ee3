#include "core/crypto/secure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testutil/testutil.hpp"

namespace orvane::crypto {
namespace {

TEST(SecureTest, RandomBytesFillsEveryByte) {
  std::vector<uint8_t> a(32), b(32);
  ASSERT_OK(RandomBytes(a));
  ASSERT_OK(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_OK(RandomBytes({}));

  // Past the 32 MiB that one getrandom call returns at most, the tail must be filled too.
  std::vector<uint8_t> big((32 << 20) + 64);
  ASSERT_OK(RandomBytes(big));
  EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), [](uint8_t x) { return x == 0; }));
}

TEST(SecureTest, WipeZeroesSecrets) {
  std::vector<uint8_t> bytes(40, 0xab);
  Wipe(bytes);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t x) { return x == 0; }));
  std::string text = "correct horse battery staple";
  Wipe(text);
  EXPECT_EQ(text, std::string(28, '\0'));
}

}  // namespace
}  // namespace orvane::crypto
