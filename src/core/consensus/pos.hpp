// PoSEngine: who may make the next block, and whether a block's header keeps the rules.
//
// Without slots (the node's own chain) the one validator makes a block whenever asked, with
// the current time. With slots, time is cut into slots of a fixed number of seconds and a
// block's slot is its Timestamp divided by that; the proposer of a slot is entry (slot mod n)
// of the active validators (stake at least the minimum) in ascending address order. A
// validator proposes only in its own slots, with the slot's start as the timestamp; a
// validator that is down leaves its slots empty.
//
// Safe for concurrent use; the validator set and the epoch manager are shared, not owned,
// and must outlive the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/error.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/validator.hpp"
#include "core/types/records.hpp"

namespace orvane::consensus {

// How far ahead of the local clock a block's timestamp may be.
inline constexpr int64_t kMaxClockDriftMillis = 1000;

class PoSEngine {
 public:
  // Milliseconds since the Unix epoch.
  using Clock = std::function<int64_t()>;

  // now defaults to the wall clock; slotSeconds 0 means no slots.
  PoSEngine(ValidatorSet& vs, EpochManager& em, uint64_t minStake, Clock now = nullptr,
            int64_t slotSeconds = 0);
  PoSEngine(const PoSEngine&) = delete;
  PoSEngine& operator=(const PoSEngine&) = delete;

  ValidatorSet& Validators() const { return validators_; }
  EpochManager& Epochs() const { return epochs_; }
  uint64_t MinStake() const { return minStake_; }
  int64_t SlotSeconds() const { return slotSeconds_; }
  bool HasSlots() const { return slotSeconds_ > 0; }

  // The slot a timestamp (seconds) falls in, and the slot now.
  uint64_t SlotOf(int64_t timestamp) const;
  uint64_t CurrentSlot() const;
  // The proposer of slot; nullopt when no validator is active.
  std::optional<types::Address> ProposerOf(uint64_t slot) const;
  // Whether address may make a block now: always for a validator without slots, in its own
  // slots with them.
  bool MayPropose(const types::Address& address) const;

  // A block on prevBlock: version 1, the next height, the time (the current second, or the
  // current slot's start), prevBlock's header hash as parent, stateRoot, zero transaction
  // root and signature, proposer as validator, and txs as they are. Errors: "address %s is
  // not a validator", "previous block has no header", and with slots "slot %d belongs to
  // %s" and "slot %d already has block #%d".
  Result<types::Block> CreateBlock(const types::Address& proposer, const types::Block& prevBlock,
                                   std::vector<std::shared_ptr<types::Transaction>> txs,
                                   const types::Hash& stateRoot) const;

  // Whether header may follow parent: its producer is a validator ("block producer %s is not
  // a validator") and signed it (VerifyBlockSignature's errors). With slots also: its slot
  // comes after the parent's ("slot %d is not after the parent's slot %d"), its timestamp is
  // at most kMaxClockDriftMillis ahead of the local clock ("block from the future: timestamp
  // %d, slot %d, local time %d.%03d"), and it was made by its slot's proposer ("slot %d
  // belongs to %s, not %s").
  Error VerifyBlock(const types::BlockHeader& header, const types::BlockHeader& parent) const;

  // The checks of VerifyBlock that need no parent and no clock: the producer is a validator,
  // with slots the proposer of the header's slot, and signed the header. Same errors.
  Error VerifyProducer(const types::BlockHeader& header) const;
  // With slots, the clock check of VerifyBlock ("block from the future: …"); none without.
  Error CheckTimestamp(const types::BlockHeader& header) const;

  // The engine's clock, in milliseconds since the Unix epoch.
  int64_t NowMillis() const { return now_(); }

 private:
  // Constant after construction.
  ValidatorSet& validators_;
  EpochManager& epochs_;
  const uint64_t minStake_;
  const Clock now_;
  const int64_t slotSeconds_;
};

}  // namespace orvane::consensus
