// The keystore file: a secret text (the wallet's mnemonic, or a stealth private key) kept
// encrypted under a password in one small JSON file. scrypt turns the password into a
// 256-bit key; AES-256-GCM encrypts and authenticates the text. Functions only; nothing
// locks the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.hpp"

namespace orvane::wallet {

// The file's record, its JSON keys in brackets, in the order written.
struct KeystoreData {
  int64_t Version = 0;        // "version"
  std::string EncryptedSeed;  // "encrypted_seed": hex of ciphertext ‖ 16-byte tag
  std::string Salt;           // "salt": hex of 32 random bytes
  std::string Nonce;          // "nonce": hex of 12 random bytes
  int64_t ScryptN = 0;        // "scrypt_n"
  int64_t ScryptR = 0;        // "scrypt_r"
  int64_t ScryptP = 0;        // "scrypt_p"
};

inline constexpr int64_t kKeystoreVersion = 1;
inline constexpr int64_t kScryptN = 32768;
inline constexpr int64_t kScryptR = 8;
inline constexpr int64_t kScryptP = 1;
// Bounds on parameters read from a file, which may come from anywhere: scrypt's memory,
// about 128·r·(N + p) bytes, stays under 1 GiB, and its work, N·r·p, at 32 times the
// wallet's own (a few seconds at most).
inline constexpr int64_t kMaxScryptN = int64_t{1} << 20;
inline constexpr int64_t kMaxScryptP = 16;
inline constexpr int64_t kMaxScryptWork = int64_t{1} << 23;
inline constexpr int64_t kMaxScryptMemory = int64_t{1} << 30;

inline const Error ErrWrongPassword = Error::New("wrong password or corrupted keystore");

// The file's text: one member per line in the order above, two-space indent, no newline
// after the closing brace.
std::string FormatKeystore(const KeystoreData& data);

// Encrypts secret under password with fresh salt and nonce and writes the file at path
// (permission 0600), creating missing folders (0700). Errors: "generate salt: %w",
// "generate nonce: %w", "create keystore dir: %w", or the file system's error unwrapped.
Error CreateKeystore(const std::string& path, std::string_view secret, std::string_view password);

// Reads, checks and decrypts the file at path (a regular file of at most
// kMaxWalletFileBytes); never changes it. Errors, in the order tested: "read keystore: %w", "parse keystore: %w", "unsupported keystore version: %d",
// "invalid salt: %w", "scrypt: %w", "invalid nonce: %w", "invalid ciphertext: %w",
// ErrWrongPassword.
Result<std::string> OpenKeystore(const std::string& path, std::string_view password);

// OpenKeystore on a file's text already read, with the same errors but the first. Parameters
// past the bounds above, or needing more than maxScryptMemory bytes, are refused before
// scrypt runs.
Result<std::string> DecryptKeystore(const std::string& text, std::string_view password,
                                    int64_t maxScryptMemory = kMaxScryptMemory);

}  // namespace orvane::wallet
