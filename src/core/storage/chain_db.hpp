// ChainDB stores blocks in the KVStore under their height, with each block's hash pointing at
// its height, and records the height stored last and the chain's genesis; TxIndex reads
// transactions and receipts by hash, and each address's transactions, newest first. Both only
// hold a reference to the store, which must outlive them, and are safe for concurrent use.
// Writes go into a caller's batch, so that a block, its index entries and the state it leaves
// are committed together.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/error.hpp"
#include "core/storage/kv_store.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"
#include "core/types/rules.hpp"

namespace orvane::storage {

// Key layout. Heights are 8 bytes big-endian; hashes are their 32 raw bytes.
// "b:" + height: the block's encoding, the one copy of a block of the chain.
std::array<uint8_t, 10> HeightKey(uint64_t height);
// "bh:" + hash: the block's height (8 bytes) while the block is on the chain; the block's
// whole encoding once a branch change took it off, so that it stays readable by hash.
std::array<uint8_t, 35> BlockHashKey(const types::Hash& hash);
// "t:" + transaction hash: where the transaction is, and its receipt — the height (8 bytes),
// the position in the block (4 bytes big-endian), the block's hash (32 bytes), then the
// receipt in its stored form (stored_records.hpp), absent when the block was stored without
// receipts.
std::array<uint8_t, 34> TxPointerKey(const types::Hash& hash);
// "ix:" + address + the height and the position in its block, each with every bit inverted so
// that an ascending scan meets an address's newest transaction first; the value is the
// transaction's hash.
std::array<uint8_t, 35> AddressTxKey(const types::Address& addr, uint64_t height,
                                     uint32_t position);
inline constexpr std::string_view kLatestHeightKey = "latest_height";
// Present once the address index covers every block of the chain; a folder written before the
// index existed lacks it until the index is built over its blocks.
inline constexpr std::string_view kAddressIndexKey = "address_index";
// The genesis block's hash, written with it: a folder without it holds no resumable chain.
inline constexpr std::string_view kGenesisKey = "genesis";
// The chain's execution rules, one byte, written with the genesis marker. A folder written
// before chains had rules lacks it and holds rules 0.
inline constexpr std::string_view kRulesKey = "rules";

// A block without a header can be neither stored nor served.
inline const Error ErrMissingHeader = Error::New("block has no header");

class ChainDB {
 public:
  explicit ChainDB(KVStore& store) : store_(store) {}
  ChainDB(const ChainDB&) = delete;
  ChainDB& operator=(const ChainDB&) = delete;

  // Writes the block under its height and its hash and sets the latest height to its
  // height, all in one batch: either every key is written or none.
  Error PutBlock(const types::Block& block);
  // The same, with the block's encoding and header hash already at hand.
  Error PutEncodedBlock(uint64_t height, const types::Hash& hash, ByteView encoded);
  // Adds the three keys of PutEncodedBlock to batch.
  static void AddBlock(Batch& batch, uint64_t height, const types::Hash& hash, ByteView encoded);
  // Keeps a block a branch change took off the chain readable by its hash.
  static void AddAbandonedBlock(Batch& batch, const types::Hash& hash, ByteView encoded);
  // Adds the genesis marker to batch.
  static void AddGenesis(Batch& batch, const types::Hash& hash);
  // Adds the record of the chain's rules to batch.
  static void AddRules(Batch& batch, types::Rules rules);
  // Adds the marker saying the address index covers every block in the store.
  static void AddAddressIndexMarker(Batch& batch);
  // Adds every transaction of the block at height under its hash with its position and its
  // receipt (receipts[i] is the receipt of txs[i], and names the transaction's and the block's
  // hashes), an address index entry for its sender, its recipient and the contract it created,
  // and its logs to the log index.
  static void AddTxIndex(Batch& batch, uint64_t height,
                         const std::vector<std::shared_ptr<types::Transaction>>& txs,
                         const std::vector<types::Receipt>& receipts);
  // Adds one transaction's pointer, with its receipt when there is one.
  static void AddTxPointer(Batch& batch, const types::Hash& txHash, uint64_t height,
                           uint32_t position, const types::Hash& blockHash,
                           const types::Receipt* receipt);
  // Takes the block's transactions, their receipts, their address index entries and their
  // logs out of the index (the stored receipts name the contracts the block created).
  void RemoveTxIndex(Batch& batch, const types::Block& block) const;
  // Whether the address index covers the chain, and building it over the blocks up to head
  // (in batches of a thousand blocks, the marker last, so a crash only means building again).
  bool HasAddressIndex() const;
  Error BuildAddressIndex(uint64_t head);
  // The same for the log index (see LogIndex), from the stored receipts.
  Error BuildLogIndex(uint64_t head);

