// WorldState: the runner's whole Ethereum state in memory (a Backend for the transaction
// step), the application of a transaction's diff, and the hashes a state test compares: the
// secure-trie state root and the hash of the logs. One thread at a time.
#pragma once

#include <map>
#include <memory>
#include <unordered_map>

#include "core/evm/backend.hpp"
#include "core/evm/overlay.hpp"

namespace orvane::statetest {

struct AccountState {
  uint64_t nonce = 0;
  evm::Uint256 balance;
  std::shared_ptr<const evm::Bytes> code;
  types::Hash code_hash = evm::kEmptyCodeHash;
  std::map<evm::Uint256, evm::Uint256> storage;  // non-zero slots only
};

class WorldState final : public evm::Backend {
 public:
  std::map<types::Address, AccountState>& accounts() { return accounts_; }
  const std::map<types::Address, AccountState>& accounts() const { return accounts_; }

  std::optional<evm::AccountInfo> GetAccount(const types::Address& addr) override;
  evm::Uint256 GetStorage(const types::Address& addr, const evm::Uint256& key) override;
  // As Ethereum's state-test tools answer: Keccak-256 of the block number's decimal text.
  types::Hash GetBlockHash(uint64_t number) override;

  void Apply(const evm::StateDiff& diff);
  // The Merkle-Patricia root over Keccak-256(address) of rlp([nonce, balance, storage root,
  // code hash]), each storage root over Keccak-256(slot) of rlp(value).
  types::Hash Root() const;

 private:
  std::map<types::Address, AccountState> accounts_;
};

// Keccak-256 of rlp([[address, [topics...], data]...]).
types::Hash LogsHash(const std::vector<evm::Log>& logs);

}  // namespace orvane::statetest
