// Message digests: SHA-256 and the pre-standard Keccak-256 (padding byte 0x01).
// Pure functions, safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane::crypto {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::span<const uint8_t> data);
Digest Keccak256Digest(std::span<const uint8_t> data);

}  // namespace orvane::crypto
