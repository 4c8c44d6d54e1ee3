// Blockchain: the node's chain head in front of the chain database. It accepts a block
// only when it extends the head by one height and names the head as parent, stores it and
// makes it the head; it never executes blocks. Safe for concurrent use: the head is guarded
// by the chain's own reader-writer lock, held by AddBlock across validation and the store
// write so that two blocks of one height never both succeed. The chain database and the
// state are shared, not owned, and must outlive the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "core/blockchain/genesis.hpp"
#include "core/common/error.hpp"
#include "core/storage/chain_db.hpp"
#include "core/types/records.hpp"

namespace orvane::state {
class StateDB;
}

namespace orvane::blockchain {

class Blockchain {
 public:
  Blockchain(const Blockchain&) = delete;
  Blockchain& operator=(const Blockchain&) = delete;

  // Height of the head block.
  uint64_t Height() const;
  // The head block. Callers must not change it (its parts are shared).
  types::Block CurrentBlock() const;
  // The hash of the head block's header.
  types::Hash CurrentHash() const;
  // The current root of the state the genesis was applied to.
  types::Hash StateRoot() const;

  // Validates, stores and appends the block; the head is unchanged on any error:
  // "invalid height: got %d, want %d", "invalid prev hash: got %s, want %s",
  // "store block: %w". The chain keeps its own copy of the header, so a later change to
  // the caller's header does not reach the head.
  Error AddBlock(const types::Block& block);

  // Read straight from the chain database, without the chain's lock.
  Result<types::Block> GetBlockByHeight(uint64_t height) const;
  Result<types::Block> GetBlockByHash(const types::Hash& hash) const;

  state::StateDB& StateDB() const { return stateDB_; }

 private:
  friend Result<std::unique_ptr<Blockchain>> NewBlockchain(storage::ChainDB& chainDB,
                                                           state::StateDB& sdb,
                                                           const Genesis& genesis);
  Blockchain(storage::ChainDB& chainDB, state::StateDB& sdb, types::Block genesis,
             const types::Hash& genesisHash);

  // Checks the height and the parent hash against the head. Requires mu_ held.
  Error validateBlock(const types::Block& block) const;

  // Constant after construction.
  storage::ChainDB& chainDB_;
  state::StateDB& stateDB_;

  mutable std::shared_mutex mu_;
  types::Block currentBlock_;  // guarded by mu_; its header is the chain's own copy
  uint64_t height_ = 0;        // guarded by mu_; always currentBlock_'s height
  types::Hash currentHash_;    // guarded by mu_; the hash of currentBlock_'s header
};

// Applies the genesis to sdb, stores the genesis block and returns a chain whose head is
// that block at height 0, whatever the database held before. Errors: "apply genesis: %w",
// "store genesis: %w".
Result<std::unique_ptr<Blockchain>> NewBlockchain(storage::ChainDB& chainDB, state::StateDB& sdb,
                                                  const Genesis& genesis);

}  // namespace orvane::blockchain
