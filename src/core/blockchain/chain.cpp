/*
 * Opens the stored chain and moves its head, keeping the stored blocks and the stored world state
 * in step. OpenBlockchain either resumes a chain, after checking its head, parent and state root,
 * or writes the genesis block into the store. Callers execute blocks on the shared StateDB first;
 * Commit and CommitBranch then gather blocks, receipts, undos and pending state changes in one
 * batch, with stage doing the work for each block. Both keep one order: write the batch, mark the
 * state committed, then move the head in memory. A failed write therefore leaves the head where it
 * was.
 */
#include "core/blockchain/chain.hpp"

#include <mutex>
#include <utility>

#include "core/state/state_db.hpp"
#include "core/storage/layout.hpp"
#include "core/storage/log_index.hpp"
#include "core/storage/state_store.hpp"

namespace orvane::blockchain {
namespace {

// The hash travels with the block so that opening need not compute it again.
struct Head {
  types::Block block;
  types::Hash hash;
};

// The stored head and its parent, both read back in full: a store that cannot serve them
// must not be built on.
Result<Head> LoadHead(const storage::ChainDB& chainDB) {
  auto height = chainDB.GetLatestHeight();
  if (!height) return Fail(Wrap(height.error(), "latest height"));
  auto head = chainDB.GetBlockByHeight(*height);
  if (!head) return Fail(head.error());
  // The hash is computed from the block found by height and then looked up, so a head whose
  // entries by height and by hash do not agree is noticed here.
  const types::Hash hash = types::HeaderHash(*head->Header);
  if (auto byHash = chainDB.GetBlockByHash(hash); !byHash) return Fail(byHash.error());
  // The genesis block has no parent, and at height 0 the subtraction would wrap around.
  if (*height > 0) {
    auto parent = chainDB.GetBlockByHeight(*height - 1);
    if (!parent) return Fail(parent.error());
    if (types::HeaderHash(*parent->Header) != head->Header->PrevBlockHash) {
      return Fail(Errorf("block at height {} is not the parent of the head", *height - 1));
    }
  }
  return Head{std::move(*head), hash};
}

}  // namespace

// The genesis hash decides whether there is a chain: blocks stored without it count as none. Any
// other read error is passed on, so a store that cannot be read is not taken for an empty one.
Error CheckChainRules(const storage::ChainDB& chainDB, types::Rules rules) {
  auto genesis = chainDB.GetGenesisHash();
  if (!genesis) {
    if (Is(genesis.error(), storage::ErrKeyNotFound)) return {};  // no chain yet
    return Wrap(genesis.error(), "load head");
  }
  auto have = chainDB.GetRules();
  if (!have) return have.error();
  if (*have == rules) return {};
  return Errorf("the data folder holds a chain of rules {}, not rules {}",
                static_cast<int>(*have), static_cast<int>(rules));
}

Result<std::unique_ptr<Blockchain>> OpenBlockchain(storage::ChainDB& chainDB, state::StateDB& sdb,
                                                   const Genesis& genesis) {
  using Origin = Blockchain::Origin;
  if (auto err = CheckChainRules(chainDB, genesis.Config.Rules)) return Fail(err);
  // The state's shape (its root above all) follows the chain's rules.
  if (sdb.Rules() != genesis.Config.Rules) {
    if (auto err = sdb.SetRules(genesis.Config.Rules)) return Fail(Wrap(err, "load state"));
  }
  auto genesisHash = chainDB.GetGenesisHash();
  if (genesisHash) {
    // Before anything else is read: a folder of an earlier layout is moved to this one.
    auto upgrade = storage::UpgradeLayout(chainDB.Store());
    if (!upgrade) return Fail(upgrade.error());
    auto head = LoadHead(chainDB);
    if (!head) return Fail(Wrap(head.error(), "load head"));
    if (auto err = storage::LoadState(chainDB.Store(), sdb)) return Fail(Wrap(err, "load state"));
    // The root comes from the state just loaded. Comparing it before the indexes are built means a
    // folder that fails the comparison gets no index written.
    const types::Hash root = sdb.StateRoot();
    if (root != head->block.Header->StateRoot) {
      return Fail(Wrapf(ErrStateMismatch, "head block #{} has state root {}, the stored state {}",
                        head->block.Header->Height, head->block.Header->StateRoot.Hex(), root.Hex()));
    }
    // A folder from before the address index gets it over all its blocks, once.
    if (!chainDB.HasAddressIndex()) {
      if (auto err = chainDB.BuildAddressIndex(head->block.Header->Height)) return Fail(err);
    }
    // Each index is looked for separately, so a folder that has one of them only gets the other
    // built.
    if (!storage::LogIndex(chainDB.Store()).HasIndex()) {
      if (auto err = chainDB.BuildLogIndex(head->block.Header->Height)) return Fail(err);
    }
    // The constructor is private, which std::make_unique cannot reach; OpenBlockchain can as a
    // friend.
    auto chain = std::unique_ptr<Blockchain>(new Blockchain(
        chainDB, sdb, std::move(head->block), head->hash, *genesisHash, Origin::kResumed));
    chain->upgrade_ = *upgrade;
    return chain;
  }
  if (!Is(genesisHash.error(), storage::ErrKeyNotFound)) {
    return Fail(Wrap(genesisHash.error(), "load head"));
  }

  // Blocks without the genesis marker were written by a version that kept no state: they
  // cannot be resumed, and the new chain's blocks replace them height by height.
  const bool stateless = chainDB.GetLatestHeight().has_value();
  auto block = ApplyGenesis(genesis, sdb);
  if (!block) return Fail(Wrap(block.error(), "apply genesis"));
  const types::Hash hash = types::HeaderHash(*block->Header);
  auto encoded = types::Encode(*block);
  if (!encoded) return Fail(Wrap(encoded.error(), "store genesis"));
  // Block, state and markers share one batch, because the next opening goes by the genesis marker
  // alone: found without its state, it would lead to a resume that cannot succeed. The index
  // markers are set here so that later openings need not build the indexes.
  storage::Batch batch = chainDB.NewBatch();
  storage::ChainDB::AddBlock(batch, 0, hash, *encoded);
  if (auto err = storage::PutStateChanges(batch, sdb.PendingChanges())) {
    return Fail(Wrap(err, "store genesis"));
  }
  storage::AddLayout(batch);
  storage::ChainDB::AddGenesis(batch, hash);
  storage::ChainDB::AddRules(batch, genesis.Config.Rules);
  storage::ChainDB::AddAddressIndexMarker(batch);
  storage::LogIndex::AddMarker(batch);
  if (auto err = batch.CommitDurably()) return Fail(Wrap(err, "store genesis"));
  // Only after the write: if it fails, the changes must still count as pending.
  sdb.MarkCommitted();
  return std::unique_ptr<Blockchain>(new Blockchain(
      chainDB, sdb, std::move(*block), hash, hash,
      stateless ? Origin::kReplacedStatelessChain : Origin::kNew));
}

// height_ is read from currentBlock_, because head has been moved from by then. This relies on
// currentBlock_ being declared before height_ in the class, since members are initialised in
// declaration order.
Blockchain::Blockchain(storage::ChainDB& chainDB, state::StateDB& sdb, types::Block head,
                       const types::Hash& headHash, const types::Hash& genesisHash, Origin origin)
    : chainDB_(chainDB),
      stateDB_(sdb),
      genesisHash_(genesisHash),
      origin_(origin),
      currentBlock_(std::move(head)),
      height_(currentBlock_.Header->Height),
      currentHash_(headHash) {}

uint64_t Blockchain::Height() const {
  std::shared_lock lock(mu_);
  return height_;
}

// The copy shares its header by pointer, so it stays usable after a later commit moves the head.
types::Block Blockchain::CurrentBlock() const {
  std::shared_lock lock(mu_);
  return currentBlock_;
}

types::Hash Blockchain::CurrentHash() const {
  std::shared_lock lock(mu_);
  return currentHash_;
}

// The state guards itself; reading its root needs nothing of the chain's lock.
types::Hash Blockchain::StateRoot() const { return stateDB_.StateRoot(); }

// Only fills the batch; nothing reaches the store until the caller commits it. On an error the
// caller drops the whole batch, along with what earlier blocks added to it.
Result<Blockchain::Staged> Blockchain::stage(storage::Batch& batch, const types::Block& block,
                                             std::vector<types::Receipt> receipts,
                                             const state::BlockUndo& undo) {
  // The chain keeps a private copy of the header, which is what it hashes and stores.
  auto header = std::make_shared<types::BlockHeader>(*block.Header);
  types::Block own = block;
  own.Header = header;
  auto encoded = types::Encode(own);
  if (!encoded) return Fail(Wrap(encoded.error(), "store block"));
  const types::Hash hash = types::HeaderHash(*header);
  // The receipts must be stamped before AddTxIndex takes them. They are the function's own copies,
  // so the caller's are not touched.
  for (auto& r : receipts) {
    r.BlockHash = hash;
    r.Height = header->Height;
  }
  storage::ChainDB::AddBlock(batch, header->Height, hash, *encoded);
  storage::ChainDB::AddTxIndex(batch, header->Height, own.Transactions, receipts);
  if (auto err = storage::PutUndo(batch, header->Height, undo)) return Fail(Wrap(err, "store block"));
  // Were the depth 100, block 100 would drop nothing and block 101 the undo of height 1, leaving
  // those of 2 to 101. The comparison also keeps the unsigned subtraction from wrapping.
  if (header->Height > storage::kUndoDepth) storage::DeleteUndo(batch, header->Height - storage::kUndoDepth);
  return Staged{std::move(own), hash};
}

Error Blockchain::Commit(const types::Block& block, std::vector<types::Receipt> receipts,
                         bool durable) {
  if (!block.Header) return Wrap(storage::ErrMissingHeader, "invalid block");
  // Held until the head has moved, so the head validated against is still the head when the block
  // replaces it. That is why mu_ can be released during the store write.
  std::lock_guard writer(commitMu_);
  {
    std::shared_lock lock(mu_);
    if (auto err = validateBlock(*block.Header)) return err;
  }
  storage::Batch batch = chainDB_.NewBatch();
  auto staged = stage(batch, block, std::move(receipts), stateDB_.TakeUndo());
  if (!staged) return staged.error();
  if (auto err = storage::PutStateChanges(batch, stateDB_.PendingChanges())) {
    return Wrap(err, "store block");
  }
  if (auto err = durable ? batch.CommitDurably() : batch.Commit()) return Wrap(err, "store block");
  stateDB_.MarkCommitted();

  // The three fields change under one exclusive lock, so a reader never finds the new height with
  // the old hash.
  std::unique_lock lock(mu_);
  height_ = staged->block.Header->Height;
  currentBlock_ = std::move(staged->block);
  currentHash_ = staged->hash;
  return {};
}

Error Blockchain::CommitBranch(const std::vector<types::Block>& abandoned,
                               const std::vector<types::Block>& blocks,
                               std::vector<std::vector<types::Receipt>> receipts,
                               const std::vector<state::BlockUndo>& undos) {
  // receipts[i] and undos[i] belong to blocks[i], so the three lists must be equally long.
  if (blocks.empty() || receipts.size() != blocks.size() || undos.size() != blocks.size()) {
    return Error::New("commit branch: no blocks, or receipts and undos that do not match them");
  }
  std::lock_guard writer(commitMu_);
  {
    std::shared_lock lock(mu_);
    const uint64_t ancestor = blocks.front().Header->Height - 1;
    // With the head at 10, abandoning 9 and 10 for a branch 9, 10, 11 gives ancestor 8: 8 + 2 is
    // the head, and 11 lies above it. A branch ending at 10 is refused. Only heights are compared,
    // so the caller must make sure that the blocks link up by hash.
    if (ancestor + abandoned.size() != height_ || blocks.back().Header->Height <= height_) {
      return Errorf("commit branch: a branch from #{} to #{} does not replace the head #{}", ancestor,
                    blocks.back().Header->Height, height_);
    }
  }
  storage::Batch batch = chainDB_.NewBatch();
  // The abandoned blocks' transactions leave the index first; those in the new branch come
  // back with it. The abandoned blocks stay readable by hash, as copies of their own.
  for (const auto& block : abandoned) {
    chainDB_.RemoveTxIndex(batch, block);
    auto encoded = types::Encode(block);
    if (!encoded) return Wrap(encoded.error(), "store branch");
    storage::ChainDB::AddAbandonedBlock(batch, types::HeaderHash(*block.Header), *encoded);
  }
  std::optional<Staged> last;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto staged = stage(batch, blocks[i], std::move(receipts[i]), undos[i]);
    if (!staged) return staged.error();
    // Each block replaces the one before, so after the loop this holds the branch's top block, the
    // new head.
    last = std::move(*staged);
  }
  if (auto err = storage::PutStateChanges(batch, stateDB_.PendingChanges())) {
    return Wrap(err, "store branch");
  }
  if (auto err = batch.CommitDurably()) return Wrap(err, "store branch");
  stateDB_.MarkCommitted();

