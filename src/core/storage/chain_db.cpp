#include "core/storage/chain_db.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "core/common/hex.hpp"
#include "core/storage/log_index.hpp"

namespace orvane::storage {
namespace {

template <size_t N, size_t P>
std::array<uint8_t, N> PrefixedKey(const char (&prefix)[P], const uint8_t* body) {
  static_assert(N == P - 1 + 32);
  std::array<uint8_t, N> key;
  std::memcpy(key.data(), prefix, P - 1);
  std::memcpy(key.data() + P - 1, body, 32);
  return key;
}

void PutUint64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

uint64_t ReadUint64(const uint8_t* in) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

constexpr char kAddressTxPrefix[] = "ix:";
constexpr size_t kAddressTxPrefixLen = sizeof kAddressTxPrefix - 1 + 20;
// Blocks whose entries go into one batch when the index is built over an existing chain.
constexpr uint64_t kIndexBuildBlocks = 1000;

// Ends a scan early; never leaves the scan that raised it.
const Error ErrStopScan = Error::New("stop scan");

// The addresses a transaction touches: its sender, its recipient and the contract it made.
std::set<types::Address> TouchedAddresses(const types::Transaction& tx,
                                          const types::Receipt* receipt) {
  std::set<types::Address> out{tx.From};
  if (!tx.To.IsZero()) out.insert(tx.To);
  if (tx.IsContractCreation() && receipt != nullptr && !receipt->ContractAddress.IsZero()) {
    out.insert(receipt->ContractAddress);
  }
  return out;
}

// Decoding keeps its own error text; a headerless result is refused so that no caller
// ever dereferences a missing header.
template <class Ctx>
Result<types::Block> DecodeStoredBlock(const Bytes& value, const Ctx& context) {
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
std::array<uint8_t, 35> TxKey(const types::Hash& hash) {
  return PrefixedKey<35>("tx:", hash.data());
}
std::array<uint8_t, 35> ReceiptKey(const types::Hash& hash) {
  return PrefixedKey<35>("rc:", hash.data());
}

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

void ChainDB::AddBlock(Batch& batch, uint64_t height, const types::Hash& hash, ByteView encoded) {
  std::array<uint8_t, 8> latest;
  PutUint64(latest.data(), height);
  batch.Set(HeightKey(height), encoded);
  batch.Set(BlockHashKey(hash), encoded);
  batch.Set(View(kLatestHeightKey), latest);
}

void ChainDB::AddGenesis(Batch& batch, const types::Hash& hash) {
  batch.Set(View(kGenesisKey), hash.bytes);
}

void ChainDB::AddRules(Batch& batch, types::Rules rules) {
  const uint8_t value[] = {static_cast<uint8_t>(rules)};
  batch.Set(View(kRulesKey), value);
}

void ChainDB::AddAddressIndexMarker(Batch& batch) {
  static constexpr uint8_t kVersion[] = {1};
  batch.Set(View(kAddressIndexKey), kVersion);
}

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
    for (const auto& addr : TouchedAddresses(tx, receipt ? &*receipt : nullptr)) {
      batch.Delete(AddressTxKey(addr, height, static_cast<uint32_t>(i)));
    }
    batch.Delete(TxKey(hash));
    batch.Delete(ReceiptKey(hash));
  }
  LogIndex(store_).RemoveLogs(batch, height);
}

Error ChainDB::AddTxIndex(Batch& batch, uint64_t height,
                          const std::vector<std::shared_ptr<types::Transaction>>& txs,
                          const std::vector<types::Receipt>& receipts) {
  for (size_t i = 0; i < txs.size() && i < receipts.size(); ++i) {
    auto tx = types::Encode(*txs[i]);
    if (!tx) return Wrap(tx.error(), "encode tx");
    auto receipt = types::Encode(receipts[i]);
    if (!receipt) return Wrap(receipt.error(), "encode receipt");
    batch.Set(TxKey(receipts[i].TxHash), *tx);
    batch.Set(ReceiptKey(receipts[i].TxHash), *receipt);
    for (const auto& addr : TouchedAddresses(*txs[i], &receipts[i])) {
      batch.Set(AddressTxKey(addr, height, static_cast<uint32_t>(i)), receipts[i].TxHash.bytes);
    }
  }
  LogIndex::AddLogs(batch, height, receipts);
  return {};
}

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
      if (!receipt && !Is(receipt.error(), ErrKeyNotFound)) {
        return Wrapf(receipt.error(), "build log index: block {}", height);
      }
      // A receipt the folder lacks has no logs to give; the node starts all the same.
      receipts.push_back(receipt ? std::move(*receipt) : types::Receipt{});
    }
    LogIndex::AddLogs(batch, height, receipts);
    if ((height + 1) % kIndexBuildBlocks == 0) {
      if (auto err = batch.Commit()) return Wrap(err, "build log index");
      batch = store_.NewBatch();
    }
  }
  LogIndex::AddMarker(batch);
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
  return DecodeStoredBlock(*value, [&] { return fmt::format("block with hash {}", hash.Hex()); });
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
  if (value->size() != 32) return Fail(Errorf("genesis hash: value of {} bytes, want 32", value->size()));
  types::Hash h;
  std::copy(value->begin(), value->end(), h.bytes.begin());
  return h;
}

Result<types::Rules> ChainDB::GetRules() const {
  auto value = store_.Get(View(kRulesKey));
  if (!value) {
    if (Is(value.error(), ErrKeyNotFound)) return types::Rules::k0;
    return Fail(Wrap(value.error(), "rules"));
  }
  if (value->size() != 1 || (*value)[0] > static_cast<uint8_t>(types::Rules::k1)) {
    return Fail(Errorf("rules: value {} is not a known rules number", HexEncode(*value)));
  }
  return static_cast<types::Rules>((*value)[0]);
}

Result<types::Transaction> TxIndex::GetTx(const types::Hash& hash) const {
  auto value = store_.Get(TxKey(hash));
  if (!value) return Fail(Wrapf(value.error(), "tx {}", hash.Hex()));
  return types::DecodeTx(*value);
}

Result<types::Receipt> TxIndex::GetReceipt(const types::Hash& hash) const {
  auto value = store_.Get(ReceiptKey(hash));
  if (!value) return Fail(Wrapf(value.error(), "receipt {}", hash.Hex()));
  return types::DecodeReceipt(*value);
}

Result<std::vector<AddressTx>> TxIndex::GetAddressTxs(const types::Address& addr, uint64_t before,
                                                      size_t limit) const {
  std::array<uint8_t, kAddressTxPrefixLen> prefix{'i', 'x', ':'};
  std::memcpy(prefix.data() + 3, addr.bytes.data(), 20);
  std::vector<AddressTx> out;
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
    if (entry.Height >= before) return {};
    // A page ends between two blocks, never inside one.
    if (out.size() >= limit && out.back().Height != entry.Height) return ErrStopScan;
    std::copy(value.begin(), value.end(), entry.TxHash.bytes.begin());
    out.push_back(entry);
    return {};
  });
  if (malformed) return Fail(malformed);
  if (err && !Is(err, ErrStopScan)) return Fail(err);
  return out;
}

}  // namespace orvane::storage
