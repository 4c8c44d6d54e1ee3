// Importer: the one way blocks join the chain. A block received from a peer is verified
// (the consensus rules for its header, its transaction root, every signature the node has not
// checked already when its pool admitted the transaction), executed on
// the state, its root compared with the header's, and committed; the node's own block is
// built from the transactions that run, sealed and committed the same way. Any failure
// leaves the state and the chain as they were.
//
// Blocks from peers come in through Offer and OfferRange, which also make the chain's
// choices: a block whose header does not verify is refused before anything else; a verified
// block beside the chain is kept (SideBlocks) until its branch is complete, and the node
// changes to a longer branch (at most kMaxReorgDepth blocks back); the sync toward verified
// blocks ahead of the head is what Syncing reports and what holds a validator back. Offered
// blocks' timestamps are compared with the local clock, and a clock that keeps disagreeing
// is reported once in the log.
//
// Safe for concurrent use: one lock serialises the offers, another every block, so the state
// is changed by one block at a time. The chain, executor (of the chain's rules) and engine are
// shared, not owned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/blockchain/block_executor.hpp"
#include "core/blockchain/builder.hpp"
#include "core/blockchain/executor.hpp"
#include "core/blockchain/chain.hpp"
#include "core/blockchain/side_blocks.hpp"
#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/consensus/pos.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/records.hpp"

namespace orvane::blockchain {

// How far back the node will change branch; a deeper change is refused.
inline constexpr uint64_t kMaxReorgDepth = 64;
inline const Error ErrReorgTooDeep = Error::New("reorg too deep");

// A sync that imports nothing for this long is given up: whoever announced the blocks ahead
// cannot back them.
inline constexpr std::chrono::seconds kSyncStall{5};
// Offered blocks in a row whose timestamps disagree with the local clock by more than half a
// slot before the node says its clock looks off.
inline constexpr int kClockOffBlocks = 10;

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

  Importer(Blockchain& chain, BlockExecutor& executor, const consensus::PoSEngine& engine,
           BigInt blockReward, BlockLimits limits, SideLimits sideLimits = {});
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Set once, before the importer is shared.
  void SetHeadListener(HeadListener listener) { onHead_ = std::move(listener); }

  // Whether the node already checked tx's signature, given its node hash: true when its pool
  // admitted exactly this transaction. Such transactions are not recovered again when a block
  // holding them is imported; the rest are, in parallel. Called under the block lock, so it
  // must take no lock of the importer's. Set once, before the importer is shared; without it
  // every signature is recovered.
  using KnownTx = std::function<bool(const types::Hash& hash, const types::Transaction& tx)>;
  void SetKnownTx(KnownTx known) { known_ = std::move(known); }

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

  // What became of an offered block.
  struct Offered {
    enum class Verdict {
      kImported,        // it extended the head (with kept blocks that followed it)
      kSwitched,        // the node changed to its branch
      kKept,            // verified and kept beside the chain
      kNeedsAncestors,  // kept; its branch lacks the blocks from..to, which its sender has
      kKnown,           // already in the chain or kept; nothing to do
      kRefused,         // err says why
    };
    Verdict verdict = Verdict::kKnown;
    Error err;
    bool bad = false;    // kRefused: the sender is at fault
    uint64_t depth = 0;  // kRefused with ErrReorgTooDeep: how far back the branch starts
    uint64_t from = 0, to = 0;
    Reorged reorged;      // kSwitched
    types::Block head;    // kImported, kSwitched: the head afterwards
    size_t imported = 0;  // kImported: blocks added, the offered one first
  };
  // A block announced by a peer (from: who sent it). Without slots (the node's own chain) only
  // a block that extends the head is taken; anything else is refused silently (bad false). In
  // a network the header is verified first (producer, slot, signature, clock: refused and
  // bad when it fails); a block whose parent is neither in the chain nor kept must lie within
  // the side window ("unknown parent %s: #%d is outside the heights kept beside the chain
  // (#%d to #%d)", bad).
  // Announced blocks' timestamps are also compared with the local clock.
  Offered Offer(const types::Block& block, PeerId from);

