// PoSEngine: builds the next block for a proposer that belongs to the validator set. Block
// creation tests nothing but that membership. Safe for concurrent use; the validator set and
// the epoch manager are shared, not owned, and must outlive the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/common/error.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/validator.hpp"
#include "core/types/records.hpp"

namespace orvane::consensus {

class PoSEngine {
 public:
  // Seconds since the Unix epoch.
  using Clock = std::function<int64_t()>;

  // now defaults to the wall clock.
  PoSEngine(ValidatorSet& vs, EpochManager& em, uint64_t minStake, Clock now = nullptr);
  PoSEngine(const PoSEngine&) = delete;
  PoSEngine& operator=(const PoSEngine&) = delete;

  ValidatorSet& Validators() const { return validators_; }
  EpochManager& Epochs() const { return epochs_; }
  uint64_t MinStake() const { return minStake_; }

  // A block on prevBlock: version 1, the next height, the current time in whole seconds,
  // prevBlock's header hash as parent, stateRoot, zero transaction root and signature,
  // proposer as validator, and txs as they are. Errors: "address %s is not a validator",
  // "previous block has no header".
  Result<types::Block> CreateBlock(const types::Address& proposer, const types::Block& prevBlock,
                                   std::vector<std::shared_ptr<types::Transaction>> txs,
                                   const types::Hash& stateRoot) const;

  // Whether header may follow parent under the consensus rules: its producer is a validator
  // ("block producer %s is not a validator") and signed it (VerifyBlockSignature's errors).
  Error VerifyBlock(const types::BlockHeader& header, const types::BlockHeader& parent) const;

 private:
  // Constant after construction.
  ValidatorSet& validators_;
  EpochManager& epochs_;
  const uint64_t minStake_;
  const Clock now_;
};

}  // namespace orvane::consensus
