// secp256k1 key pairs, the addresses derived from public keys, and 65-byte recoverable ECDSA
// signatures (byte 0 = 27 + recovery id, then r and s, s always in the lower half of the
// group order). A KeyPair is an immutable value that wipes its private key when destroyed.
// Every function is safe for concurrent use. Private keys must never reach a log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/common/error.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"

namespace orvane::crypto {

using PrivateKey = std::array<uint8_t, 32>;           // big-endian scalar in [1, n-1]
using PublicKey = std::array<uint8_t, 65>;            // 0x04 ‖ X ‖ Y, big-endian coordinates
using CompressedPublicKey = std::array<uint8_t, 33>;  // 0x02 (even Y) or 0x03 (odd Y) ‖ X

class KeyPair {
 public:
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();

  const PrivateKey& PrivateKeyBytes() const { return private_key_; }
  const PublicKey& PublicKeyBytes() const { return public_key_; }
  CompressedPublicKey CompressedPublicKeyBytes() const;
  // PubKeyToAddress of the 64 bytes X ‖ Y.
  const types::Address& Address() const { return address_; }

 private:
  friend Result<KeyPair> KeyPairFromPrivateKey(std::span<const uint8_t> private_key);
  KeyPair() = default;

  PrivateKey private_key_{};
  PublicKey public_key_{};
  types::Address address_;
};

// A key pair whose private scalar is drawn uniformly from [1, n-1] out of the operating
// system's random source; fails only when that source fails.
Result<KeyPair> GenerateKeyPair();

// The key pair of a 32-byte big-endian scalar. Errors: "invalid private key length: got %d,
// want 32", "invalid private key: out of range" (zero or not below n).
Result<KeyPair> KeyPairFromPrivateKey(std::span<const uint8_t> private_key);

// The pre-standard Keccak-256 of data.
types::Hash Keccak256(std::span<const uint8_t> data);

// The last 20 bytes of Keccak256 over exactly the given bytes.
types::Address PubKeyToAddress(std::span<const uint8_t> public_key);

// Signs the 32 hash bytes as they are, with an RFC 6979 nonce: the same key and hash always
// give the same signature.
types::Signature Sign(const KeyPair& key, const types::Hash& hash);
// As above from raw scalar bytes; the KeyPairFromPrivateKey errors for a bad scalar.
Result<types::Signature> Sign(std::span<const uint8_t> private_key, const types::Hash& hash);

// The uncompressed public key that made signature over hash. Errors, all beginning "invalid
// signature: ": a recovery byte outside 27..30, r or s zero or not below n, s in the upper
// half of the group order, no public key recovers.
Result<PublicKey> RecoverPublicKey(const types::Hash& hash, const types::Signature& signature);
// The signer's address; the errors of RecoverPublicKey.
Result<types::Address> RecoverAddress(const types::Hash& hash, const types::Signature& signature);

// The address that signed hash with recovery id 0 or 1 and the 32-byte big-endian r and s, as
// the contract machine's ecrecover accepts it: any r and s in [1, n-1], the upper half of s
// included. nullopt when nothing recovers or a value is out of range.
std::optional<types::Address> RecoverAddressAnyS(const types::Hash& hash, int recovery_id,
                                                 std::span<const uint8_t, 32> r,
                                                 std::span<const uint8_t, 32> s);

// Scalar and point operations for key derivation.

// True for exactly 32 bytes holding a scalar in [1, n-1].
bool IsValidPrivateKey(std::span<const uint8_t> key);
// A 256-bit big-endian integer reduced modulo the group order n (zero when it is a multiple).
PrivateKey ReduceModN(std::span<const uint8_t, 32> value);
// (key + tweak) mod n. Errors: the KeyPairFromPrivateKey ones for key, "invalid tweak: not
// below n" and "invalid tweak: sum is zero".
Result<PrivateKey> PrivateKeyTweakAdd(std::span<const uint8_t> key,
                                      std::span<const uint8_t, 32> tweak);
// A curve point from its 33-byte compressed or 65-byte uncompressed form, returned
// uncompressed. Error: "invalid public key".
Result<PublicKey> ParsePublicKey(std::span<const uint8_t> bytes);
// The 33-byte compressed form of a point given in either form. Error: "invalid public key".
Result<CompressedPublicKey> CompressPublicKey(std::span<const uint8_t> bytes);

}  // namespace orvane::crypto
