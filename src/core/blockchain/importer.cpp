#include "core/blockchain/importer.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/consensus/block_signature.hpp"
#include "core/crypto/tx_signature.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/state_store.hpp"

namespace orvane::blockchain {
namespace {

// Checks every public transaction's signature, spread over the cores: recovery is most of
// the cost of importing a full block.
Error VerifySignatures(const types::Block& block) {
  const auto& txs = block.Transactions;
  std::atomic<size_t> bad{txs.size()};
  auto check = [&](size_t from, size_t step) {
    for (size_t i = from; i < txs.size(); i += step) {
      if (!txs[i] || !crypto::SignedBySender(*txs[i])) {
        size_t seen = bad.load();
        while (i < seen && !bad.compare_exchange_weak(seen, i)) {
        }
        return;
      }
    }
  };
  // Read once: the count comes from a file read on every call, a cost each empty block paid.
  static const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::thread> helpers;
  if (txs.size() >= 2 * threads) {
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(check, t, threads);
    check(0, threads);
  } else {
    check(0, 1);
  }
  for (auto& h : helpers) h.join();
  if (bad.load() == txs.size()) return {};
  const auto& tx = txs[bad.load()];
  return Errorf("tx {}: invalid signature", tx ? types::TxHash(*tx).Hex() : "(missing)");
}

void StampReceipts(std::vector<types::Receipt>& receipts, const types::BlockHeader& header) {
  const types::Hash hash = types::HeaderHash(header);
  for (auto& r : receipts) {
    r.BlockHash = hash;
    r.Height = header.Height;
  }
}

}  // namespace

Importer::Importer(Blockchain& chain, Executor& executor, const consensus::PoSEngine& engine,
                   BigInt blockReward, BlockLimits limits)
    : chain_(chain),
      executor_(executor),
      engine_(engine),
      blockReward_(std::move(blockReward)),
      limits_(limits) {}

Result<std::vector<types::Receipt>> Importer::Import(const types::Block& block) {
  auto receipts = importLocked(block, /*durable=*/true);
  if (receipts && onHead_) onHead_(block);
  return receipts;
}

Importer::RangeResult Importer::ImportRange(std::span<const types::Block> blocks) {
  RangeResult out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Every commit but the range's last is left to the operating system; the last one's
    // sync carries the rest to disk with it.
    auto receipts = importLocked(blocks[i], /*durable=*/i + 1 == blocks.size());
    if (!receipts) {
      out.err = receipts.error();
      if (out.imported > 0) (void)chain_.Sync();  // a failed sync only weakens what is kept
      return out;
    }
    ++out.imported;
    if (onHead_) onHead_(blocks[i]);
  }
  return out;
}

Result<std::vector<types::Receipt>> Importer::executeLocked(const types::Block& block,
                                                            const types::BlockHeader& parent) {
  const types::BlockHeader& header = *block.Header;
  if (auto err = engine_.VerifyBlock(header, parent)) return Fail(err);
  if (const types::Hash root = types::TxRoot(block); root != header.TxRoot) {
    return Fail(Errorf("transaction root mismatch: header has {}, transactions give {}",
                       header.TxRoot.Hex(), root.Hex()));
  }
  if (auto err = VerifySignatures(block)) return Fail(err);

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
  return receipts;
}