  std::unique_lock lock(mu_);
  height_ = last->block.Header->Height;
  currentBlock_ = std::move(last->block);
  currentHash_ = last->hash;
  return {};
}

Error Blockchain::Sync() { return chainDB_.Store().Sync(); }

// With the head at 7 only height 8 passes. The hash check then makes sure that the block was built
// on this head and not on another block of height 7.
Error Blockchain::validateBlock(const types::BlockHeader& h) const {
  if (h.Height != height_ + 1) {
    return Errorf("invalid height: got {}, want {}", h.Height, height_ + 1);
  }
  if (h.PrevBlockHash != currentHash_) {
    return Errorf("invalid prev hash: got {}, want {}", h.PrevBlockHash.Hex(), currentHash_.Hex());
  }
  return {};
}

Result<types::Block> Blockchain::GetBlockByHeight(uint64_t height) const {
  // Commits write to the store before they move the head, so for a moment the store can hold a
  // block above Height(). This check keeps it hidden.
  if (height > Height()) {
    return Fail(Wrapf(storage::ErrKeyNotFound, "block at height {}", height));
  }
  return chainDB_.GetBlockByHeight(height);
}

// There is no head check here, so a block abandoned by CommitBranch can be returned too. Contains
// tells whether a hash is on the chain.
Result<types::Block> Blockchain::GetBlockByHash(const types::Hash& hash) const {
  return chainDB_.GetBlockByHash(hash);
}

bool Blockchain::Contains(const types::Hash& hash) const {
  // Hashes point at heights only while their blocks are on the chain; the head check keeps out
  // a block being committed above the head this chain still reports.
  auto height = chainDB_.GetHeightOf(hash);
  return height && *height <= Height();
}

}  // namespace orvane::blockchain
