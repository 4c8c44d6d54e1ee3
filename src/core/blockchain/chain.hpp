// Blockchain: the node's chain head in front of the chain database, and the durable record
// of the world state that goes with it. A block is committed together with its receipts,
// its transactions by hash and the state changes it made, in one synced write: a crash
// leaves the store at one head with exactly that head's state. The chain does not execute
// blocks; callers commit what they executed on the shared state.
//
// Safe for concurrent use. The head is guarded by the chain's reader-writer lock, held only
// to read or move it. Commits are serialised by a writer lock of their own, held across
// the store write; readers never wait for it. The chain database and the state are shared,
// not owned, and must outlive the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/blockchain/genesis.hpp"
#include "core/common/error.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/layout.hpp"
#include "core/types/records.hpp"

#include "core/state/state_db.hpp"

namespace orvane::blockchain {

// Opening refuses a folder whose stored state does not hash to its head's state root.
inline const Error ErrStateMismatch = Error::New("stored state does not match the head block");
// Nothing when the chain in chainDB (if any) was made under rules; otherwise "the data folder
// holds a chain of rules %d, not rules %d", or the store's error.
Error CheckChainRules(const storage::ChainDB& chainDB, types::Rules rules);

class Blockchain {
 public:
  Blockchain(const Blockchain&) = delete;
  Blockchain& operator=(const Blockchain&) = delete;

  // How the chain came to be: made afresh in an empty folder, resumed from the folder, or
  // made afresh over blocks an earlier version left without their state.
  enum class Origin { kNew, kResumed, kReplacedStatelessChain };
  Origin origin() const { return origin_; }
  // What bringing the data folder to the current storage layout did at opening, if anything.
  const std::optional<storage::LayoutUpgrade>& upgrade() const { return upgrade_; }

  // Height of the head block.
  uint64_t Height() const;
  // The head block. Callers must not change it (its parts are shared).
  types::Block CurrentBlock() const;
  // The hash of the head block's header.
  types::Hash CurrentHash() const;
  // The hash of the genesis block.
  const types::Hash& GenesisHash() const { return genesisHash_; }
  // The current root of the state.
  types::Hash StateRoot() const;

  // Makes block the head: it must extend the head by one height and name it as parent
  // ("invalid height: got %d, want %d", "invalid prev hash: got %s, want %s"). Stores, in
  // one durable write, the block under its height and hash, its transactions and receipts
  // by transaction hash (receipts[i] belongs to the i-th public transaction; each is stored
  // with the block's hash and height), and the state's pending changes, which are then
  // marked committed. "store block: %w" when the write fails; the head, the store and the
  // pending changes are then as before. The chain keeps its own copy of the header. With
  // durable false the write is left to the operating system (a batch is still whole or
  // absent after a crash, and none is kept without the ones before it); Sync then carries it
  // to the disk.
  Error Commit(const types::Block& block, std::vector<types::Receipt> receipts,
               bool durable = true);
  // Replaces the newest blocks, abandoned (in height order, ending at the head), by blocks,
  // a longer branch from the same parent, in one durable write: the blocks under their
  // heights and hashes, their transactions and receipts by hash (the abandoned ones' taken
  // out), each block's undo, and the state's pending changes (the rollback to the common
  // parent and the branch's execution together). A crash leaves one branch or the other.
  // Errors: "commit branch: …" when the blocks do not replace the head, "store branch: %w".
  Error CommitBranch(const std::vector<types::Block>& abandoned,
                     const std::vector<types::Block>& blocks,
                     std::vector<std::vector<types::Receipt>> receipts,
                     const std::vector<state::BlockUndo>& undos);
  // Waits until every commit so far is on the disk.
  Error Sync();

  // Blocks of this chain, from the chain database. A height above the head is not found
  // ("block at height %d: key not found"), whatever the store holds there.
  Result<types::Block> GetBlockByHeight(uint64_t height) const;
  Result<types::Block> GetBlockByHash(const types::Hash& hash) const;
  // Whether the block with this hash is on the chain, without reading it.
  bool Contains(const types::Hash& hash) const;

  state::StateDB& StateDB() const { return stateDB_; }
  const storage::ChainDB& ChainDB() const { return chainDB_; }
  storage::KVStore& Store() const { return chainDB_.Store(); }

 private:
  friend Result<std::unique_ptr<Blockchain>> OpenBlockchain(storage::ChainDB& chainDB,
                                                            state::StateDB& sdb,
                                                            const Genesis& genesis);
  Blockchain(storage::ChainDB& chainDB, state::StateDB& sdb, types::Block head,
             const types::Hash& headHash, const types::Hash& genesisHash, Origin origin);

  struct Staged {
    types::Block block;  // with the chain's own copy of the header
    types::Hash hash;
  };
  // Adds block, its index entries (receipts stamped with its hash and height) and its undo
  // to batch, and drops the undo that falls out of reach.
  static Result<Staged> stage(storage::Batch& batch, const types::Block& block,
                              std::vector<types::Receipt> receipts, const state::BlockUndo& undo);

  // Checks the height and the parent hash against the head. Requires mu_ held.
  Error validateBlock(const types::BlockHeader& header) const;

  // Constant after construction.
  storage::ChainDB& chainDB_;
  state::StateDB& stateDB_;
  const types::Hash genesisHash_;
  const Origin origin_;
  std::optional<storage::LayoutUpgrade> upgrade_;

  std::mutex commitMu_;  // one commit at a time, across the store write

  mutable std::shared_mutex mu_;
  types::Block currentBlock_;  // guarded by mu_; its header is the chain's own copy
  uint64_t height_ = 0;        // guarded by mu_; always currentBlock_'s height
  types::Hash currentHash_;    // guarded by mu_; the hash of currentBlock_'s header
};

// Opens the chain kept in chainDB, loading the head and the state it left into sdb, which
// must be empty (it takes the genesis's rules). A folder that holds no chain gets genesis: it is
// applied to sdb and the genesis block, its state and the genesis marker are committed durably,
// once; the same happens over blocks written without their state by an earlier version. A resumed
// chain written before the address index existed gets the index over all its blocks first. The
// chain's rules (genesis.Config.Rules) are recorded with the genesis marker, and a folder of other
// rules is refused before anything is loaded (CheckChainRules). Errors: "load state: %w", "load
// head: %w", ErrStateMismatch (wrapped with both roots), "build address index: %w", "apply genesis:
// %w", "store genesis: %w".
Result<std::unique_ptr<Blockchain>> OpenBlockchain(storage::ChainDB& chainDB, state::StateDB& sdb,
                                                   const Genesis& genesis);

}  // namespace orvane::blockchain
