// Importer: the one way blocks join the chain. A block received from a peer is verified
// (the consensus rules for its header), executed on the state, its root compared with the
// header's, and committed; the node's own block is built from the transactions that run,
// sealed and committed the same way. Any failure leaves the state and the chain as they
// were. Safe for concurrent use: one lock serialises every block, so the state is changed
// by one block at a time. The chain, executor and engine are shared, not owned.
#pragma once

#include <memory>
#include <mutex>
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

  Importer(Blockchain& chain, Executor& executor, const consensus::PoSEngine& engine,
           BigInt blockReward, BlockLimits limits);
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Verifies, executes and commits a block that extends the head. Errors: the chain's
  // ("invalid height: …", "invalid prev hash: …"), the engine's verdict on the header, the
  // executor's refusal ("tx %s: %w"), "state root mismatch: block has %s, execution gives
  // %s", and the commit's.
  Result<std::vector<types::Receipt>> Import(const types::Block& block);

  // Builds the next block on the head for key's validator from candidates (in selection
  // order), seals it and commits it. On failure, the step: kCreate with the engine's
  // refusal, kExecute with the builder's error, kCommit with the chain's.
  tl::expected<Produced, NotProduced> Produce(const crypto::KeyPair& key,
                                              const std::vector<TxRef>& candidates);

  Blockchain& Chain() const { return chain_; }

 private:
  // Constant after construction.
  Blockchain& chain_;
  Executor& executor_;
  const consensus::PoSEngine& engine_;
  const BigInt blockReward_;
  const BlockLimits limits_;

  std::mutex mu_;  // held for a whole block: execution through commit
};

}  // namespace orvane::blockchain
