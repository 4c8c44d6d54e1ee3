// Backend: the read-only world state a transaction runs over (accounts, storage slots and
// past block hashes). The chain implements it over its own store; the state-test runner over
// a map. The transaction step only reads through it and reports changes as a StateDiff.
// An implementation must answer consistently for the duration of one transaction, and is
// called from the step's execution thread while the step's caller waits (so it must not rely
// on thread-local state, nor on a lock the caller holds).
#pragma once

#include <memory>
#include <optional>

#include "core/evm/host.hpp"

namespace orvane::evm {

// Keccak-256 of no bytes: the code hash of an account without code.
inline constexpr Hash kEmptyCodeHash = {
    {{0xc5, 0xd2, 0x46, 0x01, 0x86, 0xf7, 0x23, 0x3c, 0x92, 0x7e, 0x7d,
      0xb2, 0xdc, 0xc7, 0x03, 0xc0, 0xe5, 0x00, 0xb6, 0x53, 0xca, 0x82,
      0x27, 0x3b, 0x7b, 0xfa, 0xd8, 0x04, 0x5d, 0x85, 0xa4, 0x70}}};

struct AccountInfo {
  uint64_t nonce = 0;
  Uint256 balance;
  std::shared_ptr<const Bytes> code;  // null or empty for none
  Hash code_hash = kEmptyCodeHash;    // Keccak-256 of code
  bool has_storage = false;           // any non-zero slot (a creation may not land on one)
};

class Backend {
 public:
  virtual ~Backend() = default;
  // nullopt for an account that does not exist.
  virtual std::optional<AccountInfo> GetAccount(const Address& addr) = 0;
  // Zero for a slot never written or an absent account.
  virtual Uint256 GetStorage(const Address& addr, const Uint256& key) = 0;
  // The hash of an earlier block; asked only for the 256 before the current one.
  virtual Hash GetBlockHash(uint64_t number) = 0;
};

}  // namespace orvane::evm
