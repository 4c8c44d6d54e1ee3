// Keyed hashing and password-based key derivation: HMAC-SHA512, PBKDF2-HMAC-SHA512 and
// scrypt. Pure functions, safe for concurrent use. Derived keys are the caller's secrets to
// wipe (Wipe in secure.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::crypto {

using Mac512 = std::array<uint8_t, 64>;

// HMAC with SHA-512; any key length, an empty key included.
Mac512 HmacSha512(std::span<const uint8_t> key, std::span<const uint8_t> data);

// PBKDF2 with HMAC-SHA512. Errors: "iteration count must be positive", "invalid output
// length: 0".
Result<std::vector<uint8_t>> Pbkdf2HmacSha512(std::span<const uint8_t> password,
                                              std::span<const uint8_t> salt, uint32_t iterations,
                                              size_t length);

// The most memory one scrypt call may use; parameters that need more are refused, since they
// can come from files written elsewhere.
inline constexpr uint64_t kScryptMaxMemory = uint64_t{1} << 30;

// scrypt with cost n, block size r and parallelism p. Errors: "N must be > 1 and a power of
// 2", "r and p must be positive", "parameters are too large" (including ones needing more
// than kScryptMaxMemory bytes), "invalid output length: 0".
Result<std::vector<uint8_t>> Scrypt(std::span<const uint8_t> password,
                                    std::span<const uint8_t> salt, uint64_t n, uint32_t r,
                                    uint32_t p, size_t length);

}  // namespace orvane::crypto
