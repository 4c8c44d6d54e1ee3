#include "core/blockchain/importer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/common/log.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/crypto/tx_signature.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/state_store.hpp"

namespace orvane::blockchain {
namespace {

// Runs fn(i) for every i below n, spread over the cores when there are enough to share.
template <class Fn>
void ForEachParallel(size_t n, const Fn& fn) {
  // Read once: the count comes from a file read on every call, a cost each empty block paid.
  static const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  auto run = [&](size_t from, size_t step) {
    for (size_t i = from; i < n; i += step) fn(i);
  };
  if (n < 2 * threads) return run(0, 1);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(run, t, threads);
  run(0, threads);
  for (auto& h : helpers) h.join();
}

// The node hash of every public transaction, once per import: the root, the signature checks
// and the pool lookups all use it.
std::vector<types::Hash> TxHashes(const types::Block& block) {
  const auto& txs = block.Transactions;
  std::vector<types::Hash> hashes(txs.size());
  ForEachParallel(txs.size(), [&](size_t i) {
    if (txs[i]) hashes[i] = types::TxHash(*txs[i]);
  });
  return hashes;
}

// Checks the signature of every public transaction the node has not checked before (known
// says which it has), spread over the cores: recovery is most of the cost of importing a
// full block of transactions the node has not seen.
Error VerifySignatures(const types::Block& block, std::span<const types::Hash> hashes,
                       const Importer::KnownTx& known) {
  const auto& txs = block.Transactions;
  std::vector<size_t> unknown;
  unknown.reserve(txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    if (!txs[i] || !known || !known(hashes[i], *txs[i])) unknown.push_back(i);
  }
  std::atomic<size_t> bad{txs.size()};
  ForEachParallel(unknown.size(), [&](size_t k) {
    const size_t i = unknown[k];
    if (txs[i] && crypto::SignedBySender(*txs[i])) return;
    size_t seen = bad.load();
    while (i < seen && !bad.compare_exchange_weak(seen, i)) {
    }
  });
  if (bad.load() == txs.size()) return {};
  const size_t i = bad.load();
  return Errorf("tx {}: invalid signature", txs[i] ? hashes[i].Hex() : "(missing)");
}

void StampReceipts(std::vector<types::Receipt>& receipts, const types::BlockHeader& header) {
  const types::Hash hash = types::HeaderHash(header);
  for (auto& r : receipts) {
    r.BlockHash = hash;
    r.Height = header.Height;
  }
}

}  // namespace

Importer::Importer(Blockchain& chain, BlockExecutor& executor, const consensus::PoSEngine& engine,
                   BigInt blockReward, BlockLimits limits, SideLimits sideLimits)
    : chain_(chain),
      executor_(executor),
      engine_(engine),
      blockReward_(std::move(blockReward)),
      limits_(limits),
      side_(sideLimits) {}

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
  const std::vector<types::Hash> hashes = TxHashes(block);
  if (const types::Hash root = types::TxRoot(block, hashes); root != header.TxRoot) {
    return Fail(Errorf("transaction root mismatch: header has {}, transactions give {}",
                       header.TxRoot.Hex(), root.Hex()));
  }
  if (auto err = VerifySignatures(block, hashes, known_)) return Fail(err);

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

// --- Blocks offered by peers ---

namespace {

using Offered = Importer::Offered;
using Verdict = Offered::Verdict;

Offered Refused(Error err, bool bad) {
  Offered out;
  out.verdict = Verdict::kRefused;
  out.err = std::move(err);
  out.bad = bad;
  return out;
}

Offered WithVerdict(Verdict verdict) {
  Offered out;
  out.verdict = verdict;
  return out;
}

// Remembered missing parents are forgotten all at once past this many.
constexpr size_t kMaxAskedAncestors = 4096;
// An answer comes within a round trip; past this a missing block may be asked for again.
constexpr std::chrono::seconds kAskAgain{2};

}  // namespace

bool Importer::inChain(const types::Hash& hash) const { return chain_.Contains(hash); }

Error Importer::verifyHeader(const types::BlockHeader& header, bool announced) {
  if (auto err = engine_.VerifyProducer(header)) return err;
  // Compared before the clock check: a clock far enough off refuses the very blocks that show it.
  if (announced) checkClock(header);
  return engine_.CheckTimestamp(header);
}

void Importer::checkClock(const types::BlockHeader& header) {
  if (!engine_.HasSlots() || header.Timestamp > INT64_MAX / 1000 || header.Timestamp < 0) return;
  // A block is stamped with its slot's start and announced right after it: at arrival the
  // local clock should read within half a slot of its timestamp.
  const int64_t diff = engine_.NowMillis() - header.Timestamp * 1000;
  const int64_t half = engine_.SlotSeconds() * 500;
  if (diff >= -half && diff <= half) {
    clockOff_ = 0;
    clockOffSum_ = 0;
    return;
  }
  ++clockOff_;
  clockOffSum_ += diff;
  if (clockOff_ < kClockOffBlocks || clockReported_) return;
  clockReported_ = true;
  const auto seconds =
      std::llround(std::abs(static_cast<double>(clockOffSum_) / clockOff_) / 1000.0);
  log::Printf("Local clock looks off by about {} s: blocks of peers and this node disagree",
              seconds);
}

Importer::Offered Importer::Offer(const types::Block& block, PeerId from) {
  if (!block.Header) return Refused(Wrap(storage::ErrMissingHeader, "invalid block"), true);
  const types::BlockHeader& header = *block.Header;
  std::lock_guard lock(offerMu_);
  const types::Hash hash = types::HeaderHash(header);
  const bool network = engine_.HasSlots();
  if (header.Height == chain_.Height() + 1 && header.PrevBlockHash == chain_.CurrentHash()) {
    if (network) {
      if (auto err = verifyHeader(header, /*announced=*/true)) return Refused(err, true);
    }
    auto receipts = Import(block);
    if (!receipts) return Refused(receipts.error(), true);
    Offered out = WithVerdict(Verdict::kImported);
    out.imported = 1 + drainKept();
    headMoved(true);
    out.head = chain_.CurrentBlock();
    return out;
  }
  if (!network) {
    // The node's own chain: other chains' blocks are not news.
    return Refused(Errorf("block #{} does not extend the head", header.Height), false);
  }
  if (side_.Has(hash) || inChain(hash)) return WithVerdict(Verdict::kKnown);
  if (auto err = verifyHeader(header, /*announced=*/true)) return Refused(err, true);
  return keepAndWeigh(block, from, /*fetched=*/false);
}

Importer::Offered Importer::keepAndWeigh(const types::Block& block, PeerId from, bool fetched) {
  const types::BlockHeader& header = *block.Header;
  const uint64_t head = chain_.Height();
  const bool parentKnown = side_.Has(header.PrevBlockHash) || inChain(header.PrevBlockHash);
  // Nothing can lie below height 1: such a block names a parent that does not exist.
  if (!parentKnown && header.Height <= 1) {
    return Refused(Errorf("unknown parent {}", header.PrevBlockHash.Hex()), true);
  }
  if (!side_.InWindow(header.Height, head)) {
    if (!parentKnown || header.Height > head) {
      return Refused(
          Errorf("unknown parent {}: #{} is outside the heights kept beside the chain (#{} to #{})",
                 header.PrevBlockHash.Hex(), header.Height, side_.Lowest(head),
                 side_.Highest(head)),
          true);
    }
    // A branch from deeper than a change of branch may go: not the sender's fault.
    Offered out = Refused(ErrReorgTooDeep, false);
    out.depth = head - (header.Height - 1);
    return out;
  }
  auto encoded = types::Encode(block);
  if (!encoded) return Refused(encoded.error(), true);
  if (!side_.Add(block, encoded->size(), from, fetched, head)) {
    return Refused(
        Errorf("no room beside the chain for block #{}: it is the farthest from the head",
               header.Height),
        false);
  }
  if (header.Height > head + 1) noteAhead(header.Height);
  return weigh(types::HeaderHash(header));
}

Importer::Offered Importer::weigh(const types::Hash& hash) {
  auto assembled = side_.Assemble(hash, [this](const types::Hash& h) { return inChain(h); });
  if (assembled.blocks.empty()) {
    // Nothing can lie below height 1: the block names a parent that does not exist.
    if (assembled.lowest <= 1)
      return Refused(Errorf("unknown parent {}", assembled.missing.Hex()), true);
    // Asked once per missing block while an answer may still come; a sender that did not
    // answer does not stop the next one from being asked.
    const auto now = std::chrono::steady_clock::now();
    if (askedAncestors_.size() >= kMaxAskedAncestors) askedAncestors_.clear();
    auto [asked, fresh] = askedAncestors_.try_emplace(assembled.missing, now);
    if (!fresh && now - asked->second < kAskAgain) return WithVerdict(Verdict::kKept);
    asked->second = now;
    // The sender has the blocks below. Ahead of the head they may simply follow it; else the
    // branch starts somewhere in the blocks a change of branch may replace.
    const uint64_t head = chain_.Height();
    const uint64_t to = assembled.lowest - 1;
    const uint64_t from =
        to > head ? head + 1 : (head > kMaxReorgDepth ? head - kMaxReorgDepth + 1 : 1);
    if (from > to) return WithVerdict(Verdict::kKept);
    Offered out = WithVerdict(Verdict::kNeedsAncestors);
    out.from = from;
    out.to = to;
    return out;
  }
  const std::vector<types::Block>& branch = assembled.blocks;
  if (branch.front().Header->PrevBlockHash == chain_.CurrentHash()) {
    // The branch follows the head: its blocks simply join the chain.
    Offered out = WithVerdict(Verdict::kImported);
    out.imported = drainKept();
    if (out.imported == 0) return WithVerdict(Verdict::kKept);
    headMoved(true);
    out.head = chain_.CurrentBlock();
    return out;
  }
  // Longer wins; on a tie the node keeps what it has.
  if (branch.back().Header->Height <= chain_.Height()) return WithVerdict(Verdict::kKept);
  auto reorged = Reorg(branch);
  if (!reorged) {
    if (Is(reorged.error(), ErrReorgTooDeep)) {
      Offered out = Refused(reorged.error(), false);
      out.depth = chain_.Height() - (branch.front().Header->Height - 1);
      return out;
    }
    // A block of the branch is bad: the branch goes, so that it is not weighed again.
    for (const auto& b : branch) (void)side_.Take(types::HeaderHash(*b.Header));
    return Refused(reorged.error(), true);
  }
  for (const auto& b : branch) (void)side_.Take(types::HeaderHash(*b.Header));
  Offered out = WithVerdict(Verdict::kSwitched);
  out.reorged = std::move(*reorged);
  drainKept();
  headMoved(true);
  out.head = chain_.CurrentBlock();
  return out;
}

size_t Importer::drainKept() {
  size_t n = 0;
  for (bool more = true; more;) {
    more = false;
    for (const auto& hash : side_.Children(chain_.CurrentHash())) {
      const types::Block next = side_.Take(hash);
      if (next.Header && Import(next)) {
        ++n;
        more = true;
        break;
      }
    }
  }
  return n;
}

void Importer::headMoved(bool imported) {
  const uint64_t head = chain_.Height();
  side_.Prune(head);
  std::lock_guard lock(syncMu_);
  if (imported) sync_.progress = std::chrono::steady_clock::now();
  if (head >= sync_.highest) sync_.highest = 0;
}

void Importer::noteAhead(uint64_t height) {
  const uint64_t head = chain_.Height();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(syncMu_);
  if (sync_.highest <= head || now - sync_.progress >= kSyncStall) {
    sync_.starting = head;
    sync_.highest = 0;
    sync_.progress = now;
  }
  sync_.highest = std::max(sync_.highest, height);
}

std::optional<Importer::SyncProgress> Importer::Syncing() const {
  const uint64_t head = chain_.Height();
  std::lock_guard lock(syncMu_);
  if (sync_.highest <= head || std::chrono::steady_clock::now() - sync_.progress >= kSyncStall)
    return std::nullopt;
  return SyncProgress{sync_.starting, head, sync_.highest};
}

Importer::RangeOffered Importer::OfferRange(std::span<const types::Block> blocks, PeerId from) {
  RangeOffered out;
  std::lock_guard lock(offerMu_);
  const bool network = engine_.HasSlots();
  auto imported = [&](size_t n) {
    if (n == 0) return;
    if (out.imported == 0) out.first = chain_.Height() - n + 1;
    out.imported += n;
    out.last = chain_.Height();
  };
  std::optional<types::Hash> kept;  // the last block of the answer kept beside the chain
  for (size_t i = 0; i < blocks.size();) {
    const types::Block& block = blocks[i];
    if (!block.Header) {
      out.others.emplace_back(block,
                              Refused(Wrap(storage::ErrMissingHeader, "invalid block"), true));
      ++i;
      continue;
    }
    const types::BlockHeader& header = *block.Header;
    if (header.Height == chain_.Height() + 1 && header.PrevBlockHash == chain_.CurrentHash()) {
      size_t end = i + 1;
      while (end < blocks.size() && blocks[end].Header &&
             blocks[end].Header->Height == blocks[end - 1].Header->Height + 1) {
        ++end;
      }
      auto run = blocks.subspan(i, end - i);
      // A run that reaches past the next block is a sync, once its last block's producer checks
      // out.
      if (network && run.size() > 1 && !engine_.VerifyProducer(*run.back().Header)) {
        noteAhead(run.back().Header->Height);
      }
      auto result = ImportRange(run);
      imported(result.imported);
      if (result.imported > 0) headMoved(true);
      i += result.imported;
      if (result.err) {
        out.others.emplace_back(blocks[i], Refused(result.err, true));
        ++i;
      }
      continue;
    }
    ++i;
    // The node's own chain takes only what follows its head.
    if (!network) continue;
    const types::Hash hash = types::HeaderHash(header);
    if (side_.Has(hash) || inChain(hash)) continue;
    if (auto err = verifyHeader(header, /*announced=*/false)) {
      out.others.emplace_back(block, Refused(err, true));
      continue;
    }
    const uint64_t head = chain_.Height();
    if (!side_.InWindow(header.Height, head)) {
      out.others.emplace_back(block, keepAndWeigh(block, from, /*fetched=*/true));  // the refusal
      continue;
    }
    auto encoded = types::Encode(block);
    if (encoded && side_.Add(block, encoded->size(), from, /*fetched=*/true, head)) {
      kept = hash;
      out.next = std::max(out.next, header.Height + 1);
      if (header.Height > head + 1) noteAhead(header.Height);
    }
  }
  imported(drainKept());
  if (kept && side_.Has(*kept)) {
    Offered weighed = weigh(*kept);
    if (weighed.verdict == Verdict::kImported) {
      imported(weighed.imported);
    } else if (weighed.verdict != Verdict::kKept && weighed.verdict != Verdict::kKnown) {
      out.others.emplace_back(blocks.back(), std::move(weighed));
    }
  }
  if (out.imported > 0 ||
      (!out.others.empty() && out.others.back().second.verdict == Verdict::kSwitched)) {
    out.next = std::max(out.next, chain_.Height() + 1);
  }
  return out;
}

void Importer::Forget(PeerId from) {
  std::lock_guard lock(offerMu_);
  side_.DropPeer(from);
}

size_t Importer::SideBytes() const {
  std::lock_guard lock(offerMu_);
  return side_.Bytes();
}

size_t Importer::SideCount() const {
  std::lock_guard lock(offerMu_);
  return side_.Size();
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
    auto built = BuildBlock(executor_, sdb, candidates, *block->Header, blockReward_, limits_);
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