  // What became of the blocks of a range answer.
  struct RangeOffered {
    uint64_t first = 0, last = 0;  // the heights imported, when imported > 0
    size_t imported = 0;
    // The blocks that did not simply extend the head, with what became of them (refused,
    // kept, switched to, or needing ancestors), in order; entries that were known are left out.
    std::vector<std::pair<types::Block, Offered>> others;
    // Where asking this peer may go on: the height after the highest block the answer added
    // (imported, switched to or newly kept); 0 when it added nothing.
    uint64_t next = 0;
  };
  // Blocks a peer sent in answer to a range request, in height order. Runs that extend the
  // head are imported together (one disk sync per run); in a network, the other blocks are
  // verified and kept as part of a branch the node asked for (charged to the total only),
  // and the branch is weighed once the answer is in.
  RangeOffered OfferRange(std::span<const types::Block> blocks, PeerId from);

  // Forgets what from delivered that is still kept (the peer left).
  void Forget(PeerId from);

  // The sync toward verified blocks ahead of the head, while it makes progress: where it
  // began, the head now, and the highest verified height it fetches toward.
  struct SyncProgress {
    uint64_t starting = 0, current = 0, highest = 0;
  };
  std::optional<SyncProgress> Syncing() const;

  // What the side store holds, for tests and benchmarks.
  size_t SideBytes() const;
  size_t SideCount() const;

  Blockchain& Chain() const { return chain_; }
  const consensus::PoSEngine& Engine() const { return engine_; }

 private:
  // Verifies block against parent (consensus, transaction root, signatures), executes it on
  // the state and compares the root; on failure the state is as before. Requires mu_.
  Result<std::vector<types::Receipt>> executeLocked(const types::Block& block, const types::BlockHeader& parent);
  // Import under mu_; durable: whether the commit waits for the disk.
  Result<std::vector<types::Receipt>> importLocked(const types::Block& block, bool durable);

  // The offer steps; all require offerMu_.
  bool inChain(const types::Hash& hash) const;
  // Header checks of a block beside the head: the producer and, when time is checked, the
  // clock. Announced blocks are first compared with the local clock.
  Error verifyHeader(const types::BlockHeader& header, bool announced);
  // Keeps a verified block beside the chain and weighs its branch: switched, kept, needs
  // ancestors, or refused.
  Offered keepAndWeigh(const types::Block& block, PeerId from, bool fetched);
  // Weighs the branch through hash: a complete, longer branch becomes the chain.
  Offered weigh(const types::Hash& hash);
  // Imports kept blocks that follow the head, one after another; how many.
  size_t drainKept();
  // After the head moved: the side store's window, the sync's progress.
  void headMoved(bool imported);
  // A verified block at height ahead of the head: the sync goes toward it.
  void noteAhead(uint64_t height);
  // Compares an announced block's timestamp with the local clock.
  void checkClock(const types::BlockHeader& header);

  struct Sync {
    uint64_t starting = 0;
    uint64_t highest = 0;  // 0: no sync
    std::chrono::steady_clock::time_point progress{};
  };

  // Constant after construction.
  Blockchain& chain_;
  BlockExecutor& executor_;  // of the chain's rules
  const consensus::PoSEngine& engine_;
  const BigInt blockReward_;
  const BlockLimits limits_;
  HeadListener onHead_;
  KnownTx known_;

  std::mutex mu_;  // held for a whole block: execution through commit

  // Held across one offer, before mu_; the production loop does not take it.
  mutable std::mutex offerMu_;
  SideBlocks side_;  // guarded by offerMu_
  // Missing blocks asked for, and when; guarded by offerMu_.
  std::unordered_map<types::Hash, std::chrono::steady_clock::time_point> askedAncestors_;
  int clockOff_ = 0;            // guarded by offerMu_: disagreeing blocks in a row
  int64_t clockOffSum_ = 0;     // guarded by offerMu_: their differences, ms
  bool clockReported_ = false;  // guarded by offerMu_

  mutable std::mutex syncMu_;
  Sync sync_;  // guarded by syncMu_
};

}  // namespace orvane::blockchain
