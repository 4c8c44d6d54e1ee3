#include "core/crypto/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/hex.hpp"

namespace orvane::crypto {
namespace {

std::string Hex(const Digest& d) { return HexEncode(d); }

// Deterministic filler so that inputs of any length can be rebuilt from their length alone.
std::vector<uint8_t> Filler(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

TEST(DigestTest, Keccak256PublishedVectors) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      // The Keccak value of the empty input; SHA3-256 of it would begin a7ffc6f8.
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"The quick brown fox jumps over the lazy dog",
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Keccak256Digest(AsBytes(c.input))), c.want) << '"' << c.input << '"';
  }
}

// Keccak-256 and SHA3-256 share the sponge and differ only in the domain byte, so with the
// SHA3 byte the sponge must reproduce SHA3-256 on inputs around and past the 136-byte block.
TEST(DigestTest, SpongeMatchesSha3AcrossBlockBoundaries) {
  struct Case {
    size_t length;
    std::string sha3;
  } cases[] = {
      {135, "d9dcf1f98e49a79b0643a9e68fef48079ff8777c5e7e7f93469ded65f192ac71"},
      {136, "743bd32e775ac7387a57d4d574c89ddef5ebcb08bb5cc6b88c55a27b5035cc45"},
      {137, "01d47e8d6dce6e3dcbf1baa6f845b6ace4ef74bd17da8176ecc49bc35dbe5d21"},
      {200, "9da37ea2fb33acd563a014f50d6f7cc225f25577a81d900452b72b5de98f239d"},
      {272, "ddeb5151c079739970e780e6257d0c4d52d83bf82c6aa8d47d5195530b5d5f4b"},
      {500, "00feda856f27ffba753868e7cf5aa894d13043e8db549eb94dff21cd61de7714"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(internal::KeccakSponge256(Filler(c.length), 0x06)), c.sha3) << c.length;
  }
}

TEST(DigestTest, Sha256KnownValue) {
  EXPECT_EQ(Hex(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvane::crypto
