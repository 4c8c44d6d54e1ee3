/*
 * Prices and runs the precompiled contracts. RunPrecompile rejects absent addresses, works out the
 * cost from address and input, checks it against the gas, and only then does the work. Modexp
 * depends on that order, because ModexpGas bounds the lengths it allocates by. Bad input is
 * treated per contract: an invalid signature gives an empty success, a wrong BLAKE2 length or flag
 * a failure.
 */
#include "core/evm/precompiles.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/common/bigint.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/keys.hpp"

namespace orvane::evm {

namespace {

constexpr int64_t kMaxGas = std::numeric_limits<int64_t>::max();

uint64_t Words(size_t bytes) { return (bytes + 31) / 32; }

// input[offset, offset + n) with zeros past the end.
void ReadPadded(std::span<const uint8_t> input, uint64_t offset, uint8_t* out, size_t n) {
  std::memset(out, 0, n);
  // Also keeps the subtraction below from wrapping when offset lies past the end.
  if (offset >= input.size()) return;
  std::memcpy(out, input.data() + offset, std::min<size_t>(n, input.size() - offset));
}

ExecutionResult Fail(Status status) {
  ExecutionResult r;
  r.status = status;
  return r;
}

ExecutionResult Ok(int64_t gas_left, Bytes output) {
  ExecutionResult r;
  r.gas_left = gas_left;
  r.output = std::move(output);
  return r;
}

// Input is hash, v, r and s, 32 bytes each. When no address can be recovered the output is empty,
// which RunPrecompile still reports as a success at full price.
Bytes EcRecover(std::span<const uint8_t> input) {
  uint8_t buf[128];
  ReadPadded(input, 0, buf, sizeof buf);
  // v is a full word that must be exactly 27 or 28.
  for (int i = 32; i < 63; ++i) {
    if (buf[i] != 0) return {};
  }
  if (buf[63] != 27 && buf[63] != 28) return {};
  Hash hash;
  std::memcpy(hash.bytes.data(), buf, 32);
  auto addr =
      crypto::RecoverAddressAnyS(hash, buf[63] - 27, std::span<const uint8_t, 32>(buf + 64, 32),
                                 std::span<const uint8_t, 32>(buf + 96, 32));
  if (!addr) return {};
  Bytes out(32, 0);
  std::copy(addr->bytes.begin(), addr->bytes.end(), out.begin() + 12);
  return out;
}

// The length field at offset as a 64-bit value; false when it does not fit.
bool ReadLength(std::span<const uint8_t> input, uint64_t offset, uint64_t& out) {
  uint8_t buf[32];
  ReadPadded(input, offset, buf, 32);
  const Uint256 v = Uint256::FromBigEndian32(buf);
  if (!v.FitsUint64()) return false;
  out = v.w[0];
  return true;
}

Bytes Modexp(std::span<const uint8_t> input) {
  uint64_t blen = 0, elen = 0, mlen = 0;
  // The results can be ignored because ModexpGas ran first. For a call with less gas than kMaxGas,
  // a length past 64 bits gets here only when the base and modulus lengths are zero, so mlen is 0
  // and the test below returns. With a modulus present, all lengths are at most 2^32 and the
  // offsets cannot overflow.
  ReadLength(input, 0, blen);
  ReadLength(input, 32, elen);
  ReadLength(input, 64, mlen);
  if (mlen == 0) return {};
  auto read = [&](uint64_t offset, uint64_t len) {
    std::vector<uint8_t> b(len);
    ReadPadded(input, offset, b.data(), len);
    return BigInt::FromBytes(b);
  };
  const BigInt base = read(96, blen);
  const BigInt exp = read(96 + blen, elen);
  const BigInt mod = read(96 + blen + elen, mlen);
  Bytes out(mlen, 0);
  if (mod.IsZero()) return out;
  BigInt::PowMod(base, exp, mod).FillMagnitudeBytes(out);
  return out;
}

constexpr uint64_t kBlakeIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t kSigma[10][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

// n must be 1 to 63, since shifting a 64-bit value by 64 is undefined.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Each step reads what the one before wrote, so none can be reordered. Sums wrap modulo 2^64, as
// BLAKE2b requires.
inline void G(uint64_t v[16], int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 63);
}

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts from the last byte, so p[0] ends up lowest whatever the host's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Updates h in place. With zero rounds v[i] still equals the old h[i], so the last line leaves
// h[i] equal to v[i + 8].
void Blake2bCompress(uint32_t rounds, uint64_t h[8], const uint64_t m[16], const uint64_t t[2],
                     bool final_block) {
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kBlakeIv[i];
  }
  v[12] ^= t[0];
  v[13] ^= t[1];
  if (final_block) v[14] = ~v[14];
  for (uint32_t r = 0; r < rounds; ++r) {
    const uint8_t* s = kSigma[r % 10];
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

// Charges the squared count of 8-byte words times the iteration count, divided by 3, with a floor
// of 200. Base and modulus of 256 bytes are 32 words, squared 1024; exponent 65537 in 3 bytes has
// 17 bits, so 16 iterations; 1024 * 16 / 3 gives 5461.
int64_t ModexpGas(std::span<const uint8_t> input) {
  uint64_t blen = 0, elen = 0, mlen = 0;
  if (!ReadLength(input, 0, blen) || !ReadLength(input, 32, elen) || !ReadLength(input, 64, mlen)) {
    // A length past 64 bits: free only when base and modulus are both empty, which needs the
    // other two fields to be zero; otherwise no gas pays for it.
    Uint256 lens[3];
    for (int i = 0; i < 3; ++i) {
      uint8_t buf[32];
      ReadPadded(input, 32 * i, buf, 32);
      lens[i] = Uint256::FromBigEndian32(buf);
    }
    if (lens[0].IsZero() && lens[2].IsZero()) return 200;
    return kMaxGas;
  }
  // Beyond 2^32 bytes the cost overflows every gas limit; stop before the arithmetic does.
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  const uint64_t max_len = std::max(blen, mlen);
  if (max_len == 0) return 200;
  if (max_len > kLimit || elen > kLimit) return kMaxGas;
  // At most 2^29 words, so the square stays within 2^58 and its product with the iterations, under
  // 2^36, fits in 128 bits.
  const Uint128 words = (max_len + 7) / 8;
  const Uint128 complexity = words * words;

  // The iteration count reads at most the first 32 bytes of the exponent.
  uint8_t head_buf[32];
  const uint64_t head_len = std::min<uint64_t>(elen, 32);
  ReadPadded(input, 96 + blen, head_buf, 32);
  // Only head_len bytes count: a 1-byte exponent of 3 must read as 3, not as 3 followed by 31
  // bytes of padding.
  const Uint256 head = Uint256::FromBigEndian({head_buf, head_len});
  Uint128 iterations;
  if (elen <= 32) {
    iterations = head.IsZero() ? 0 : head.BitLen() - 1;
  } else {
    // Each exponent byte after the first 32 adds 8: with 33 bytes and a head of 1 that is 8 + 0.
    iterations = 8 * static_cast<Uint128>(elen - 32) + (head.IsZero() ? 0 : head.BitLen() - 1);
  }
  if (iterations == 0) iterations = 1;
  const Uint128 gas = complexity * iterations / 3;
  // Clamped before the cast, which could otherwise turn a huge price negative.
  if (gas > static_cast<Uint128>(kMaxGas)) return kMaxGas;
  return std::max<int64_t>(200, static_cast<int64_t>(gas));
}

bool IsPrecompile(const Address& addr) {
  for (size_t i = 0; i + 1 < addr.bytes.size(); ++i) {
    if (addr.bytes[i] != 0) return false;
  }
  return addr.bytes[19] >= 1 && addr.bytes[19] <= kLastPrecompile;
}

bool IsPresentPrecompile(const Address& addr) {
  return IsPrecompile(addr) && (addr.bytes[19] <= 0x05 || addr.bytes[19] == 0x09);
}

ExecutionResult RunPrecompile(const Address& addr, std::span<const uint8_t> input, int64_t gas) {
  if (!IsPresentPrecompile(addr)) return Fail(Status::kAbsentPrecompile);
  const uint8_t id = addr.bytes[19];
  int64_t cost = 0;
  switch (id) {
    case 0x01: cost = 3000; break;
    case 0x02: cost = 60 + 12 * static_cast<int64_t>(Words(input.size())); break;
    case 0x03: cost = 600 + 120 * static_cast<int64_t>(Words(input.size())); break;
    case 0x04: cost = 15 + 3 * static_cast<int64_t>(Words(input.size())); break;
    case 0x05: cost = ModexpGas(input); break;
    case 0x09: {
      // Checked before pricing, since the round count is read from the first four bytes.
      if (input.size() != 213) return Fail(Status::kPrecompileFailure);
      // One gas per round, with the count in big-endian order: 00 00 00 0c costs 12.
      cost = (int64_t{input[0]} << 24) | (int64_t{input[1]} << 16) | (int64_t{input[2]} << 8) |
             int64_t{input[3]};
      break;
    }
  }
  if (cost > gas) return Fail(Status::kOutOfGas);
  const int64_t left = gas - cost;
  switch (id) {
    case 0x01: return Ok(left, EcRecover(input));
    case 0x02: {
      const auto d = crypto::Sha256(input);
      return Ok(left, Bytes(d.begin(), d.end()));
    }
    case 0x03: {
      const auto d = crypto::Ripemd160(input);
      Bytes out(32, 0);
      std::copy(d.begin(), d.end(), out.begin() + 12);
      return Ok(left, std::move(out));
    }
    case 0x04: return Ok(left, Bytes(input.begin(), input.end()));
    case 0x05: return Ok(left, Modexp(input));
    default: {  // 0x09
      // Tested after the gas check, so a bad flag with too little gas ends as kOutOfGas.
      const uint8_t flag = input[212];
      if (flag > 1) return Fail(Status::kPrecompileFailure);
      const uint32_t rounds = static_cast<uint32_t>(cost);
      uint64_t h[8], m[16], t[2];
      // The fields are packed: rounds in bytes 0 to 3, h in 64 bytes from 4, m in 128 from 68, t
      // in 16 from 196 and the flag at 212. Unlike the round count, these words are little-endian.
      for (int i = 0; i < 8; ++i) h[i] = LoadLe64(input.data() + 4 + 8 * i);
      for (int i = 0; i < 16; ++i) m[i] = LoadLe64(input.data() + 68 + 8 * i);
      t[0] = LoadLe64(input.data() + 196);
      t[1] = LoadLe64(input.data() + 204);
      Blake2bCompress(rounds, h, m, t, flag == 1);
      Bytes out(64);
      for (int i = 0; i < 8; ++i) StoreLe64(out.data() + 8 * i, h[i]);
      return Ok(left, std::move(out));
    }
  }
}

}  // namespace orvane::evm
