#include "core/crypto/digest.hpp"

#include <bit>
#include <cstring>

namespace orvane::crypto {

namespace {

constexpr size_t kRate = 136;  // bytes absorbed per permutation: 1600 bits less twice the output

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rotation offsets and destination lanes of the combined rho and pi steps, in the order in
// which the lanes are visited starting from lane 1.
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPiLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

void KeccakF1600(uint64_t st[25]) {
  uint64_t bc[5];
  for (uint64_t rc : kRoundConstants) {
    // theta
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      uint64_t t = bc[(i + 4) % 5] ^ std::rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // rho and pi
    uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      int j = kPiLanes[i];
      uint64_t next = st[j];
      st[j] = std::rotl(t, kRotations[i]);
      t = next;
    }
    // chi
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= ~bc[(i + 1) % 5] & bc[(i + 2) % 5];
    }
    // iota
    st[0] ^= rc;
  }
}

// Lanes are little-endian 64-bit words.
void AbsorbBlock(uint64_t st[25], const uint8_t* block) {
  for (size_t i = 0; i < kRate / 8; ++i) {
    uint64_t lane = 0;
    for (int b = 7; b >= 0; --b) lane = lane << 8 | block[8 * i + b];
    st[i] ^= lane;
  }
  KeccakF1600(st);
}

}  // namespace

namespace internal {

Digest KeccakSponge256(std::span<const uint8_t> data, uint8_t domain) {
  uint64_t st[25] = {};
  size_t off = 0;
  for (; data.size() - off >= kRate; off += kRate) AbsorbBlock(st, data.data() + off);

  // The last block carries the remaining bytes, the domain byte and the final bit of pad10*1.
  uint8_t last[kRate] = {};
  if (data.size() > off) std::memcpy(last, data.data() + off, data.size() - off);
  last[data.size() - off] ^= domain;
  last[kRate - 1] ^= 0x80;
  AbsorbBlock(st, last);

  Digest out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(st[i / 8] >> (8 * (i % 8)));
  return out;
}

}  // namespace internal

Digest Keccak256Digest(std::span<const uint8_t> data) {
  return internal::KeccakSponge256(data, 0x01);
}

}  // namespace orvane::crypto
