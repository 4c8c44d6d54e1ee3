// Stealth key pairs: a view pair and a spend pair of independent random secp256k1 keys whose
// public halves a user publishes to receive private payments. Not derived from anything:
// keys that are not kept are gone. Values; safe for concurrent use.
#pragma once

#include <string>

#include "core/common/error.hpp"
#include "core/crypto/keys.hpp"

namespace orvane::privacy {

struct StealthKeyPair {
  crypto::PrivateKey ViewPrivateKey{};
  crypto::CompressedPublicKey ViewPublicKey{};
  crypto::PrivateKey SpendPrivateKey{};
  crypto::CompressedPublicKey SpendPublicKey{};

  ~StealthKeyPair();
};

// Two independent draws from the cryptographic random source; the source's error unchanged.
Result<StealthKeyPair> GenerateStealthKeyPair();

// Text forms: a private key as 64 lower-case hex digits, a public key as the 33-byte
// compressed point in 66 lower-case hex digits; neither with "0x".
std::string PrivateKeyText(const crypto::PrivateKey& key);
std::string PublicKeyText(const crypto::CompressedPublicKey& key);

}  // namespace orvane::privacy
