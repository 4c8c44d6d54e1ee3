// Importer: the one way blocks join the chain. A block received from a peer is verified
// (the consensus rules for its header, its transaction root, every signature), executed on
// the state, its root compared with the header's, and committed; the node's own block is
// built from the transactions that run, sealed and committed the same way. Any failure
// leaves the state and the chain as they were. Safe for concurrent use: one lock serialises
// every block, so the state is changed by one block at a time. The chain, executor and
// engine are shared, not owned.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/blockchain/builder.hpp"
#include "core/blockchain/chain.hpp"
#include "core/blockchain/executor.hpp"
#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/consensus/pos.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/records.hpp"

namespace orvane::blockchain {

// How far back the node will change branch; a deeper change is refused.
inline constexpr uint64_t kMaxReorgDepth = 64;
inline const Error ErrReorgTooDeep = Error::New("reorg too deep");

class Importer {
 public:
  using TxRef = std::shared_ptr<types::Transaction>;

  struct Produced {
    types::Block block;
    std::vector<types::Receipt> receipts;  // as stored: with the block's hash and height
    std::vector<types::Hash> unrunnable;   // candidates that can never run
  };
  // Why Produce made no block: the step that failed and its error.
  struct NotProduced {
    enum class Step { kCreate, kExecute, kCommit } step;
    Error err;
  };
  // Told of every block that became the head, own or imported, after its commit; called on
  // the committing thread, outside the importer's lock.
  using HeadListener = std::function<void(const types::Block&)>;

  Importer(Blockchain& chain, Executor& executor, const consensus::PoSEngine& engine,
           BigInt blockReward, BlockLimits limits);
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Set once, before the importer is shared.
  void SetHeadListener(HeadListener listener) { onHead_ = std::move(listener); }

  // Verifies, executes and commits a block that extends the head. Errors: the chain's
  // ("invalid height: …", "invalid prev hash: …"), the engine's verdict on the header,
  // "transaction root mismatch: header has %s, transactions give %s", "tx %s: invalid
  // signature", the executor's refusal ("tx %s: %w"), "state root mismatch: block has %s,
  // execution gives %s", and the commit's.
  Result<std::vector<types::Receipt>> Import(const types::Block& block);

  // Imports blocks in order until one fails; returns how many joined the chain and the
  // failure, if any. Only the last commit waits for the disk: a crash in between keeps a
  // prefix of the range, each block whole with its state.
  struct RangeResult {
    size_t imported = 0;
    Error err;
  };
  RangeResult ImportRange(std::span<const types::Block> blocks);

  // A change of branch: how many blocks were abandoned, and their transactions the new
  // branch does not hold, in block order, for the pool to take back.
  struct Reorged {
    uint64_t depth = 0;
    std::vector<TxRef> dropped;
  };
  // Makes branch (blocks in height order whose first block's parent is in the chain, ending
  // above the head) the chain: rolls the state back to the common parent with the stored
  // undo, verifies and executes each block of the branch as Import does, and commits it all
  // in one durable write (Blockchain::CommitBranch). The head listener then hears of each
  // new block. Any failure leaves chain and state as they were. Errors: ErrReorgTooDeep
  // ("reorg of %d blocks refused: deeper than 64"), "reorg: …" for a branch that does not fit,
  // Import's for a bad block ("block #%d: %w"), the commit's.
  Result<Reorged> Reorg(const std::vector<types::Block>& branch);

  // Builds the next block on the head for key's validator from candidates (in selection
  // order), seals it and commits it. On failure, the step: kCreate with the engine's
  // refusal, kExecute with the builder's error, kCommit with the chain's.
  tl::expected<Produced, NotProduced> Produce(const crypto::KeyPair& key,
                                              const std::vector<TxRef>& candidates);

  Blockchain& Chain() const { return chain_; }
  const consensus::PoSEngine& Engine() const { return engine_; }

 private:
  // Verifies block against parent (consensus, transaction root, signatures), executes it on
  // the state and compares the root; on failure the state is as before. Requires mu_.
  Result<std::vector<types::Receipt>> executeLocked(const types::Block& block, const types::BlockHeader& parent);
  // Import under mu_; durable: whether the commit waits for the disk.
  Result<std::vector<types::Receipt>> importLocked(const types::Block& block, bool durable);

  // Constant after construction.
  Blockchain& chain_;
  Executor& executor_;
  const consensus::PoSEngine& engine_;
  const BigInt blockReward_;
  const BlockLimits limits_;
  HeadListener onHead_;

  std::mutex mu_;  // held for a whole block: execution through commit
};

}  // namespace orvane::blockchain
