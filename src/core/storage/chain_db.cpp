#include "core/storage/chain_db.hpp"

#include <algorithm>
#include <cstring>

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

void ChainDB::RemoveTxIndex(Batch& batch, const std::vector<std::shared_ptr<types::Transaction>>& txs) {
  for (const auto& tx : txs) {
    const types::Hash hash = types::TxHash(*tx);
    batch.Delete(TxKey(hash));
    batch.Delete(ReceiptKey(hash));
  }
}

Error ChainDB::AddTxIndex(Batch& batch, const std::vector<std::shared_ptr<types::Transaction>>& txs,
                          const std::vector<types::Receipt>& receipts) {
  for (size_t i = 0; i < txs.size() && i < receipts.size(); ++i) {
    auto tx = types::Encode(*txs[i]);
    if (!tx) return Wrap(tx.error(), "encode tx");
    auto receipt = types::Encode(receipts[i]);
    if (!receipt) return Wrap(receipt.error(), "encode receipt");
    batch.Set(TxKey(receipts[i].TxHash), *tx);
    batch.Set(ReceiptKey(receipts[i].TxHash), *receipt);
  }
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
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) h = (h << 8) | (*value)[i];
  return h;
}

Result<types::Hash> ChainDB::GetGenesisHash() const {
  auto value = store_.Get(View(kGenesisKey));
  if (!value) return Fail(value.error());
  if (value->size() != 32) return Fail(Errorf("genesis hash: value of {} bytes, want 32", value->size()));
  types::Hash h;
  std::copy(value->begin(), value->end(), h.bytes.begin());
  return h;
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

}  // namespace orvane::storage
