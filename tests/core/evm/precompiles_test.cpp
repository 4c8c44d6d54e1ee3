/*
 * Calls the precompiled contracts directly through RunPrecompile, with no frame or world around
 * them, and checks output, status and exact gas. A table of known vectors covers the ordinary
 * results, and separate tests cover signature ranges, addresses without an implementation,
 * malformed input and the modexp price. Two kinds of bad input are kept apart throughout: some
 * succeeds with empty output, as in ecrecover, and some fails the call, as in blake2f.
 */
#include "core/evm/precompiles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/common/hex.hpp"
#include "core/crypto/keys.hpp"
#include "evm_fixture.hpp"

namespace orvane::evm {
namespace {

// Bad hex marks the test as failed but does not stop it; the caller goes on with empty bytes.
Bytes FromHex(const std::string& hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes ? *bytes : Bytes{};
}

std::string ToHex(const Bytes& b) { return HexEncode(b); }

const Address kEcrecover = testing::Addr(1), kSha256 = testing::Addr(2), kRipemd = testing::Addr(3),
              kIdentity = testing::Addr(4), kModexp = testing::Addr(5), kBlake2f = testing::Addr(9);

// `gas` must be the exact price, since the loop also runs the vector with one gas less and expects
// it to fail.
struct Vector {
  const char* name;
  Address addr;
  std::string input;
  std::string output;
  int64_t gas;
};

TEST(PrecompilesTest, KnownVectors) {
  // Prices are a base plus a charge per started 32-byte word: sha256 60 + 12, ripemd160 600 + 120,
  // identity 15 + 3. Blake2f costs one gas per round. Modexp fermat has 32-byte operands, so (32 /
  // 8)^2 = 16, times 255 for a 256-bit exponent, / 3 = 1360. In the wrong-v case the low byte is
  // 0x1c = 28, but the whole word counts, so it is refused. The zero modulus is simply missing
  // from the input: bytes past the end read as zero, and the output still has the modulus length,
  // 2.
  const Vector cases[] = {
      {"sha256 of nothing", kSha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 60},
      {"sha256 of abc", kSha256, "616263",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 72},
      {"ripemd160 of nothing", kRipemd, "",
       "0000000000000000000000009c1185a5c5e9fc54612808977ee8f548b2258d31", 600},
      {"ripemd160 of abc", kRipemd, "616263",
       "0000000000000000000000008eb208f7e05d987a9b044a8e98c6b087f15a0bfc", 720},
      {"identity", kIdentity, "0102030405", "0102030405", 18},
      {"ecrecover", kEcrecover,
       "18c547e4f7b0f325ad1e56f57e26c745b09a3e503d86e00e5255ff7f715d3d1c"
       "000000000000000000000000000000000000000000000000000000000000001c"
       "73b1693892219d736caba55bdb67216e485557ea6b6af75f37096c9aa6a5a75f"
       "eeb940b1d03b21e36b0e47e79769f095fe2ab855bd91e3a38756b7d75a9c4549",
       "000000000000000000000000a94f5374fce5edbc8e2a8697c15331677e6ebf0b", 3000},
      {"ecrecover with v not 27 or 28", kEcrecover,
       "18c547e4f7b0f325ad1e56f57e26c745b09a3e503d86e00e5255ff7f715d3d1c"
       "000000000000000000000000000000000000000000000000000000000000011c"
       "73b1693892219d736caba55bdb67216e485557ea6b6af75f37096c9aa6a5a75f"
       "eeb940b1d03b21e36b0e47e79769f095fe2ab855bd91e3a38756b7d75a9c4549",
       "", 3000},
      {"ecrecover of short input", kEcrecover, "00", "", 3000},
      // 3^(p-1) mod p = 1 for the secp256k1 field prime p: base 1 byte, exponent and modulus 32.
      {"modexp fermat", kModexp,
       "0000000000000000000000000000000000000000000000000000000000000001"
       "0000000000000000000000000000000000000000000000000000000000000020"
       "0000000000000000000000000000000000000000000000000000000000000020"
       "03"
       "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e"
       "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
       "0000000000000000000000000000000000000000000000000000000000000001", 1360},
      {"modexp with zero modulus", kModexp,
       "0000000000000000000000000000000000000000000000000000000000000001"
       "0000000000000000000000000000000000000000000000000000000000000001"
       "0000000000000000000000000000000000000000000000000000000000000002"
       "0302",
       "0000", 200},
      {"modexp of nothing", kModexp, "", "", 200},
      // BLAKE2b-512("abc") as one compression of 12 rounds.
      {"blake2f abc", kBlake2f,
       "0000000c48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d182e6ad7f520e51"
       "1f6c3e2b8c68059b6bbd41fbabd9831f79217e1319cde05b6162630000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000300000000000000000000000000000001",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4"
       "533cc9518d38aa8dbf1925ab92386edd4009923",
       12},
  };
  for (const Vector& v : cases) {
    SCOPED_TRACE(v.name);
    const Bytes input = FromHex(v.input);
    ExecutionResult r = RunPrecompile(v.addr, input, 100'000);
    ASSERT_EQ(r.status, Status::kSuccess) << StatusText(r.status);
    EXPECT_EQ(ToHex(r.output), v.output);
    EXPECT_EQ(100'000 - r.gas_left, v.gas);
    // One gas short fails and leaves nothing.
    ExecutionResult short_gas = RunPrecompile(v.addr, input, v.gas - 1);
    EXPECT_EQ(short_gas.status, Status::kOutOfGas);
    EXPECT_EQ(short_gas.gas_left, 0);
  }
}

TEST(PrecompilesTest, EcrecoverAcceptsTheUpperHalfOfS) {
  auto key = crypto::KeyPairFromPrivateKey(Bytes(32, 0x11));
  ASSERT_TRUE(key);
  types::Hash hash;
  hash.bytes.fill(0x42);
  const types::Signature sig = crypto::Sign(*key, hash);  // low s, byte 0 is 27 + recovery id
  // n - s with the other recovery id is the same signature in its upper-half form.
  const Uint256 n = Uint256::FromBigEndian(
      FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"));
  // The signature is laid out as v in byte 0, r in bytes 1..32 and s in bytes 33..64.
  const Uint256 s = Uint256::FromBigEndian(std::span<const uint8_t>(sig.data() + 33, 32));
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "high s" : "low s");
    // Four 32-byte words: hash, v, r and s. V is a full word, so its value goes in the last byte,
    // 63.
    Bytes input(128, 0);
    std::copy(hash.bytes.begin(), hash.bytes.end(), input.begin());
    // Swaps 27 and 28. Negating s mirrors the recovered point, so with the old id a different
    // address would come out.
    input[63] = high ? static_cast<uint8_t>(27 + (1 - (sig[0] - 27))) : sig[0];
    std::copy(sig.begin() + 1, sig.begin() + 33, input.begin() + 64);
    (high ? n - s : s).ToBigEndian(input.data() + 96);
    ExecutionResult r = RunPrecompile(kEcrecover, input, 3000);
    ASSERT_EQ(r.output.size(), 32u);
    EXPECT_EQ(WordToAddress(Uint256::FromBigEndian(r.output)), key->Address());
  }
  // s = n is out of range: no output, but the call succeeds.
  Bytes input(128, 0);
  input[63] = 27;
  // Sets r to 1. With v and r both in range, s = n is left as the reason for the empty output.
  input[64 + 31] = 1;
  n.ToBigEndian(input.data() + 96);
  ExecutionResult r = RunPrecompile(kEcrecover, input, 3000);
  EXPECT_EQ(r.status, Status::kSuccess);
  EXPECT_TRUE(r.output.empty());
}

TEST(PrecompilesTest, AbsentOnesFailWithoutGasLeft) {
  // These addresses count as precompiles although nothing implements them, so a call fails and
  // takes its gas instead of succeeding as a call to an empty account would. The range runs from 1
  // to 0x0a, as the two checks after the loop confirm.
  for (uint8_t id : {0x06, 0x07, 0x08, 0x0a}) {
    ExecutionResult r = RunPrecompile(testing::Addr(id), {}, 1'000'000);
    EXPECT_EQ(r.status, Status::kAbsentPrecompile);
    EXPECT_EQ(r.gas_left, 0);
    EXPECT_TRUE(IsPrecompile(testing::Addr(id)));
    EXPECT_FALSE(IsPresentPrecompile(testing::Addr(id)));
  }
  EXPECT_FALSE(IsPrecompile(testing::Addr(0)));
  EXPECT_FALSE(IsPrecompile(testing::Addr(0x0b)));
}

TEST(PrecompilesTest, Blake2fRejectsMalformedInput) {
  // The input has a fixed size: 4 bytes of rounds, 64 of state, 128 of message, 16 of offset and 1
  // flag make 213. Zero rounds cost nothing, so the 100 gas below cannot be what fails the other
  // two calls.
  Bytes input(213, 0);
  EXPECT_EQ(RunPrecompile(kBlake2f, input, 100).status, Status::kSuccess);  // zero rounds
  input[212] = 2;  // the final-block flag is 0 or 1
  EXPECT_EQ(RunPrecompile(kBlake2f, input, 100).status, Status::kPrecompileFailure);
  input.pop_back();
  EXPECT_EQ(RunPrecompile(kBlake2f, input, 100).status, Status::kPrecompileFailure);
}

// Lengths header for modexp: base, exponent and modulus lengths as 32-byte words.
Bytes ModexpInput(uint64_t blen, uint64_t elen, uint64_t mlen, const Bytes& rest = {}) {
  // `rest` may be shorter than the lengths claim; the operand bytes left out then read as zeros.
  Bytes out(96 + rest.size(), 0);
  Uint256(blen).ToBigEndian(out.data());
  Uint256(elen).ToBigEndian(out.data() + 32);
  Uint256(mlen).ToBigEndian(out.data() + 64);
  for (size_t i = 0; i < rest.size(); ++i) out[96 + i] = rest[i];
  return out;
}

TEST(PrecompilesTest, ModexpGas) {
  // Published prices of the 0x10001 exponent over 64- to 1024-byte operands.
  const std::pair<uint64_t, int64_t> sizes[] = {
      {64, 341}, {128, 1365}, {256, 5461}, {512, 21845}, {1024, 87381}};
  for (auto [len, gas] : sizes) {
    // Holds the base and the 3-byte exponent but no modulus, because the price depends only on the
    // lengths and the head of the exponent. For 64 bytes it is (64 / 8)^2 * 16 / 3 = 341, where 16
    // is the position of the top bit of 0x10001.
    Bytes rest(len + 3, 0xff);
    rest[len] = 0x01;
    rest[len + 1] = 0x00;
    rest[len + 2] = 0x01;
    EXPECT_EQ(ModexpGas(ModexpInput(len, 3, len, rest)), gas) << len;
  }
  // A long exponent counts 8 per byte past the first 32 plus the bits of its head.
  Bytes rest(1 + 33, 0);  // base 2; exponent: 32 zero bytes then 0x80
  rest[0] = 2;
  // The 0x80 is the 33rd exponent byte, outside the 32-byte head, so it adds 8 for its length and
  // nothing for its bits.
  rest[33] = 0x80;
  EXPECT_EQ(ModexpGas(ModexpInput(1, 33, 1, rest)), 200);  // 1 * (8 + 0) / 3 below the floor
  // No operands are supplied, so the head is zero and only the 32 bytes past it count: 64 * 256 /
  // 3 = 5461.
  EXPECT_EQ(ModexpGas(ModexpInput(64, 64, 64)), 64 * (8 * 32) / 3);
  // Lengths no gas could pay for, and huge exponents over empty operands (free but 200).
  EXPECT_EQ(ModexpGas(ModexpInput(uint64_t{1} << 40, 0, 1)), INT64_MAX);
  Bytes huge(96, 0);
  huge[32] = 0xff;  // exponent length 2^255
  EXPECT_EQ(ModexpGas(huge), 200);
  // With exactly the floor price the call must return at once with empty output, as the modulus
  // length is 0, and not try to read an exponent of the claimed length.
  EXPECT_EQ(RunPrecompile(kModexp, huge, 200).output.size(), 0u);
}

}  // namespace
}  // namespace orvane::evm
