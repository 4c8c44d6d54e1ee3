/*
 * Pins HMAC-SHA512, PBKDF2-HMAC-SHA512 and scrypt to known outputs, and pins the messages for the
 * parameters they refuse. HmacSha512 returns its MAC directly, while the other two return a result
 * that may hold an error, so their tests assert the outcome before reading it. PBKDF2 here
 * iterates HMAC-SHA512, so when both of those tests fail the HMAC is the place to look first.
 * Scrypt is defined over HMAC-SHA256, so the SHA-512 tests say nothing about its inner hash.
 */
#include "core/crypto/kdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"
#include "testutil/testutil.hpp"

namespace orvane::crypto {
namespace {

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), and the empty key.
TEST(KdfTest, HmacSha512Vectors) {
  // The SHA-512 block is 128 bytes. Keys of 20 and 4 bytes are padded with zeros up to it, while
  // the 131-byte key must first be hashed to 64 bytes, which is a separate path.
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"", "",
       "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac673"
       "0c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha512(AsBytes(c.key), AsBytes(c.data))), c.want) << c.data;
  }
}

// The BIP-39 seed of "abandon … about" under the passphrase "TREZOR": PBKDF2-HMAC-SHA512,
// salt "mnemonic" + passphrase, 2048 iterations, 64 bytes.
TEST(KdfTest, Pbkdf2HmacSha512Bip39Vector) {
  std::string mnemonic;
  // Every word but the last carries its trailing space, so the 12 words are joined by single
  // spaces with none at the end; one extra space would change the seed.
  for (int i = 0; i < 11; ++i) mnemonic += "abandon ";
  mnemonic += "about";
  // 64 bytes is exactly one HMAC-SHA512 output, so this vector covers the iteration but not the
  // joining of several output blocks.
  auto seed = Pbkdf2HmacSha512(AsBytes(mnemonic), AsBytes("mnemonicTREZOR"), 2048, 64);
  ASSERT_OK(seed);
  EXPECT_EQ(HexEncode(*seed),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e5349553"
            "1f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
}

TEST(KdfTest, Pbkdf2Errors) {
  // Each call has one bad parameter and is otherwise valid, so the message can only come from that
  // parameter.
  auto zero_iter = Pbkdf2HmacSha512(AsBytes("p"), AsBytes("s"), 0, 64);
  ASSERT_FALSE(zero_iter.has_value());
  EXPECT_EQ(zero_iter.error().message(), "iteration count must be positive");
  auto zero_len = Pbkdf2HmacSha512(AsBytes("p"), AsBytes("s"), 1, 0);
  ASSERT_FALSE(zero_len.has_value());
  EXPECT_EQ(zero_len.error().message(), "invalid output length: 0");
}

// RFC 7914 section 12 vectors (the fourth, N = 2^20, is left out for time).
TEST(KdfTest, ScryptVectors) {
  // Scrypt's main table takes 128·N·r bytes: 2 KiB, 1 MiB and 16 MiB for these rows. The second
  // row is the one with p above 1, so it alone covers the mixing of several independent blocks.
  struct Case {
    std::string password;
    std::string salt;
    uint64_t n;
    uint32_t r, p;
    std::string want;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const Case& c : cases) {
    auto key = Scrypt(AsBytes(c.password), AsBytes(c.salt), c.n, c.r, c.p, 64);
    ASSERT_OK(key);
    EXPECT_EQ(HexEncode(*key), c.want) << c.password;
  }
}

// Parameters may come from a file written elsewhere: every bad set is an error, and none
// may make the process allocate without bound.
TEST(KdfTest, ScryptRefusesBadParameters) {
  // The size rows reach different limits. With r = p = 2^15 the product r·p is 2^30, just past
  // what scrypt allows. For N = 2^63 and r = 1 the table size 128·N·r is 2^70, which wraps to 0 in
  // 64 bits, so a check that simply multiplied would let it through. N = 2^16 with r = 1 would
  // need only 8 MiB and is refused for the bound on N alone.
  struct Case {
    uint64_t n;
    uint32_t r, p;
    std::string want;
  } cases[] = {
      {0, 8, 1, "N must be > 1 and a power of 2"},
      {1, 8, 1, "N must be > 1 and a power of 2"},
      {1000, 8, 1, "N must be > 1 and a power of 2"},
      {3, 8, 1, "N must be > 1 and a power of 2"},
      {16, 0, 1, "r and p must be positive"},
      {16, 8, 0, "r and p must be positive"},
      {16, 1 << 15, 1 << 15, "parameters are too large"},
      {uint64_t{1} << 40, 8, 1, "parameters are too large"},
      {uint64_t{1} << 63, 1, 1, "parameters are too large"},
      {uint64_t{1} << 20, 8, 1, "parameters are too large"},  // 1 GiB and a little more
      {16, 1 << 20, 1, "parameters are too large"},
      {1 << 16, 1, 1, "parameters are too large"},  // N must stay below 2^(16·r)
  };
  for (const Case& c : cases) {
    auto key = Scrypt(AsBytes("pw"), AsBytes("salt"), c.n, c.r, c.p, 32);
    ASSERT_FALSE(key.has_value()) << c.n << " " << c.r << " " << c.p;
    EXPECT_EQ(key.error().message(), c.want) << c.n << " " << c.r << " " << c.p;
  }
}

}  // namespace
}  // namespace orvane::crypto
