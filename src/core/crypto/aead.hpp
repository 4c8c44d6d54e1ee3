// AES-256-GCM authenticated encryption with a 12-byte nonce, a 16-byte tag and no additional
// data. Pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::crypto {

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Returned by AesGcmOpen when the tag does not match: a wrong key or changed bytes.
inline const Error ErrAuthFailed = Error::New("message authentication failed");

// Encrypts plaintext; the result is the ciphertext (as long as the plaintext) followed by the
// tag. Errors: "invalid key length: got %d, want 32", "invalid nonce length: got %d, want 12".
Result<std::vector<uint8_t>> AesGcmSeal(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> plaintext);

// Checks and decrypts the output of AesGcmSeal. ErrAuthFailed when authentication fails,
// a sealed text shorter than the tag included; the key and nonce errors as above.
Result<std::vector<uint8_t>> AesGcmOpen(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> sealed);

}  // namespace orvane::crypto
