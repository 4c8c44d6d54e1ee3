/*
 * Creates and checks blocks under proof of stake. With slots, time is divided into stretches of
 * slotSeconds_ and the active validators take turns by slot number; without them, membership of
 * the validator set is enough to produce. CreateBlock and VerifyBlock both rely on SlotOf and
 * ProposerOf, so a change to either affects production and checking alike. VerifyBlock compares
 * the header with its parent and the clock, then leaves slot ownership and the signature to
 * VerifyProducer. CreateBlock does not sign.
 */
#include "core/consensus/pos.hpp"

#include <chrono>
#include <utility>

#include "core/consensus/block_signature.hpp"

namespace orvane::consensus {

namespace {

int64_t WallClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds, rounded down also before 1970.
int64_t FloorSeconds(int64_t millis) { return millis >= 0 ? millis / 1000 : (millis - 999) / 1000; }

}  // namespace

PoSEngine::PoSEngine(ValidatorSet& vs, EpochManager& em, uint64_t minStake, Clock now,
                     int64_t slotSeconds)
    : validators_(vs),
      epochs_(em),
      minStake_(minStake),
      now_(now ? std::move(now) : WallClockMillis),
      slotSeconds_(slotSeconds) {}

// Slot 0 also stands for a negative timestamp and for running without slots, so VerifyBlock tests
// the sign itself. With 5-second slots, timestamps 10 to 14 are slot 2.
uint64_t PoSEngine::SlotOf(int64_t timestamp) const {
  if (!HasSlots() || timestamp < 0) return 0;
  return static_cast<uint64_t>(timestamp / slotSeconds_);
}

uint64_t PoSEngine::CurrentSlot() const { return SlotOf(FloorSeconds(NowMillis())); }

std::optional<types::Address> PoSEngine::ProposerOf(uint64_t slot) const {
  auto active = validators_.ActiveValidators(minStake_);
  if (active.empty()) return std::nullopt;
  // With 3 active validators, slot 7 goes to index 1. The result depends on the set's current
  // members and their order, so nodes agree on an owner only when both match.
  return active[slot % active.size()]->Address;
}

bool PoSEngine::MayPropose(const types::Address& address) const {
  if (!HasSlots()) return validators_.Get(address) != nullptr;
  // An empty optional equals no address, so nobody may propose while there are no active
  // validators.
  return ProposerOf(CurrentSlot()) == address;
}

Result<types::Block> PoSEngine::CreateBlock(const types::Address& proposer,
                                            const types::Block& prevBlock,
                                            std::vector<std::shared_ptr<types::Transaction>> txs,
                                            const types::Hash& stateRoot) const {
  if (!validators_.Get(proposer)) return Fail(Errorf("address {} is not a validator", proposer.Hex()));
  if (!prevBlock.Header) return Fail(Error::New("previous block has no header"));

  types::BlockHeader header;
  header.Version = 1;
  header.Height = prevBlock.Header->Height + 1;
  header.Timestamp = FloorSeconds(NowMillis());
  if (HasSlots()) {
    const uint64_t slot = SlotOf(header.Timestamp);
    const auto owner = ProposerOf(slot);
    if (owner != proposer) {
      return Fail(Errorf("slot {} belongs to {}", slot, owner ? owner->Hex() : "nobody"));
    }
    // Slots must strictly increase along a chain, which allows at most one block per slot.
    if (slot <= SlotOf(prevBlock.Header->Timestamp)) {
      return Fail(Errorf("slot {} already has block #{}", slot, prevBlock.Header->Height));
    }
    // Moves the time back to the start of the slot: with 5-second slots, 13 becomes 10 and the
    // slot is still 2.
    header.Timestamp = static_cast<int64_t>(slot) * slotSeconds_;
  }
  header.PrevBlockHash = types::HeaderHash(*prevBlock.Header);
  header.StateRoot = stateRoot;
  header.ValidatorAddr = proposer;
  return types::NewBlock(std::move(header), std::move(txs));
}

Error PoSEngine::VerifyBlock(const types::BlockHeader& header, const types::BlockHeader& parent) const {
  // Only a validator of this chain may extend it; otherwise any peer could rewrite it.
  if (!validators_.Get(header.ValidatorAddr)) {
    return Errorf("block producer {} is not a validator", header.ValidatorAddr.Hex());
  }
  if (HasSlots()) {
    const uint64_t slot = SlotOf(header.Timestamp);
    if (header.Timestamp < 0 || slot <= SlotOf(parent.Timestamp)) {
      return Errorf("slot {} is not after the parent's slot {}", slot, SlotOf(parent.Timestamp));
    }
    if (auto err = CheckTimestamp(header)) return err;
  }
  return VerifyProducer(header);
}

// Checks only the header against the validator set, without a parent or the clock.
Error PoSEngine::VerifyProducer(const types::BlockHeader& header) const {
  if (!validators_.Get(header.ValidatorAddr)) {
    return Errorf("block producer {} is not a validator", header.ValidatorAddr.Hex());
  }
  if (HasSlots()) {
    const uint64_t slot = SlotOf(header.Timestamp);
    const auto owner = ProposerOf(slot);
    if (owner != header.ValidatorAddr) {
      return Errorf("slot {} belongs to {}, not {}", slot, owner ? owner->Hex() : "nobody",
                    header.ValidatorAddr.Hex());
    }
  }
  return VerifyBlockSignature(header);
}

Error PoSEngine::CheckTimestamp(const types::BlockHeader& header) const {
  if (!HasSlots()) return {};
  const int64_t now = NowMillis();
  // The first test must come first: it keeps Timestamp * 1000 from overflowing. Only times too far
  // ahead are refused; old ones pass.
  if (header.Timestamp > INT64_MAX / 1000 ||
      (header.Timestamp > 0 && header.Timestamp * 1000 > now + kMaxClockDriftMillis)) {
    // A node whose clock is off refuses good blocks: the local time in the line shows it.
    return Errorf("block from the future: timestamp {}, slot {}, local time {}.{:03d}",
                  header.Timestamp, SlotOf(header.Timestamp), FloorSeconds(now),
                  now - FloorSeconds(now) * 1000);
  }
  return {};
}

}  // namespace orvane::consensus
