/*
 * Moves a layout 1 store to layout 2 in place, when the layout record says it is needed.
 * UpgradeLayout converts accounts, undo records and blocks in turn, clears what remains under the
 * old transaction and receipt prefixes, and records the new layout last. ConvertAll empties a
 * prefix chunk by chunk, while blocks are walked by height through ChainDB. No separate progress
 * is saved: a rerun finds its place by the old keys still present and the transaction pointers
 * already written.
 */
#include "core/storage/layout.hpp"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "core/common/hex.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/stored_records.hpp"
#include "core/types/records.hpp"

namespace orvane::storage {
namespace {

ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Layout 1's keys that layout 2 no longer has.
constexpr std::string_view kOldAccounts = "a:";   // + address: the state's encoding
constexpr std::string_view kOldUndo = "u:";       // + height: accounts as the state encodes them
constexpr std::string_view kOldTx = "tx:";        // + hash: the transaction's encoding
constexpr std::string_view kOldReceipt = "rc:";   // + hash: the receipt's encoding

Bytes PrefixedKey(std::string_view prefix, const uint8_t* body, size_t n) {
  Bytes key(prefix.begin(), prefix.end());
  key.insert(key.end(), body, body + n);
  return key;
}

// Keys and values are converted a chunk at a time, each chunk one batch.
constexpr size_t kChunkKeys = 10000;
// Counted in transactions moved, not keys, and tested only after a whole block, so a batch can run
// past it by part of a block.
constexpr size_t kChunkTxs = 50000;

const Error ErrChunkFull = Error::New("chunk full");

// Up to n of the pairs under prefix, in key order.
Result<std::vector<std::pair<Bytes, Bytes>>> Collect(const KVStore& store, std::string_view prefix,
                                                     size_t n) {
  std::vector<std::pair<Bytes, Bytes>> out;
  auto err = store.Scan(View(prefix), [&](ByteView key, ByteView value) -> Error {
    out.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    return out.size() < n ? Error() : ErrChunkFull;
  });
  // ErrChunkFull only means that n pairs were reached. With exactly n pairs under the prefix the
  // scan ends this way too, and the next call returns an empty chunk.
  if (err && !Is(err, ErrChunkFull)) return Fail(err);
  return out;
}

// Calls convert(batch, key, value) on every pair under prefix, taking the key out in the same
// batch, until none is left.
template <class Fn>
Error ConvertAll(KVStore& store, std::string_view prefix, Fn&& convert) {
  // Each round starts again at the front of the prefix, because the previous commit removed what
  // it had read. 25,000 keys take batches of 10,000, 10,000 and 5,000, and a fourth, empty chunk
  // ends the loop. So convert must write nothing under prefix, or the loop would meet its own
  // output.
  for (;;) {
    auto chunk = Collect(store, prefix, kChunkKeys);
    if (!chunk) return chunk.error();
    if (chunk->empty()) return {};
    Batch batch = store.NewBatch();
    for (const auto& [key, value] : *chunk) {
      // A failed conversion drops this batch uncommitted; chunks committed earlier stay converted.
      if (auto err = convert(batch, ByteView(key), ByteView(value))) {
        return Wrapf(err, "key {}", HexEncode(key));
      }
      batch.Delete(key);
    }
    if (auto err = batch.Commit()) return err;
  }
}

Error MigrateAccounts(KVStore& store, LayoutUpgrade& report) {
  return ConvertAll(store, kOldAccounts, [&](Batch& batch, ByteView key, ByteView value) -> Error {
    if (key.size() != kOldAccounts.size() + 20) return Error::New("not an account key");
    types::Address addr;
    std::memcpy(addr.bytes.data(), key.data() + kOldAccounts.size(), 20);
    auto stored = StoredFromEncodedAccount(value);
    if (!stored) return stored.error();
    batch.Set(AccountKey(addr), *stored);
    ++report.Accounts;
    return {};
  });
}

Error MigrateUndo(KVStore& store) {
  return ConvertAll(store, kOldUndo, [&](Batch& batch, ByteView key, ByteView value) -> Error {
    if (key.size() != kOldUndo.size() + 8) return Error::New("not an undo key");
    uint64_t height = 0;
    // The height is big-endian: bytes ending in 01 02 give 1 * 256 + 2 = 258.
    for (size_t i = kOldUndo.size(); i < key.size(); ++i) height = (height << 8) | key[i];
    auto undo = DecodeUndo(value, UndoAccounts::kEncoded);
    if (!undo) return undo.error();
    return PutUndo(batch, height, *undo);
  });
}

// Each block of the chain: its hash now points at its height, and each of its transactions
// gets its pointer, with the receipt layout 1 kept for it.
Error MigrateBlocks(KVStore& store, LayoutUpgrade& report) {
  ChainDB chain(store);
  auto head = chain.GetLatestHeight();
  if (!head) return Wrap(head.error(), "latest height");
  Batch batch = store.NewBatch();
  size_t pending = 0;
  for (uint64_t height = 0; height <= *head; ++height) {
    auto block = chain.GetBlockByHeight(height);
    if (!block) return block.error();
    const types::Hash hash = types::HeaderHash(*block->Header);
    std::array<uint8_t, 8> pointer;
    for (int i = 0; i < 8; ++i) pointer[i] = static_cast<uint8_t>(height >> (56 - 8 * i));
    batch.Set(BlockHashKey(hash), pointer);
    for (size_t i = 0; i < block->Transactions.size(); ++i) {
      // The batch that writes a pointer also deletes the old receipt, so redoing a moved
      // transaction would find no receipt and record the transaction without one.
      const types::Hash txHash = types::TxHash(*block->Transactions[i]);
      // Moved by an earlier run that stopped midway.
      if (store.Has(TxPointerKey(txHash))) continue;
      const Bytes oldReceipt = PrefixedKey(kOldReceipt, txHash.bytes.data(), 32);
      auto value = store.Get(oldReceipt);
      // A missing receipt is accepted and passed on as null; any other read error ends the
      // migration.
      if (!value && !Is(value.error(), ErrKeyNotFound)) return value.error();
      std::optional<types::Receipt> receipt;
      if (value) {
        auto decoded = types::DecodeReceipt(*value);
        if (!decoded) return Wrapf(decoded.error(), "receipt {}", txHash.Hex());
        receipt = std::move(*decoded);
      }
      ChainDB::AddTxPointer(batch, txHash, height, static_cast<uint32_t>(i), hash,
                            receipt ? &*receipt : nullptr);
      batch.Delete(PrefixedKey(kOldTx, txHash.bytes.data(), 32));
      batch.Delete(oldReceipt);
      // Counts only what this run moved, whereas Blocks counts each block walked, including those
      // an earlier run had finished.
      ++report.Transactions;
      ++pending;
    }
    ++report.Blocks;
    // Commits fall between blocks. The height test bounds the batch when blocks carry few
    // transactions: with none to move, heights 0 to 999 make one batch.
    if (pending >= kChunkTxs || (height + 1) % 1000 == 0) {
      if (auto err = batch.Commit()) return err;
      batch = store.NewBatch();
      pending = 0;
    }
  }
  return batch.Commit();
}

// Copies of transactions and receipts of no block of the chain: nothing can reach them.
Error DropLeftovers(KVStore& store) {
  // Has to follow MigrateBlocks, which still reads its receipts under the second of these
  // prefixes.
  for (std::string_view prefix : {kOldTx, kOldReceipt}) {
    if (auto err = ConvertAll(store, prefix, [](Batch&, ByteView, ByteView) { return Error(); })) {
      return err;
    }
  }
  return {};
}

}  // namespace

void AddLayout(Batch& batch) {
  const uint8_t value[] = {kCurrentLayout};
  batch.Set(View(kLayoutKey), value);
}

Result<std::optional<LayoutUpgrade>> UpgradeLayout(KVStore& store) {
  auto value = store.Get(View(kLayoutKey));
  uint8_t layout = 1;
  if (value) {
    if (value->size() != 1) {
      return Fail(Errorf("storage layout: value {} is not a layout number", HexEncode(*value)));
    }
    layout = (*value)[0];
  } else if (!Is(value.error(), ErrKeyNotFound)) {
    return Fail(Wrap(value.error(), "storage layout"));
  }
  if (layout == kCurrentLayout) return std::nullopt;
  // A recorded layout of 0 or 3, say, ends here before anything is written.
  if (layout != 1) {
    return Fail(Errorf("the data folder has storage layout {}; this node reads layouts 1 and {}",
                       layout, kCurrentLayout));
  }

  const auto start = std::chrono::steady_clock::now();
  LayoutUpgrade report;
  report.From = layout;
  if (auto err = MigrateAccounts(store, report)) return Fail(Wrap(err, "move accounts"));
  if (auto err = MigrateUndo(store)) return Fail(Wrap(err, "move undo records"));
  if (auto err = MigrateBlocks(store, report)) return Fail(Wrap(err, "move blocks"));
  if (auto err = DropLeftovers(store)) return Fail(Wrap(err, "drop unreachable records"));
  Batch batch = store.NewBatch();
  AddLayout(batch);
  // Once this record exists, the next start returns at the layout check and resumes nothing, so
  // each step above must have succeeded first.
  if (auto err = batch.CommitDurably()) return Fail(Wrap(err, "record layout"));
  report.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace orvane::storage
