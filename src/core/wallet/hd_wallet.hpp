// HDWallet: the wallet's keys from a BIP-39 seed by a single-level scheme of its own (not
// BIP-32): HMAC-SHA512 keyed "ORVANE seed" over the seed gives a master key and chain code;
// key i is HMAC-SHA512(chain code, master key ‖ i big-endian)[0..31] reduced mod n.
// Immutable after NewHDWallet; safe for concurrent use. Wipes its secrets when destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/common/error.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/address.hpp"

namespace orvane::wallet {

class HDWallet {
 public:
  HDWallet(const HDWallet&) = default;
  HDWallet& operator=(const HDWallet&) = default;
  ~HDWallet();

  // The key pair at index. Error only for a derived scalar of zero (odds about 2^-256).
  Result<crypto::KeyPair> DeriveKey(uint32_t index) const;
  // The address of DeriveKey(index).
  Result<types::Address> DeriveAddress(uint32_t index) const;

  const std::array<uint8_t, 32>& MasterKey() const { return master_key_; }
  const std::array<uint8_t, 32>& ChainCode() const { return chain_code_; }

 private:
  friend Result<HDWallet> NewHDWallet(std::span<const uint8_t> seed);
  HDWallet() = default;

  std::array<uint8_t, 32> master_key_{};
  std::array<uint8_t, 32> chain_code_{};
};

// Error: "seed too short: got %d bytes, need at least 16"; longer seeds of any length do.
Result<HDWallet> NewHDWallet(std::span<const uint8_t> seed);

}  // namespace orvane::wallet
