// StateBackend: the world state as the rules-1 machine reads it — accounts, code (with its
// Keccak-256 hash, cached by the state's own code hash) and storage from the StateDB, and block
// hashes along the ancestry of the block being run. The executor keeps one across blocks; a
// read-only call makes its own. Serves one transaction at a time: it is called from the
// machine's execution thread while its owner waits. The state and the chain database are
// shared, not owned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/evm/backend.hpp"
#include "core/evm/host.hpp"

namespace orvane::state {
class StateDB;
}
namespace orvane::storage {
class ChainDB;
}

namespace orvane::blockchain {

// The low 256 bits of v's magnitude as a machine word.
evm::Uint256 WordOf(const BigInt& v);

// Why a run that did not succeed failed, as receipts and calls report it: "execution reverted"
// for a revert (its data says why), else the machine's status text.
std::string RunFailureText(evm::Status status);

class StateBackend final : public evm::Backend {
 public:
  // chainDB serves the parents of earlier blocks (BLOCKHASH); without one, only the blocks
  // remembered here are known.
  StateBackend(const state::StateDB& sdb, const storage::ChainDB* chainDB)
      : sdb_(sdb), chainDB_(chainDB) {}
  StateBackend(const StateBackend&) = delete;
  StateBackend& operator=(const StateBackend&) = delete;

  // The block being run: its height and its parent's hash.
  void SetBlock(uint64_t height, const types::Hash& parent);
  // That the block hash at height has parent prev (nullopt: not known here), for blocks that
  // build on it before it is stored (a change of branch).
  void Remember(const types::Hash& hash, uint64_t height, std::optional<types::Hash> prev);

  std::optional<evm::AccountInfo> GetAccount(const types::Address& addr) override;
  evm::Uint256 GetStorage(const types::Address& addr, const evm::Uint256& key) override;
  // The hash of one of the 256 blocks before the current one, along its own ancestry; zero
  // beyond them or when unknown.
  types::Hash GetBlockHash(uint64_t number) override;

 private:
  struct Code {
    std::shared_ptr<const evm::Bytes> bytes;
    types::Hash keccak = evm::kEmptyCodeHash;
  };
  struct Link {
    uint64_t height = 0;
    types::Hash prev;
  };

  const Code& codeOf(const types::Address& addr, const types::Hash& stateHash);
  // The parent of the block hash at height: from the blocks remembered, else the chain database.
  std::optional<types::Hash> parentOf(const types::Hash& hash, uint64_t height);

  const state::StateDB& sdb_;
  const storage::ChainDB* const chainDB_;
  std::unordered_map<types::Hash, Code> codes_;
  std::unordered_map<types::Hash, Link> links_;
  uint64_t height_ = 0;
  std::vector<types::Hash> ancestors_;  // ancestors_[i] is at height_ - 1 - i
};

}  // namespace orvane::blockchain