  // "block at height %d: %w" when the store fails (ErrKeyNotFound when missing); the
  // decoder's error unchanged when the value does not decode. A stored value that decodes
  // to a block without header is reported as ErrMissingHeader, wrapped the same way.
  Result<types::Block> GetBlockByHeight(uint64_t height) const;
  // As above with "block with hash %s: %w"; ErrKeyNotFound as well when the height the hash
  // points at holds another block.
  Result<types::Block> GetBlockByHash(const types::Hash& hash) const;
  // The height of the block with this hash while it is on the chain, without reading the
  // block: "block with hash %s: %w", ErrKeyNotFound for a block never stored or off the chain.
  Result<uint64_t> GetHeightOf(const types::Hash& hash) const;
  // ErrKeyNotFound before any block was stored.
  Result<uint64_t> GetLatestHeight() const;
  // ErrKeyNotFound in a folder that holds no resumable chain.
  Result<types::Hash> GetGenesisHash() const;
  // The rules of the chain in the folder: rules 0 when none are recorded; "rules: value %s
  // is not a known rules number" for anything else.
  Result<types::Rules> GetRules() const;

  Batch NewBatch() { return store_.NewBatch(); }
  KVStore& Store() const { return store_; }

 private:
  KVStore& store_;
};

// One transaction of an address, as the address index finds it.
struct AddressTx {
  uint64_t Height = 0;
  uint32_t Position = 0;  // in its block
  types::Hash TxHash;
};

// A transaction of the chain as the index finds it.
struct IndexedTx {
  std::shared_ptr<const types::Transaction> Tx;
  std::optional<types::Receipt> Receipt;  // absent when its block was stored without
  uint64_t Height = 0;
  uint32_t Position = 0;
  types::Hash BlockHash;
  int64_t Timestamp = 0;  // its block's
};

class TxIndex {
 public:
  explicit TxIndex(KVStore& store) : store_(store) {}
  TxIndex(const TxIndex&) = delete;
  TxIndex& operator=(const TxIndex&) = delete;

  // The transaction, its receipt and its block. "tx %s: %w" when the store fails
  // (ErrKeyNotFound for a transaction not on the chain), "tx %s: %s" when the entry or the
  // block it points at is not what it should be.
  Result<IndexedTx> Find(const types::Hash& hash) const;
  // The same errors as Find.
  Result<types::Transaction> GetTx(const types::Hash& hash) const;
  // "receipt %s: %w" when the store fails or the transaction has no receipt (ErrKeyNotFound);
  // "receipt %s: %w" around the decoder's error.
  Result<types::Receipt> GetReceipt(const types::Hash& hash) const;
  // The address's transactions in blocks below before, newest first: at least limit of them
  // when there are, and then the rest of the last block's, so that a next page asked with
  // before set to the last height misses nothing. The store's error, or "address index: %s"
  // for a malformed entry.
  Result<std::vector<AddressTx>> GetAddressTxs(const types::Address& addr, uint64_t before,
                                               size_t limit) const;

 private:
  // The blocks read last, decoded: an explorer's page looks up many transactions of a block,
  // and a block of a network may hold tens of thousands.
  static constexpr size_t kRememberedBlocks = 2;
  Result<std::shared_ptr<const types::Block>> block(uint64_t height, const types::Hash& hash) const;

  KVStore& store_;
  mutable std::mutex mu_;  // guards remembered_
  mutable std::list<std::pair<types::Hash, std::shared_ptr<const types::Block>>> remembered_;
};

}  // namespace orvane::storage
