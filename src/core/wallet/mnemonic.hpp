// BIP-39 mnemonics with the English word list: fresh 12-word phrases, their validation, and
// the 64-byte seed of a phrase. Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::wallet {

inline constexpr size_t kSeedSize = 64;

// 128 bits from the cryptographic random source as 12 words joined by single spaces.
// Error: "generate entropy: %w".
Result<std::string> GenerateMnemonic();

// The phrase for 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words, single spaces).
// Error: "invalid entropy length: %d" for any other size.
Result<std::string> EntropyToMnemonic(std::span<const uint8_t> entropy);

// True for 12, 15, 18, 21 or 24 words (split on runs of white space), each in the list
// exactly (lower case), whose checksum bits match.
bool ValidateMnemonic(std::string_view mnemonic);

// Why NormalizeMnemonic refuses a phrase whose words are all listed.
inline const Error ErrMnemonicChecksum = Error::New("checksum does not match");

// The phrase as BIP-39 reads it: Unicode NFKD, ASCII letters in lower case (the English
// words are ASCII, so a word with any other letter is unknown whatever its case), words
// split on any white space and joined by single spaces; then checked as ValidateMnemonic
// does. Errors: "unknown word '%s'" naming the first word not in the list (normalised),
// "got %d words, want 12, 15, 18, 21 or 24", ErrMnemonicChecksum.
Result<std::string> NormalizeMnemonic(std::string_view phrase);

// PBKDF2-HMAC-SHA512 over the phrase exactly as given (its spacing included), salt
// "mnemonic" + passphrase, 2048 rounds, 64 bytes. Error: "invalid mnemonic".
Result<std::vector<uint8_t>> MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase);

}  // namespace orvane::wallet
