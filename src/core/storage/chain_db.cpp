/*
 * Keeps blocks, transaction and address indexes and a few chain-wide values in a key-value store,
 * and reads them back. A block is stored under its height, while its hash leads either to that
 * height or, for a block off the chain, to the whole encoding. The Add and Remove helpers only
 * fill a batch that the caller commits; PutEncodedBlock and the two index builders commit their
 * own. A transaction lookup goes from the hash to an entry with height, position and block hash,
 * then to the block, and checks both hashes on the way, since the chain can change between two
 * reads.
 */
#include "core/storage/chain_db.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "core/common/hex.hpp"
#include "core/storage/log_index.hpp"
#include "core/storage/stored_records.hpp"

namespace orvane::storage {
namespace {

// P counts the literal's closing NUL, so "bh:" has P = 4 and gives a key of 3 + 32 = 35 bytes; the
// assertion rejects a wrong N when compiling. body must point to at least 32 readable bytes.
template <size_t N, size_t P>
std::array<uint8_t, N> PrefixedKey(const char (&prefix)[P], const uint8_t* body) {
  static_assert(N == P - 1 + 32);
  std::array<uint8_t, N> key;
  std::memcpy(key.data(), prefix, P - 1);
  std::memcpy(key.data() + P - 1, body, 32);
  return key;
}

// Big-endian, so that byte-wise key order is also numeric order: 258 is written as six zero bytes,
// then 1 and 2.
void PutUint64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Copies nothing: the view is valid only as long as the characters behind s.
ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

uint64_t ReadUint64(const uint8_t* in) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

void PutUint32(uint8_t* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint32_t ReadUint32(const uint8_t* in) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | in[i];
  return v;
}

// A transaction's index entry: height, position, block hash, then the stored receipt.
constexpr size_t kPointerSize = 8 + 4 + 32;

// receipt stays empty when the entry ends right after its fixed 44 bytes.
struct TxPointer {
  uint64_t height = 0;
  uint32_t position = 0;
  types::Hash blockHash;
  std::optional<types::Receipt> receipt;
};

// Reads a transaction's index entry; what is wrong with it goes into the caller's message.
Result<TxPointer> ParseTxPointer(const types::Hash& hash, ByteView value) {
  if (value.size() < kPointerSize) {
    return Fail(Errorf("index entry of {} bytes, want at least {}", value.size(), kPointerSize));
  }
  TxPointer p;
  p.height = ReadUint64(value.data());
  p.position = ReadUint32(value.data() + 8);
  std::memcpy(p.blockHash.bytes.data(), value.data() + 12, 32);
  if (value.size() > kPointerSize) {
    auto receipt = DecodeStoredReceipt(value.subspan(kPointerSize));
    if (!receipt) return Fail(receipt.error());
    // These three fields come from the lookup key and the fixed part of the entry, so they agree
    // with the pointer whatever the decoded receipt held.
    receipt->TxHash = hash;
    receipt->BlockHash = p.blockHash;
    receipt->Height = p.height;
    p.receipt = std::move(*receipt);
  }
  return p;
}

constexpr char kAddressTxPrefix[] = "ix:";
// sizeof counts the closing NUL, so this is 4 - 1 + 20 = 23 bytes, the part that all keys of one
// address share.
constexpr size_t kAddressTxPrefixLen = sizeof kAddressTxPrefix - 1 + 20;
// Blocks whose entries go into one batch when the index is built over an existing chain.
constexpr uint64_t kIndexBuildBlocks = 1000;

// Ends a scan early; never leaves the scan that raised it.
const Error ErrStopScan = Error::New("stop scan");

// The addresses a transaction touches: its sender, its recipient and the contract it made.
std::set<types::Address> TouchedAddresses(const types::Transaction& tx,
                                          const types::Receipt* receipt) {
  // A set, so a transaction sent to its own sender gives one address and one index entry, not two.
  std::set<types::Address> out{tx.From};
  if (!tx.To.IsZero()) out.insert(tx.To);
  // The address of a new contract is known only from the receipt; with a null receipt it is left
  // out.
  if (tx.IsContractCreation() && receipt != nullptr && !receipt->ContractAddress.IsZero()) {
    out.insert(receipt->ContractAddress);
  }
  return out;
}

// Decoding keeps its own error text; a headerless result is refused so that no caller
// ever dereferences a missing header.
template <class Ctx>
Result<types::Block> DecodeStoredBlock(const Bytes& value, const Ctx& context) {
  // context is a callable, so its message is formatted only when the header is missing and costs
  // nothing on a good read.
  auto block = types::DecodeBlock(value);
  if (!block) return block;
  if (!block->Header) return Fail(Wrap(ErrMissingHeader, context()));
  return block;
}

}  // namespace

std::array<uint8_t, 10> HeightKey(uint64_t height) {
  std::array<uint8_t, 10> key{'b', ':'};
  PutUint64(key.data() + 2, height);
  return key;
}

std::array<uint8_t, 35> BlockHashKey(const types::Hash& hash) {
  return PrefixedKey<35>("bh:", hash.data());
}
std::array<uint8_t, 34> TxPointerKey(const types::Hash& hash) {
  return PrefixedKey<34>("t:", hash.data());
}

// Layout: 3 prefix bytes, 20 of address, 8 of inverted height, 4 of inverted position. Inverting
// makes ascending key order run from newest to oldest: height 6 ends in F9 and height 5 in FA, so
// 6 comes first. Positions within a block run backwards in the same way. GetAddressTxs undoes the
// inversion at the same offsets, so the two must change together.
std::array<uint8_t, 35> AddressTxKey(const types::Address& addr, uint64_t height,
                                     uint32_t position) {
  std::array<uint8_t, 35> key{'i', 'x', ':'};
  std::memcpy(key.data() + 3, addr.bytes.data(), 20);
  PutUint64(key.data() + 23, ~height);
  const uint32_t inverted = ~position;
  for (int i = 0; i < 4; ++i) key[31 + i] = static_cast<uint8_t>(inverted >> (24 - 8 * i));
  return key;
}

Error ChainDB::PutBlock(const types::Block& block) {
  if (!block.Header) return ErrMissingHeader;
  auto encoded = types::Encode(block);
  if (!encoded) return encoded.error();
  return PutEncodedBlock(block.Header->Height, types::HeaderHash(*block.Header), *encoded);
}

Error ChainDB::PutEncodedBlock(uint64_t height, const types::Hash& hash, ByteView encoded) {
  Batch batch = store_.NewBatch();
  AddBlock(batch, height, hash, encoded);
  return batch.Commit();
}

// The same 8 bytes serve as the hash entry's value and as the latest height. The latest height is
// set without comparing it to the stored one, so the block added last decides it, even when it is
// lower.
void ChainDB::AddBlock(Batch& batch, uint64_t height, const types::Hash& hash, ByteView encoded) {
  std::array<uint8_t, 8> latest;
  PutUint64(latest.data(), height);
  batch.Set(HeightKey(height), encoded);
  batch.Set(BlockHashKey(hash), latest);
  batch.Set(View(kLatestHeightKey), latest);
}

// Overwrites the height that AddBlock put under this hash, if there was one. From then on
// GetHeightOf reports the block as not found, while GetBlockByHash still decodes it from here.
void ChainDB::AddAbandonedBlock(Batch& batch, const types::Hash& hash, ByteView encoded) {
  batch.Set(BlockHashKey(hash), encoded);
}

void ChainDB::AddGenesis(Batch& batch, const types::Hash& hash) {
  batch.Set(View(kGenesisKey), hash.bytes);
}

void ChainDB::AddRules(Batch& batch, types::Rules rules) {
  const uint8_t value[] = {static_cast<uint8_t>(rules)};
  batch.Set(View(kRulesKey), value);
}

// HasAddressIndex tests only that the key is present; it does not compare the number stored here.
void ChainDB::AddAddressIndexMarker(Batch& batch) {
  static constexpr uint8_t kVersion[] = {1};
  batch.Set(View(kAddressIndexKey), kVersion);
}

// Receipts are read from the store, not from the batch, so the block's index entries must still be
// stored when this is called.
void ChainDB::RemoveTxIndex(Batch& batch, const types::Block& block) const {
  const uint64_t height = block.Header ? block.Header->Height : 0;
  TxIndex index(store_);
  for (size_t i = 0; i < block.Transactions.size(); ++i) {
    const types::Transaction& tx = *block.Transactions[i];
    const types::Hash hash = types::TxHash(tx);
    std::optional<types::Receipt> receipt;
    if (tx.IsContractCreation()) {
      if (auto stored = index.GetReceipt(hash)) receipt = std::move(*stored);
    }
    // Rebuilds the keys that AddTxIndex wrote. Any change to TouchedAddresses must keep giving the
    // same addresses for stored blocks, or old entries stay behind.
    for (const auto& addr : TouchedAddresses(tx, receipt ? &*receipt : nullptr)) {
      batch.Delete(AddressTxKey(addr, height, static_cast<uint32_t>(i)));
    }
    batch.Delete(TxPointerKey(hash));
  }
  LogIndex(store_).RemoveLogs(batch, height);
}

void ChainDB::AddTxPointer(Batch& batch, const types::Hash& txHash, uint64_t height,
                           uint32_t position, const types::Hash& blockHash,
                           const types::Receipt* receipt) {
  thread_local Bytes value;
  // Cuts the buffer back to 44 bytes, dropping the receipt of the previous call, but keeps its
  // capacity for the next one. Being thread_local, it needs no lock.
  value.assign(kPointerSize, 0);
  PutUint64(value.data(), height);
  PutUint32(value.data() + 8, position);
  std::memcpy(value.data() + 12, blockHash.bytes.data(), 32);
  // Without a receipt the value stays exactly 44 bytes long, which ParseTxPointer reads as "no
  // receipt".
  if (receipt != nullptr) AppendStoredReceipt(value, *receipt);
  batch.Set(TxPointerKey(txHash), value);
}

// Pairs txs[i] with receipts[i] and stops at the shorter list. Keys use the TxHash and BlockHash
// held in the receipts, so both must be filled in before the call; RemoveTxIndex later finds the
// entries by hashing the transactions themselves.
void ChainDB::AddTxIndex(Batch& batch, uint64_t height,
                         const std::vector<std::shared_ptr<types::Transaction>>& txs,
                         const std::vector<types::Receipt>& receipts) {
  for (size_t i = 0; i < txs.size() && i < receipts.size(); ++i) {
    AddTxPointer(batch, receipts[i].TxHash, height, static_cast<uint32_t>(i), receipts[i].BlockHash,
                 &receipts[i]);
    for (const auto& addr : TouchedAddresses(*txs[i], &receipts[i])) {
      batch.Set(AddressTxKey(addr, height, static_cast<uint32_t>(i)), receipts[i].TxHash.bytes);
    }
  }
  LogIndex::AddLogs(batch, height, receipts);
}

// Goes through heights 0 to head, head included. A failure returns before the marker is added,
// though batches committed earlier stay; a new run starts again from height 0.
Error ChainDB::BuildLogIndex(uint64_t head) {
  TxIndex index(store_);
  Batch batch = store_.NewBatch();
  for (uint64_t height = 0; height <= head; ++height) {
    auto block = GetBlockByHeight(height);
    if (!block) return Wrap(block.error(), "build log index");
    std::vector<types::Receipt> receipts;
    receipts.reserve(block->Transactions.size());
    for (const auto& tx : block->Transactions) {
      auto receipt = index.GetReceipt(types::TxHash(*tx));
      // Only a missing receipt is tolerated. Any other error ends the build, so that an unreadable
      // entry is not indexed as a transaction without logs.
      if (!receipt && !Is(receipt.error(), ErrKeyNotFound)) {
        return Wrapf(receipt.error(), "build log index: block {}", height);
      }
      // A receipt the folder lacks has no logs to give; the node starts all the same.
      receipts.push_back(receipt ? std::move(*receipt) : types::Receipt{});
    }
    LogIndex::AddLogs(batch, height, receipts);
    // The first commit comes after height 999, since 999 + 1 = 1000, and covers heights 0 to 999.
    // This bounds the size of a batch on a long chain.
    if ((height + 1) % kIndexBuildBlocks == 0) {
      if (auto err = batch.Commit()) return Wrap(err, "build log index");
      batch = store_.NewBatch();
    }
  }
  LogIndex::AddMarker(batch);
  // The marker travels in the last batch, after every earlier commit has succeeded, so its
  // presence means that the build reached head.
  if (auto err = batch.CommitDurably()) return Wrap(err, "build log index");
  return {};
}

bool ChainDB::HasAddressIndex() const { return store_.Has(View(kAddressIndexKey)); }

Error ChainDB::BuildAddressIndex(uint64_t head) {
  TxIndex index(store_);
  Batch batch = store_.NewBatch();
  for (uint64_t height = 0; height <= head; ++height) {
    auto block = GetBlockByHeight(height);
    if (!block) return Wrap(block.error(), "build address index");
    for (size_t i = 0; i < block->Transactions.size(); ++i) {
      const types::Transaction& tx = *block->Transactions[i];
      const types::Hash hash = types::TxHash(tx);
      std::optional<types::Receipt> receipt;
      // Other transactions take their addresses from the block alone, which saves a receipt lookup
      // for each of them.
      if (tx.IsContractCreation()) {
        if (auto stored = index.GetReceipt(hash)) receipt = std::move(*stored);
      }
      for (const auto& addr : TouchedAddresses(tx, receipt ? &*receipt : nullptr)) {
        batch.Set(AddressTxKey(addr, height, static_cast<uint32_t>(i)), hash.bytes);
      }
    }
    if ((height + 1) % kIndexBuildBlocks == 0) {
      if (auto err = batch.Commit()) return Wrap(err, "build address index");
      batch = store_.NewBatch();
    }
  }
  // Added only once all blocks are done: HasAddressIndex must not report an index that stops
  // halfway.
  AddAddressIndexMarker(batch);
  if (auto err = batch.CommitDurably()) return Wrap(err, "build address index");
  return {};
}

Result<types::Block> ChainDB::GetBlockByHeight(uint64_t height) const {
  auto value = store_.Get(HeightKey(height));
  if (!value) return Fail(Wrapf(value.error(), "block at height {}", height));
  return DecodeStoredBlock(*value, [&] { return fmt::format("block at height {}", height); });
}

Result<types::Block> ChainDB::GetBlockByHash(const types::Hash& hash) const {
  auto value = store_.Get(BlockHashKey(hash));
  if (!value) return Fail(Wrapf(value.error(), "block with hash {}", hash.Hex()));
  // A block's encoding is never 8 bytes long: its type descriptions alone take more.
  if (value->size() == 8) {
    auto block = GetBlockByHeight(ReadUint64(value->data()));
    if (!block) return Fail(Wrapf(block.error(), "block with hash {}", hash.Hex()));
    // AddBlock replaces the block at a height but leaves the old block's hash entry in place. If A
    // and then B are stored at height 7, A's hash still leads to 7, where B is found; the lookup
    // for A must then fail rather than return B.
    if (types::HeaderHash(*block->Header) != hash) {
      return Fail(Wrapf(ErrKeyNotFound, "block with hash {}", hash.Hex()));
    }
    return block;
  }
  return DecodeStoredBlock(*value, [&] { return fmt::format("block with hash {}", hash.Hex()); });
}

Result<uint64_t> ChainDB::GetHeightOf(const types::Hash& hash) const {
  auto value = store_.Get(BlockHashKey(hash));
  if (!value) return Fail(Wrapf(value.error(), "block with hash {}", hash.Hex()));
  // A block off the chain is kept whole under its hash, never as a height.
  if (value->size() != 8) return Fail(Wrapf(ErrKeyNotFound, "block with hash {}", hash.Hex()));
  return ReadUint64(value->data());
}

Result<uint64_t> ChainDB::GetLatestHeight() const {
  auto value = store_.Get(View(kLatestHeightKey));
  if (!value) return Fail(value.error());
  if (value->size() < 8) {
    return Fail(Errorf("latest height: value of {} bytes, want 8", value->size()));
  }
  return ReadUint64(value->data());
}

Result<types::Hash> ChainDB::GetGenesisHash() const {
  auto value = store_.Get(View(kGenesisKey));
  if (!value) return Fail(value.error());
  // The exact length matters: the copy below fills a 32-byte array and does no bounds check of its
  // own.
  if (value->size() != 32) return Fail(Errorf("genesis hash: value of {} bytes, want 32", value->size()));
  types::Hash h;
  std::copy(value->begin(), value->end(), h.bytes.begin());
  return h;
}

Result<types::Rules> ChainDB::GetRules() const {
  auto value = store_.Get(View(kRulesKey));
  if (!value) {
    // A store without this entry counts as k0; other read errors are passed on, so that a failed
    // read is not mistaken for the k0 rules.
    if (Is(value.error(), ErrKeyNotFound)) return types::Rules::k0;
    return Fail(Wrap(value.error(), "rules"));
  }
  // The range is checked before the cast, so no value above k1 becomes a Rules.
  if (value->size() != 1 || (*value)[0] > static_cast<uint8_t>(types::Rules::k1)) {
    return Fail(Errorf("rules: value {} is not a known rules number", HexEncode(*value)));
  }
  return static_cast<types::Rules>((*value)[0]);
}

// Keeps recently used blocks in a list, newest use first, so that several lookups in one block
// decode it once. The lock is released while the store is read and the block decoded, so slow
// reads do not hold up other threads; two threads may therefore load the same block at once.
Result<std::shared_ptr<const types::Block>> TxIndex::block(uint64_t height,
                                                           const types::Hash& hash) const {
  {
    std::lock_guard lock(mu_);
    for (auto it = remembered_.begin(); it != remembered_.end(); ++it) {
      if (it->first != hash) continue;
      // Relinks the entry at the front without copying it; the last entry is then the one used
      // longest ago, which is what pop_back drops.
      remembered_.splice(remembered_.begin(), remembered_, it);
      return it->second;
    }
  }
  auto value = store_.Get(HeightKey(height));
  if (!value) return Fail(Wrapf(value.error(), "block at height {}", height));
  auto block = types::DecodeBlock(*value);
  if (!block) return Fail(Wrapf(block.error(), "block at height {}", height));
  // The entry and the block are written together; another block here means a branch change
  // came between the two reads.
  if (!block->Header || types::HeaderHash(*block->Header) != hash) {
    return Fail(Wrapf(ErrKeyNotFound, "block at height {} is no longer {}", height, hash.Hex()));
  }
  auto shared = std::make_shared<const types::Block>(std::move(*block));
  std::lock_guard lock(mu_);
  remembered_.emplace_front(hash, shared);
  if (remembered_.size() > kRememberedBlocks) remembered_.pop_back();
  return shared;
}

Result<IndexedTx> TxIndex::Find(const types::Hash& hash) const {
  auto value = store_.Get(TxPointerKey(hash));
  if (!value) return Fail(Wrapf(value.error(), "tx {}", hash.Hex()));
  auto pointer = ParseTxPointer(hash, *value);
  if (!pointer) return Fail(Wrapf(pointer.error(), "tx {}", hash.Hex()));
  auto block = this->block(pointer->height, pointer->blockHash);
  if (!block) return Fail(Wrapf(block.error(), "tx {}", hash.Hex()));
  const auto& txs = (*block)->Transactions;
  // The order matters: the bound guards the indexing and the null test guards the dereference
  // inside TxHash.
  if (pointer->position >= txs.size() || !txs[pointer->position] ||
      types::TxHash(*txs[pointer->position]) != hash) {
    return Fail(Errorf("tx {}: not at position {} of block #{}", hash.Hex(), pointer->position,
                       pointer->height));
  }
  IndexedTx out;
  out.Tx = txs[pointer->position];
  out.Receipt = std::move(pointer->receipt);
  out.Height = pointer->height;
  out.Position = pointer->position;
  out.BlockHash = pointer->blockHash;
  out.Timestamp = (*block)->Header->Timestamp;
  return out;
}

Result<types::Transaction> TxIndex::GetTx(const types::Hash& hash) const {
  auto found = Find(hash);
  if (!found) return Fail(found.error());
  return *found->Tx;
}

// Reads the index entry alone and never loads the block. An entry without a receipt gives
// ErrKeyNotFound, the same as a missing entry, which BuildLogIndex relies on.
Result<types::Receipt> TxIndex::GetReceipt(const types::Hash& hash) const {
  auto value = store_.Get(TxPointerKey(hash));
  if (!value) return Fail(Wrapf(value.error(), "receipt {}", hash.Hex()));
  auto pointer = ParseTxPointer(hash, *value);
  if (!pointer) return Fail(Wrapf(pointer.error(), "receipt {}", hash.Hex()));
  if (!pointer->receipt) return Fail(Wrapf(ErrKeyNotFound, "receipt {}", hash.Hex()));
  return std::move(*pointer->receipt);
}

// Returns entries below height before, newest first. limit is a soft bound, as the last block is
// always completed: with limit 2 and entries at heights 9, 8, 8, 7 the result is 9, 8, 8. Passing
// the last Height as the next before thus continues without gaps or repeats.
Result<std::vector<AddressTx>> TxIndex::GetAddressTxs(const types::Address& addr, uint64_t before,
                                                      size_t limit) const {
  std::array<uint8_t, kAddressTxPrefixLen> prefix{'i', 'x', ':'};
  std::memcpy(prefix.data() + 3, addr.bytes.data(), 20);
  std::vector<AddressTx> out;
  // Carries the details out of the callback, because ErrStopScan only says that the scan was
  // ended.
  Error malformed;
  auto err = store_.Scan(prefix, [&](ByteView key, ByteView value) -> Error {
    if (key.size() != 35 || value.size() != 32) {
      malformed = Errorf("address index: entry of {} and {} bytes, want 35 and 32", key.size(),
                         value.size());
      return ErrStopScan;
    }
    AddressTx entry;
    entry.Height = ~ReadUint64(key.data() + 23);
    uint32_t inverted = 0;
    for (size_t i = 31; i < 35; ++i) inverted = (inverted << 8) | key[i];
    entry.Position = ~inverted;
    // The scan begins at the address's newest entry, so those at or above before are stepped over
    // one by one.
    if (entry.Height >= before) return {};
    // A page ends between two blocks, never inside one.
    if (out.size() >= limit && out.back().Height != entry.Height) return ErrStopScan;
    std::copy(value.begin(), value.end(), entry.TxHash.bytes.begin());
    out.push_back(entry);
    return {};
  });
  // Must be tested before err: a malformed entry also ends the scan with ErrStopScan, which the
  // next line takes for a normal end.
  if (malformed) return Fail(malformed);
  if (err && !Is(err, ErrStopScan)) return Fail(err);
  return out;
}

}  // namespace orvane::storage