Result<Importer::Reorged> Importer::Reorg(const std::vector<types::Block>& branch) {
  Reorged out;
  {
    std::lock_guard lock(mu_);
    if (branch.empty() || !branch.front().Header) return Fail(Error::New("reorg: empty branch"));
    const uint64_t head = chain_.Height();
    const uint64_t ancestor = branch.front().Header->Height - 1;
    for (size_t i = 0; i < branch.size(); ++i) {
      if (!branch[i].Header || branch[i].Header->Height != ancestor + 1 + i ||
          (i > 0 && branch[i].Header->PrevBlockHash != types::HeaderHash(*branch[i - 1].Header))) {
        return Fail(Error::New("reorg: the blocks are not one branch"));
      }
    }
    if (ancestor > head) return Fail(Error::New("reorg: the branch starts above the head"));
    out.depth = head - ancestor;
    if (out.depth > kMaxReorgDepth) {
      return Fail(Wrapf(ErrReorgTooDeep, "reorg of {} blocks refused: deeper than {}", out.depth, kMaxReorgDepth));
    }
    if (branch.back().Header->Height <= head) return Fail(Error::New("reorg: the branch is not longer"));
    auto parent = chain_.GetBlockByHeight(ancestor);
    if (!parent) return Fail(Wrap(parent.error(), "reorg"));
    if (types::HeaderHash(*parent->Header) != branch.front().Header->PrevBlockHash) {
      return Fail(Errorf("reorg: block #{} is not the branch's parent", ancestor));
    }
    std::vector<types::Block> abandoned;
    for (uint64_t h = ancestor + 1; h <= head; ++h) {
      auto block = chain_.GetBlockByHeight(h);
      if (!block) return Fail(Wrap(block.error(), "reorg"));
      abandoned.push_back(std::move(*block));
    }

    // Back to the common parent, block by block, then forward along the branch; any failure
    // puts the state back as it was.
    state::StateDB& sdb = chain_.StateDB();
    const state::StateSnapshot before = sdb.Snapshot();
    auto fail = [&](Error err) -> Result<Reorged> {
      sdb.RevertToSnapshot(before);
      (void)sdb.TakeUndo();
      return Fail(std::move(err));
    };
    for (uint64_t h = head; h > ancestor; --h) {
      auto undo = storage::GetUndo(chain_.Store(), h);
      if (!undo) return fail(Wrap(undo.error(), "reorg"));
      sdb.ApplyUndo(*undo);
    }
    if (sdb.StateRoot() != parent->Header->StateRoot) {
      return fail(Errorf("reorg: rolling back does not give block #{}'s state", ancestor));
    }
    (void)sdb.TakeUndo();
    std::vector<std::vector<types::Receipt>> receipts;
    std::vector<state::BlockUndo> undos;
    const types::BlockHeader* prev = parent->Header.get();
    for (const auto& block : branch) {
      auto r = executeLocked(block, *prev);
      if (!r) return fail(Wrapf(r.error(), "block #{}", block.Header->Height));
      receipts.push_back(std::move(*r));
      undos.push_back(sdb.TakeUndo());
      prev = block.Header.get();
    }
    if (auto err = chain_.CommitBranch(abandoned, branch, receipts, undos)) return fail(err);

    // What the abandoned blocks held and the branch does not, for the pool to take back.
    std::unordered_set<types::Hash> kept;
    for (const auto& block : branch) {
      for (const auto& tx : block.Transactions) kept.insert(types::TxHash(*tx));
    }
    for (const auto& block : abandoned) {
      for (const auto& tx : block.Transactions) {
        if (!kept.contains(types::TxHash(*tx))) out.dropped.push_back(tx);
      }
    }
  }
  if (onHead_) {
    for (const auto& block : branch) onHead_(block);
  }
  return out;
}

Result<std::vector<types::Receipt>> Importer::importLocked(const types::Block& block, bool durable) {
  if (!block.Header) return Fail(Wrap(storage::ErrMissingHeader, "invalid block"));
  const types::BlockHeader& header = *block.Header;
  std::lock_guard lock(mu_);
  // The chain's own checks first: they are cheap and settle copies of known blocks.
  const types::Block head = chain_.CurrentBlock();
  if (header.Height != head.Header->Height + 1) {
    return Fail(Errorf("invalid height: got {}, want {}", header.Height, head.Header->Height + 1));
  }
  if (header.PrevBlockHash != chain_.CurrentHash()) {
    return Fail(Errorf("invalid prev hash: got {}, want {}", header.PrevBlockHash.Hex(),
                       chain_.CurrentHash().Hex()));
  }
  state::StateDB& sdb = chain_.StateDB();
  const state::StateSnapshot before = sdb.Snapshot();
  auto receipts = executeLocked(block, *head.Header);
  if (!receipts) return Fail(receipts.error());
  if (auto err = chain_.Commit(block, *receipts, durable)) {
    sdb.RevertToSnapshot(before);
    return Fail(err);
  }
  StampReceipts(*receipts, header);
  return receipts;
}

tl::expected<Importer::Produced, Importer::NotProduced> Importer::Produce(
    const crypto::KeyPair& key, const std::vector<TxRef>& candidates) {
  using Step = NotProduced::Step;
  auto fail = [](Step step, Error err) { return tl::unexpected(NotProduced{step, std::move(err)}); };
  Produced out;
  {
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
    header.TxRoot = types::TxRoot(*block);
    consensus::SignBlockHeader(header, key);
    if (auto err = chain_.Commit(*block, built->Receipts)) {
      sdb.RevertToSnapshot(before);
      return fail(Step::kCommit, err);
    }
    StampReceipts(built->Receipts, header);
    out = Produced{std::move(*block), std::move(built->Receipts), std::move(built->Unrunnable)};
  }
  if (onHead_) onHead_(out.block);
  return out;
}

}  // namespace orvane::blockchain
