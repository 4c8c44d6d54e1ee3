/*
 * Exercises secp256k1 keys from raw scalar to address, with signing, recovery, tweaking and public
 * key encoding in between. A hex scalar becomes a KeyPair, which signs a 32-byte hash; recovery
 * takes the hash and the signature and must arrive back at that pair's public key or address. A
 * signature is 65 bytes, the recovery byte followed by r and s in big-endian order, and several
 * tests edit it by those offsets. The error tables compare whole messages, so rewording one breaks
 * them.
 */
#include "core/crypto/keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "testutil/testutil.hpp"

namespace orvane::crypto {
namespace {

// Malformed hex is recorded as a failure and yields an empty vector, so the test runs on instead
// of stopping here.
std::vector<uint8_t> FromHex(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(std::vector<uint8_t>{});
}

// N cannot be deduced from the return type, so callers write Array<32>. A wrong length is recorded
// as a failure; the copy is then cut to the shorter size and the remaining bytes stay zero.
template <size_t N>
std::array<uint8_t, N> Array(std::string_view hex) {
  std::array<uint8_t, N> out{};
  auto b = FromHex(hex);
  EXPECT_EQ(b.size(), N) << hex;
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// Coordinates of the curve's generator point G. The public key of scalar k is k·G, so these are
// also the public key of the private key 1.
constexpr std::string_view kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view kGy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// The group order n. Private keys lie in 1 to n-1, which makes kOrderMinus1 the largest valid one
// and kOrder the first value refused at the top.
constexpr std::string_view kOrder =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
constexpr std::string_view kOrderMinus1 =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
constexpr std::string_view kOne =
    "0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::string_view kZero =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The hex must be a valid scalar, because the result is dereferenced even after a failed
// expectation. The ASSERT macros return without a value and so cannot be used in a function that
// returns one.
KeyPair MustKey(std::string_view hex) {
  auto k = KeyPairFromPrivateKey(FromHex(hex));
  EXPECT_OK(k);
  return *k;
}

TEST(KeysTest, AddressOfGeneratorPoint) {
  auto xy = FromHex(std::string(kGx) + std::string(kGy));
  // An address is the last 20 bytes of the Keccak-256 hash of x and y, 64 bytes without the 04
  // prefix.
  EXPECT_EQ(PubKeyToAddress(xy).Hex(), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");

  // It hashes exactly what it is given: the prefixed form is another address.
  auto prefixed = FromHex("04" + std::string(kGx) + std::string(kGy));
  EXPECT_NE(PubKeyToAddress(prefixed), PubKeyToAddress(xy));
}

TEST(KeysTest, KeyPairOfScalarOneIsTheGenerator) {
  KeyPair k = MustKey(kOne);
  EXPECT_EQ(HexEncode(k.PublicKeyBytes()), "04" + std::string(kGx) + std::string(kGy));
  EXPECT_EQ(HexEncode(k.CompressedPublicKeyBytes()), "02" + std::string(kGx));  // Gy is even
  EXPECT_EQ(k.Address().Hex(), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  EXPECT_EQ(HexEncode(k.PrivateKeyBytes()), kOne);
}

TEST(KeysTest, KeyPairFromPrivateKeyRefusesInvalidScalars) {
  // The first three rows fail on length, the others on range. n itself and 2^256 - 1 are both
  // refused rather than reduced mod n, since reducing would let two encodings name one key.
  struct Case {
    std::string hex;
    std::string want;
  } cases[] = {
      {std::string(kOne).substr(2), "invalid private key length: got 31, want 32"},
      {std::string(kOne) + "00", "invalid private key length: got 33, want 32"},
      {"", "invalid private key length: got 0, want 32"},
      {std::string(kZero), "invalid private key: out of range"},
      {std::string(kOrder), "invalid private key: out of range"},
      {std::string(64, 'f'), "invalid private key: out of range"},
  };
  for (const Case& c : cases) {
    auto k = KeyPairFromPrivateKey(FromHex(c.hex));
    ASSERT_FALSE(k.has_value()) << c.hex;
    EXPECT_EQ(k.error().message(), c.want);
    // The predicate must agree with the constructor on every row, or a caller could pass the check
    // and still get an error.
    EXPECT_FALSE(IsValidPrivateKey(FromHex(c.hex)));
  }
  EXPECT_OK(KeyPairFromPrivateKey(FromHex(kOrderMinus1)));
  EXPECT_TRUE(IsValidPrivateKey(FromHex(kOrderMinus1)));
}

// RFC 6979 signatures over SHA-256 digests. The first is the widely published vector for the
// key 1 and "Satoshi Nakamoto". The first two had s folded to n - s, the third did not.
TEST(KeysTest, SignMatchesKnownDeterministicSignatures) {
  // The first byte of each expected value is the recovery byte: 1b is 27 and 1c is 28. The next 64
  // digits are r and the last 64 are s.
  struct Case {
    std::string key;
    std::string message;
    std::string want;
  } cases[] = {
      {std::string(kOne), "Satoshi Nakamoto",
       "1c934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
       "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
      {std::string(kOrderMinus1), "Satoshi Nakamoto",
       "1bfd567d121db66e382991534ada77a6bd3106f0a1098c231e47993447cd6af2d0"
       "6b39cd0eb1bc8603e159ef5c20a5c8ad685a45b06ce9bebed3f153d10d93bed5"},
      {"fee0a1f7afebf9d2a5a80c0c98a31c709681cce195cbcd06342b517970c0be1e",
       "Equations are more important to me, because politics is for the present, but an "
       "equation is something for eternity.",
       "1c1f0ed0f5df104f704ae73c6f5fdcb46fdf56318469e65b360602bc5ec226f5e65a"
       "e8031487d78e71a7ae97ab8a38ea5da8e07c7a8f09dfef69d04a833a1e358e"},
  };
  for (const Case& c : cases) {
    KeyPair k = MustKey(c.key);
    types::Hash h = types::BytesToHash(Sha256(AsBytes(c.message)));
    types::Signature sig = Sign(k, h);
    EXPECT_EQ(HexEncode(sig), c.want) << c.message;
    // RFC 6979 derives the nonce from the key and the hash instead of drawing it at random, so a
    // second call must give the same bytes.
    EXPECT_EQ(Sign(k, h), sig) << "signing must be deterministic";

    // The overload for raw bytes has to validate the scalar first, so it returns a result where
    // the KeyPair overload returns the signature itself.
    auto raw = Sign(FromHex(c.key), h);
    ASSERT_OK(raw);
    EXPECT_EQ(*raw, sig);

    auto signer = RecoverAddress(h, sig);
    ASSERT_OK(signer);
    EXPECT_EQ(*signer, k.Address());
  }
}

TEST(KeysTest, SignFromRawBytesRefusesInvalidScalar) {
  auto sig = Sign(FromHex(kZero), types::Hash{});
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().message(), "invalid private key: out of range");
}

TEST(KeysTest, GeneratedKeysSignAndRecover) {
  std::set<PrivateKey> seen;
  for (int i = 0; i < 32; ++i) {
    auto k = GenerateKeyPair();
    ASSERT_OK(k);
    // insert reports false in second when the key is already in the set.
    EXPECT_TRUE(seen.insert(k->PrivateKeyBytes()).second) << "a private key came twice";

    // The pair is consistent with its own private key.
    KeyPair again = MustKey(HexEncode(k->PrivateKeyBytes()));
    EXPECT_EQ(again.PublicKeyBytes(), k->PublicKeyBytes());
    EXPECT_EQ(again.Address(), k->Address());

    // Hashing the public key gives each round its own message without another random source.
    types::Hash h = types::BytesToHash(Sha256(k->PublicKeyBytes()));
    types::Signature sig = Sign(*k, h);
    EXPECT_TRUE(sig[0] == 27 || sig[0] == 28) << int(sig[0]);
    // The bound is n/2 rounded down. Both strings are 64 lowercase hex digits, so comparing them
    // as text orders them as numbers. Offset 33 skips the recovery byte and r.
    EXPECT_LE(HexEncode(std::span(sig).subspan(33)),
              "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0")
        << "s must be in the lower half";

    auto pub = RecoverPublicKey(h, sig);
    ASSERT_OK(pub);
    EXPECT_EQ(*pub, k->PublicKeyBytes());
    // Another hash recovers someone else.
    types::Hash other = h;
    // The recovered key is (s·R - h·G)/r, so a changed h with the same r and s moves it to another
    // point. That point can be the one at infinity, which is no key, so recovery may fail and the
    // addresses are compared only when it succeeds.
    other.bytes[0] ^= 1;
    auto stranger = RecoverAddress(other, sig);
    if (stranger) {
      EXPECT_NE(*stranger, k->Address());
    }
  }
}

// s replaced by n - s with the parity bit flipped is the same signature in its other form:
// it would recover the same key, and is refused so that a signature has one form only.
types::Signature HighSTwin(const types::Signature& sig) {
  auto order = FromHex(kOrder);
  types::Signature twin = sig;
  int borrow = 0;
  // Subtracts byte by byte from the least significant end, carrying the borrow. For a last byte of
  // e5 in s, 0x41 - 0xe5 = 65 - 229 = -164, so the byte becomes 92 (5c) and 1 is borrowed from the
  // next. Since s is below n, no borrow is left over at the top.
  for (int i = 31; i >= 0; --i) {
    int d = order[i] - sig[33 + i] - borrow;
    borrow = d < 0;
    twin[33 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  // Negating s negates the nonce point, which flips the parity of its y. The recovery byte must
  // follow, 27 to 28 or 28 to 27, or the twin would recover another key.
  twin[0] = static_cast<uint8_t>(27 + ((sig[0] - 27) ^ 1));
  return twin;
}

TEST(KeysTest, RecoverAddressRefusesMalformedSignatures) {
  KeyPair k = MustKey(kOne);
  types::Hash h = types::BytesToHash(Sha256(AsBytes("Satoshi Nakamoto")));
  const types::Signature good = Sign(k, h);

  // Edits a copy of the valid signature, so each row has one defect and its message can be tied to
  // it.
  auto with = [&](auto edit) {
    types::Signature s = good;
    edit(s);
    return s;
  };
  // Overwrites 32 bytes from offset at, which is 1 for r and 33 for s. The hex must be 64 digits;
  // more would run into the next field or past the end.
  auto set32 = [](types::Signature& s, size_t at, std::string_view hex) {
    auto b = HexDecode(hex).value();
    std::copy(b.begin(), b.end(), s.begin() + static_cast<ptrdiff_t>(at));
  };
  // The expected messages also fix the order of the checks: s = n lies in the upper half too, yet
  // it must be reported as out of range, so the range check comes before the half check.
  struct Case {
    std::string name;
    types::Signature sig;
    std::string want;
  } cases[] = {
      {"recovery byte 26", with([](auto& s) { s[0] = 26; }),
       "invalid signature: recovery byte 26"},
      {"recovery byte 31", with([](auto& s) { s[0] = 31; }),
       "invalid signature: recovery byte 31"},
      {"recovery byte 0", with([](auto& s) { s[0] = 0; }), "invalid signature: recovery byte 0"},
      {"r zero", with([&](auto& s) { set32(s, 1, kZero); }),
       "invalid signature: r or s out of range"},
      {"s zero", with([&](auto& s) { set32(s, 33, kZero); }),
       "invalid signature: r or s out of range"},
      {"r = n", with([&](auto& s) { set32(s, 1, kOrder); }),
       "invalid signature: r or s out of range"},
      {"s = n", with([&](auto& s) { set32(s, 33, kOrder); }),
       "invalid signature: r or s out of range"},
      {"high s", HighSTwin(good), "invalid signature: s in upper half"},
      // No curve point has x = 5.
      {"r off the curve",
       with([&](auto& s) {
         // The value 5 is a valid number for r and passes the range check, so this row fails only
         // at the step that turns r back into a curve point.
         set32(s, 1, "0000000000000000000000000000000000000000000000000000000000000005");
       }),
       "invalid signature: no public key recovers"},
  };
  for (const Case& c : cases) {
    auto got = RecoverAddress(h, c.sig);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(KeysTest, ReduceModN) {
  // One subtraction of n is enough for any 32-byte input, because 2^256 is less than 2n. The
  // inputs n-1, n and n+1 give n-1, 0 and 1, and the largest input, 2^256 - 1, leaves the 129-bit
  // remainder in the last row.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string(kZero), std::string(kZero)},
      {std::string(kOrderMinus1), std::string(kOrderMinus1)},
      {std::string(kOrder), std::string(kZero)},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", std::string(kOne)},
      {std::string(64, 'f'), "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe"},
  };
  for (const Case& c : cases) {
    auto in = Array<32>(c.in);
    EXPECT_EQ(HexEncode(ReduceModN(in)), c.want) << c.in;
  }
}

// BIP-32 test vector 1, chain m/0H: the master key from HMAC-SHA512 keyed "Bitcoin seed", then
// a hardened child whose key is parse256(I_L) + k_par mod n, which is the tweak-add path.
TEST(KeysTest, PrivateKeyTweakAddReproducesBip32Vector) {
  auto seed = FromHex("000102030405060708090a0b0c0d0e0f");
  Mac512 master = HmacSha512(AsBytes("Bitcoin seed"), seed);
  // The left 32 bytes of the MAC are the private key and the right 32 the chain code. Both spans
  // point into master, which must stay alive and unchanged while they are used.
  std::span<const uint8_t> key = std::span(master).first(32);
  std::span<const uint8_t> chain_code = std::span(master).subspan(32);
  EXPECT_EQ(HexEncode(key), "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");

  // A hardened child hashes 37 bytes: a zero byte, the 32-byte parent key and the index in
  // big-endian order. Index 0 hardened is 2^31, hence 80 00 00 00.
  std::vector<uint8_t> data{0x00};
  data.insert(data.end(), key.begin(), key.end());
  for (uint8_t b : {0x80, 0x00, 0x00, 0x00}) data.push_back(b);
  Mac512 child = HmacSha512(chain_code, data);
  auto derived = PrivateKeyTweakAdd(key, std::span(child).first<32>());
  ASSERT_OK(derived);
  EXPECT_EQ(HexEncode(*derived),
            "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea");
}

TEST(KeysTest, PrivateKeyTweakAddErrors) {
  // A tweak equal to n is refused, not taken as 0. With key 1 and tweak n-1 the sum is n, which is
  // 0 mod n and no valid key. A zero key is refused even though 0 + 1 would be a valid sum, so the
  // key is checked on its own.
  struct Case {
    std::string key;
    std::string tweak;
    std::string want;
  } cases[] = {
      {std::string(kOne), std::string(kOrder), "invalid tweak: not below n"},
      {std::string(kOne), std::string(kOrderMinus1), "invalid tweak: sum is zero"},
      {std::string(kZero), std::string(kOne), "invalid private key: out of range"},
  };
  for (const Case& c : cases) {
    auto got = PrivateKeyTweakAdd(FromHex(c.key), Array<32>(c.tweak));
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Wrapping past n: (n-1) + 2 = 1.
  auto wrapped = PrivateKeyTweakAdd(FromHex(kOrderMinus1), Array<32>(std::string(63, '0') + "2"));
  ASSERT_OK(wrapped);
  EXPECT_EQ(HexEncode(*wrapped), kOne);
}

TEST(KeysTest, PublicKeyFormsRoundTrip) {
  for (int i = 0; i < 16; ++i) {
    auto k = GenerateKeyPair();
    ASSERT_OK(k);
    CompressedPublicKey c = k->CompressedPublicKeyBytes();
    // Index 64 is the last byte of y, after the prefix and two 32-byte coordinates. Its lowest bit
    // is the parity that the compressed prefix records: 02 for even, 03 for odd.
    EXPECT_EQ(c[0], (k->PublicKeyBytes()[64] & 1) ? 0x03 : 0x02);
    // The compressed form holds only x and the parity, so parsing must solve the curve equation
    // for y to return the full 65 bytes.
    auto back = ParsePublicKey(c);
    ASSERT_OK(back);
    EXPECT_EQ(*back, k->PublicKeyBytes());
    auto compressed = CompressPublicKey(k->PublicKeyBytes());
    ASSERT_OK(compressed);
    EXPECT_EQ(*compressed, c);
  }
}

TEST(KeysTest, ParsePublicKeyRefusesNonPoints) {
  std::string x5 = "0000000000000000000000000000000000000000000000000000000000000005";
  // Gy is even, so the 06 prefix is a consistent hybrid encoding of a real point. It is refused
  // for its form alone, and a decoder that admits hybrid keys would fail this row.
  std::string cases[] = {
      "",
      "02" + std::string(kGx).substr(2),     // 32 bytes
      std::string(kGx) + std::string(kGy),   // 64 bytes without prefix
      "04" + std::string(kGx),               // compressed length, uncompressed prefix
      "02" + x5,                             // no point with that x
      "06" + std::string(kGx) + std::string(kGy),  // hybrid form
      "04" + std::string(kGx) + std::string(kOne),  // y not matching x
  };
  for (const std::string& hex : cases) {
    auto got = ParsePublicKey(FromHex(hex));
    ASSERT_FALSE(got.has_value()) << hex;
    EXPECT_EQ(got.error().message(), "invalid public key");
    // CompressPublicKey must refuse the same inputs, so it cannot merely cut off y and set a
    // prefix without checking the point.
    EXPECT_FALSE(CompressPublicKey(FromHex(hex)).has_value()) << hex;
  }
}

TEST(KeysTest, Keccak256ReturnsHash) {
  // Hex() on a hash puts 0x in front, unlike HexEncode.
  EXPECT_EQ(Keccak256({}).Hex(),
            "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

}  // namespace
}  // namespace orvane::crypto
