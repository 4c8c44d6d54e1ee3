#include "core/blockchain/importer.hpp"

#include <utility>

#include "core/consensus/block_signature.hpp"
#include "core/state/state_db.hpp"

namespace orvane::blockchain {

Importer::Importer(Blockchain& chain, Executor& executor, const consensus::PoSEngine& engine,
                   BigInt blockReward, BlockLimits limits)
    : chain_(chain),
      executor_(executor),
      engine_(engine),
      blockReward_(std::move(blockReward)),
      limits_(limits) {}

Result<std::vector<types::Receipt>> Importer::Import(const types::Block& block) {
  if (!block.Header) return Fail(Wrap(storage::ErrMissingHeader, "invalid block"));
  const types::BlockHeader& header = *block.Header;
  std::lock_guard lock(mu_);
  // The chain's own checks first: they are cheap and settle copies of known blocks.
  const types::Block head = chain_.CurrentBlock();
  if (header.Height != head.Header->Height + 1) {
    return Fail(Errorf("invalid height: got {}, want {}", header.Height, head.Header->Height + 1));
  }
  if (auto err = engine_.VerifyBlock(header, *head.Header)) return Fail(err);

  state::StateDB& sdb = chain_.StateDB();
  const state::StateSnapshot before = sdb.Snapshot();
  auto receipts = executor_.ExecuteBlock(block, blockReward_);
  if (!receipts) return Fail(receipts.error());  // the executor restored the state
  if (const types::Hash root = sdb.StateRoot(); root != header.StateRoot) {
    sdb.RevertToSnapshot(before);
    return Fail(Errorf("state root mismatch: block has {}, execution gives {}",
                       header.StateRoot.Hex(), root.Hex()));
  }
  // Private transactions' receipts follow the public ones; only the public are indexed.
  receipts->resize(block.Transactions.size());
  if (auto err = chain_.Commit(block, *receipts)) {
    sdb.RevertToSnapshot(before);
    return Fail(err);
  }
  const types::Hash hash = types::HeaderHash(header);
  for (auto& r : *receipts) {
    r.BlockHash = hash;
    r.Height = header.Height;
  }
  return receipts;
}

tl::expected<Importer::Produced, Importer::NotProduced> Importer::Produce(
    const crypto::KeyPair& key, const std::vector<TxRef>& candidates) {
  using Step = NotProduced::Step;
  auto fail = [](Step step, Error err) { return tl::unexpected(NotProduced{step, std::move(err)}); };
  std::lock_guard lock(mu_);
  auto block = engine_.CreateBlock(key.Address(), chain_.CurrentBlock(), {}, {});
  if (!block) return fail(Step::kCreate, block.error());

  state::StateDB& sdb = chain_.StateDB();
  const state::StateSnapshot before = sdb.Snapshot();
  auto built = BuildBlock(executor_, sdb, candidates, key.Address(), blockReward_, limits_);
  if (!built) return fail(Step::kExecute, built.error());  // the builder restored the state

  types::BlockHeader& header = *block->Header;
  block->Transactions = built->Txs;
  header.StateRoot = sdb.StateRoot();
  consensus::SignBlockHeader(header, key);
  if (auto err = chain_.Commit(*block, built->Receipts)) {
    sdb.RevertToSnapshot(before);
    return fail(Step::kCommit, err);
  }
  const types::Hash hash = types::HeaderHash(header);
  for (auto& r : built->Receipts) {
    r.BlockHash = hash;
    r.Height = header.Height;
  }
  return Produced{std::move(*block), std::move(built->Receipts), std::move(built->Unrunnable)};
}

}  // namespace orvane::blockchain
