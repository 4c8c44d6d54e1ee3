#include "core/consensus/pos.hpp"

#include <chrono>
#include <utility>

#include "core/consensus/block_signature.hpp"

namespace orvane::consensus {

namespace {

int64_t WallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PoSEngine::PoSEngine(ValidatorSet& vs, EpochManager& em, uint64_t minStake, Clock now)
    : validators_(vs), epochs_(em), minStake_(minStake), now_(now ? std::move(now) : WallClockSeconds) {}

Result<types::Block> PoSEngine::CreateBlock(const types::Address& proposer,
                                            const types::Block& prevBlock,
                                            std::vector<std::shared_ptr<types::Transaction>> txs,
                                            const types::Hash& stateRoot) const {
  if (!validators_.Get(proposer)) return Fail(Errorf("address {} is not a validator", proposer.Hex()));
  if (!prevBlock.Header) return Fail(Error::New("previous block has no header"));

  types::BlockHeader header;
  header.Version = 1;
  header.Height = prevBlock.Header->Height + 1;
  header.Timestamp = now_();
  header.PrevBlockHash = types::HeaderHash(*prevBlock.Header);
  header.StateRoot = stateRoot;
  header.ValidatorAddr = proposer;
  return types::NewBlock(std::move(header), std::move(txs));
}

Error PoSEngine::VerifyBlock(const types::BlockHeader& header, const types::BlockHeader&) const {
  // Only a validator of this chain may extend it; otherwise any peer could rewrite it.
  if (!validators_.Get(header.ValidatorAddr)) {
    return Errorf("block producer {} is not a validator", header.ValidatorAddr.Hex());
  }
  return VerifyBlockSignature(header);
}

}  // namespace orvane::consensus
