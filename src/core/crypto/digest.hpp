// Message digests: SHA-256 and the pre-standard Keccak-256 (padding byte 0x01).
// Pure functions, safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::crypto {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::span<const uint8_t> data);

// An incremental SHA-256 over data fed in pieces. One thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::span<const uint8_t> data);
  // The digest of everything fed so far; the stream is spent afterwards.
  Digest Final();

 private:
  struct Ctx;
  Ctx* ctx_;
};

// RIPEMD-160 (20 bytes), for the contract machine's precompile at address 3.
std::array<uint8_t, 20> Ripemd160(std::span<const uint8_t> data);

// Keccak-256 as first published (domain byte 0x01, rate 136), not SHA3-256.
Digest Keccak256Digest(std::span<const uint8_t> data);

// The bytes of a text, for the functions here that take byte spans.
inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

namespace internal {
// The Keccak sponge with rate 136 and a 32-byte output under a chosen domain byte:
// 0x01 gives Keccak-256, 0x06 gives SHA3-256 (exposed so tests can check one against the other).
Digest KeccakSponge256(std::span<const uint8_t> data, uint8_t domain);
}  // namespace internal

}  // namespace orvane::crypto
