#include "core/storage/chain_db.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/common/hex.hpp"
#include "core/storage/log_index.hpp"
#include "testutil/testutil.hpp"

namespace orvane::storage {
namespace {

using types::Block;
using types::BlockHeader;
using types::Hash;
using types::Transaction;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Block SampleBlock(uint64_t height, int txs = 2) {
  BlockHeader h;
  h.Version = 1;
  h.Height = height;
  h.Timestamp = 1700000000 + static_cast<int64_t>(height);
  h.PrevBlockHash.bytes.fill(0xab);
  h.StateRoot.bytes.fill(0x5e);
  h.ValidatorAddr.bytes.fill(0x11);
  std::vector<std::shared_ptr<Transaction>> list;
  for (int i = 0; i < txs; ++i) {
    auto tx = std::make_shared<Transaction>();
    tx->From.bytes.fill(0x11);
    tx->To.bytes.fill(0x22);
    tx->Value = BigInt(1000 + i);
    tx->Nonce = static_cast<uint64_t>(i);
    tx->GasLimit = 21000;
    tx->GasPrice = 1;
    list.push_back(std::move(tx));
  }
  return types::NewBlock(h, std::move(list));
}

class ChainDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewKVStore((dir_.path() / "chaindb").string());
    ASSERT_OK(store);
    store_ = std::move(*store);
    cdb_ = std::make_unique<ChainDB>(*store_);
  }

  testutil::TempDir dir_;
  std::unique_ptr<KVStore> store_;
  std::unique_ptr<ChainDB> cdb_;
};

TEST(ChainDBKeyTest, Layout) {
  auto h1 = HeightKey(1);
  EXPECT_EQ(Bytes(h1.begin(), h1.end()), (Bytes{0x62, 0x3a, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto big = HeightKey(0x0102030405060708);
  EXPECT_EQ(Bytes(big.begin(), big.end()), (Bytes{'b', ':', 1, 2, 3, 4, 5, 6, 7, 8}));

  Hash hash;
  for (size_t i = 0; i < 32; ++i) hash.bytes[i] = static_cast<uint8_t>(i);
  const auto byHash = BlockHashKey(hash);
  EXPECT_EQ(HexEncode(byHash), "62683a" + HexEncode(hash.bytes));
  const auto pointer = TxPointerKey(hash);
  EXPECT_EQ(HexEncode(pointer), "743a" + HexEncode(hash.bytes));
}

TEST_F(ChainDBTest, PutBlockStoresBothKeysAndLatestHeight) {
  Block block = SampleBlock(4);
  ASSERT_OK(cdb_->PutBlock(block));
  auto encoded = types::Encode(block);
  ASSERT_OK(encoded);
  Hash hash = types::BlockHash(block);

  // One copy of the block, under its height; its hash points there.
  EXPECT_EQ(*store_->Get(HeightKey(4)), *encoded);
  EXPECT_EQ(*store_->Get(BlockHashKey(hash)), (Bytes{0, 0, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(*store_->Get(B("latest_height")), (Bytes{0, 0, 0, 0, 0, 0, 0, 4}));

  for (auto got : {cdb_->GetBlockByHeight(4), cdb_->GetBlockByHash(hash)}) {
    ASSERT_OK(got);
    EXPECT_EQ(*types::Encode(*got), *encoded);
    EXPECT_EQ(types::BlockHash(*got), hash);
    ASSERT_EQ(got->Transactions.size(), 2u);
    EXPECT_EQ(*got->Transactions[1], *block.Transactions[1]);
  }
  auto latest = cdb_->GetLatestHeight();
  ASSERT_OK(latest);
  EXPECT_EQ(*latest, 4u);
}

// A block a branch change took off the chain keeps a copy of its own under its hash; a hash
// pointing at a height that now holds another block finds nothing.
TEST_F(ChainDBTest, BlocksOffTheChainStayReadableByHash) {
  const Block first = SampleBlock(4, 1);
  Block second = SampleBlock(4, 2);
  second.Header->Timestamp += 1;
  ASSERT_OK(cdb_->PutBlock(first));
  ASSERT_OK(cdb_->PutBlock(second));
  const Hash firstHash = types::BlockHash(first);
  auto stale = cdb_->GetBlockByHash(firstHash);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrKeyNotFound)) << stale.error().message();

  Batch batch = store_->NewBatch();
  ChainDB::AddAbandonedBlock(batch, firstHash, *types::Encode(first));
  ASSERT_OK(batch.Commit());
  auto kept = cdb_->GetBlockByHash(firstHash);
  ASSERT_OK(kept);
  EXPECT_EQ(*types::Encode(*kept), *types::Encode(first));
  EXPECT_EQ(types::BlockHash(*cdb_->GetBlockByHash(types::BlockHash(second))), types::BlockHash(second));

  // Only a block on the chain has a height by its hash.
  EXPECT_EQ(cdb_->GetHeightOf(types::BlockHash(second)), 4u);
  Hash never;
  never.bytes.fill(0x77);
  for (const Hash& h : {firstHash, never}) {
    auto height = cdb_->GetHeightOf(h);
    ASSERT_FALSE(height);
    EXPECT_TRUE(Is(height.error(), ErrKeyNotFound)) << height.error().message();
  }
}

TEST_F(ChainDBTest, LatestHeightFollowsTheLastBlockStored) {
  ASSERT_OK(cdb_->PutBlock(SampleBlock(5)));
  ASSERT_OK(cdb_->PutBlock(SampleBlock(3)));
  EXPECT_EQ(*cdb_->GetLatestHeight(), 3u);
  EXPECT_OK(cdb_->GetBlockByHeight(5));  // the earlier block stays
}

TEST_F(ChainDBTest, MissingBlocksWrapKeyNotFound) {
  auto by_height = cdb_->GetBlockByHeight(7);
  ASSERT_FALSE(by_height);
  EXPECT_EQ(by_height.error().message(), "block at height 7: key not found");
  EXPECT_TRUE(Is(by_height.error(), ErrKeyNotFound));

  Hash hash;
  hash.bytes.fill(0xcd);
  auto by_hash = cdb_->GetBlockByHash(hash);
  ASSERT_FALSE(by_hash);
  EXPECT_EQ(by_hash.error().message(), "block with hash " + hash.Hex() + ": key not found");
  EXPECT_TRUE(Is(by_hash.error(), ErrKeyNotFound));

  auto latest = cdb_->GetLatestHeight();
  ASSERT_FALSE(latest);
  EXPECT_TRUE(Is(latest.error(), ErrKeyNotFound));
  EXPECT_EQ(latest.error().message(), "key not found");
}

TEST_F(ChainDBTest, BadStoredValuesAreErrors) {
  // Garbage, an empty value and a truncated block under the height key.
  auto good = types::Encode(SampleBlock(1));
  ASSERT_OK(good);
  for (Bytes bad : {Bytes{0xff, 0xff, 0xff}, Bytes{}, Bytes(good->begin(), good->begin() + 20)}) {
    ASSERT_OK(store_->Set(HeightKey(1), bad));
    EXPECT_FALSE(cdb_->GetBlockByHeight(1)) << bad.size();
  }
  ASSERT_OK(store_->Set(B("latest_height"), Bytes{0, 0, 1}));
  auto latest = cdb_->GetLatestHeight();
  ASSERT_FALSE(latest);
  EXPECT_FALSE(latest.error().message().empty());

  // Longer values are read by their first eight bytes.
  ASSERT_OK(store_->Set(B("latest_height"), Bytes{0, 0, 0, 0, 0, 0, 1, 2, 9, 9}));
  EXPECT_EQ(*cdb_->GetLatestHeight(), 258u);
}

TEST_F(ChainDBTest, BlockWithoutHeaderIsRefused) {
  Block headless;
  EXPECT_TRUE(Is(cdb_->PutBlock(headless), ErrMissingHeader));
  EXPECT_FALSE(store_->Has(B("latest_height")));

  // A stored value that decodes to a block without header is not handed out.
  auto encoded = types::Encode(headless);
  ASSERT_OK(encoded);
  ASSERT_OK(store_->Set(HeightKey(2), *encoded));
  auto got = cdb_->GetBlockByHeight(2);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrMissingHeader));
  EXPECT_EQ(got.error().message(), "block at height 2: block has no header");
}

TEST_F(ChainDBTest, TxIndexFindsTransactionsInTheirBlocks) {
  TxIndex index(*store_);
  Block block = SampleBlock(9, 3);
  const Hash blockHash = types::BlockHash(block);
  const Transaction& tx = *block.Transactions[1];
  Hash hash = types::TxHash(tx);

  auto missing_tx = index.GetTx(hash);
  ASSERT_FALSE(missing_tx);
  EXPECT_EQ(missing_tx.error().message(), "tx " + hash.Hex() + ": key not found");
  auto missing_rc = index.GetReceipt(hash);
  ASSERT_FALSE(missing_rc);
  EXPECT_EQ(missing_rc.error().message(), "receipt " + hash.Hex() + ": key not found");

  ASSERT_OK(cdb_->PutBlock(block));
  std::vector<types::Receipt> receipts(3);
  for (size_t i = 0; i < 3; ++i) {
    receipts[i].TxHash = types::TxHash(*block.Transactions[i]);
    receipts[i].BlockHash = blockHash;
    receipts[i].Height = 9;
    receipts[i].GasUsed = 21000 + i;
    receipts[i].Success = i != 2;
  }
  receipts[2].Error = "out of gas";
  Batch batch = store_->NewBatch();
  ChainDB::AddTxIndex(batch, 9, block.Transactions, receipts);
  ASSERT_OK(batch.Commit());

  // The entry is a pointer with the receipt, not a copy of the transaction.
  EXPECT_LT(store_->Get(TxPointerKey(hash))->size(), 50u);
  auto got_tx = index.GetTx(hash);
  ASSERT_OK(got_tx);
  EXPECT_EQ(*got_tx, tx);
  auto found = index.Find(hash);
  ASSERT_OK(found);
  EXPECT_EQ(found->Height, 9u);
  EXPECT_EQ(found->Position, 1u);
  EXPECT_EQ(found->BlockHash, blockHash);
  EXPECT_EQ(found->Timestamp, block.Header->Timestamp);
  for (size_t i = 0; i < 3; ++i) {
    auto got_rc = index.GetReceipt(receipts[i].TxHash);
    ASSERT_OK(got_rc);
    EXPECT_EQ(*got_rc, receipts[i]) << i;
  }

  // Entries that are not what they should be are errors, never another transaction.
  const Bytes good = *store_->Get(TxPointerKey(hash));
  Bytes wrongPosition = good;
  wrongPosition[11] = 2;
  Bytes wrongBlock = good;
  wrongBlock[20] ^= 1;
  for (const Bytes& bad : {Bytes{0x01}, Bytes(good.begin(), good.begin() + 43), wrongPosition, wrongBlock}) {
    ASSERT_OK(store_->Set(TxPointerKey(hash), bad));
    EXPECT_FALSE(index.GetTx(hash)) << HexEncode(bad);
  }
  // A pointer without a receipt: the transaction, but no receipt.
  ASSERT_OK(store_->Set(TxPointerKey(hash), ByteView(good).first(44)));
  EXPECT_OK(index.GetTx(hash));
  auto none = index.GetReceipt(hash);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrKeyNotFound));
}

TEST(AddressTxKeyTest, InvertsHeightAndPositionSoTheNewestSortFirst) {
  types::Address a;
  a.bytes.fill(0x11);
  auto key = AddressTxKey(a, 1, 2);
  EXPECT_EQ(HexEncode(key), "69783a" + std::string(40, '1') + "fffffffffffffffe" + "fffffffd");
  EXPECT_LT(AddressTxKey(a, 2, 0), AddressTxKey(a, 1, 5));
  EXPECT_LT(AddressTxKey(a, 1, 5), AddressTxKey(a, 1, 4));
}

// The index entries of a block go in and out with the block's own batch.
TEST_F(ChainDBTest, AddressIndexEntriesComeAndGoWithTheirBlocks) {
  TxIndex index(*store_);
  types::Address sender, recipient, created;
  sender.bytes.fill(0x11);
  recipient.bytes.fill(0x22);
  created.bytes.fill(0xcc);
  std::vector<Block> blocks;
  for (uint64_t h = 1; h <= 3; ++h) {
    Block b = SampleBlock(h, static_cast<int>(h));  // 1, 2 and 3 transfers
    std::vector<types::Receipt> receipts;
    for (const auto& tx : b.Transactions) {
      receipts.emplace_back();
      receipts.back().TxHash = types::TxHash(*tx);
    }
    if (h == 2) {
      // The second block's first transaction creates a contract.
      b.Transactions[0]->To = types::Address();
      receipts[0].TxHash = types::TxHash(*b.Transactions[0]);
      receipts[0].ContractAddress = created;
    }
    Batch batch = store_->NewBatch();
    ChainDB::AddTxIndex(batch, h, b.Transactions, receipts);
    ASSERT_OK(batch.Commit());
    blocks.push_back(b);
  }
  auto heights = [&](const types::Address& addr, uint64_t before, size_t limit) {
    auto list = index.GetAddressTxs(addr, before, limit);
    EXPECT_OK(list);
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const auto& e : list.value_or(std::vector<AddressTx>{}))
      out.emplace_back(e.Height, e.Position);
    return out;
  };
  using Positions = std::vector<std::pair<uint64_t, uint32_t>>;
  // Newest first: the latest block, and in a block the latest position.
  EXPECT_EQ(heights(sender, UINT64_MAX, 100),
            (Positions{{3, 2}, {3, 1}, {3, 0}, {2, 1}, {2, 0}, {1, 0}}));
  EXPECT_EQ(heights(recipient, UINT64_MAX, 100),
            (Positions{{3, 2}, {3, 1}, {3, 0}, {2, 1}, {1, 0}}));
  EXPECT_EQ(heights(created, UINT64_MAX, 100), (Positions{{2, 0}}));
  // A page ends with a whole block; the next one starts below it.
  EXPECT_EQ(heights(sender, UINT64_MAX, 2), (Positions{{3, 2}, {3, 1}, {3, 0}}));
  EXPECT_EQ(heights(sender, 3, 2), (Positions{{2, 1}, {2, 0}}));
  EXPECT_EQ(heights(sender, 2, 2), (Positions{{1, 0}}));
  EXPECT_EQ(heights(sender, 1, 2), Positions{});
  auto hashes = index.GetAddressTxs(created, UINT64_MAX, 10);
  ASSERT_OK(hashes);
  EXPECT_EQ(hashes->front().TxHash, types::TxHash(*blocks[1].Transactions[0]));

  // Taking the second block out (its receipts say which contract it made) leaves the others.
  types::Receipt creation;
  creation.TxHash = types::TxHash(*blocks[1].Transactions[0]);
  creation.ContractAddress = created;
  ASSERT_OK(index.GetReceipt(creation.TxHash));
  Batch batch = store_->NewBatch();
  cdb_->RemoveTxIndex(batch, blocks[1]);
  ASSERT_OK(batch.Commit());
  EXPECT_EQ(heights(sender, UINT64_MAX, 100), (Positions{{3, 2}, {3, 1}, {3, 0}, {1, 0}}));
  EXPECT_EQ(heights(created, UINT64_MAX, 100), Positions{});
  EXPECT_FALSE(index.GetReceipt(creation.TxHash));

  // A malformed entry is reported, not skipped.
  ASSERT_OK(store_->Set(AddressTxKey(sender, 9, 0), Bytes{1, 2}));
  auto bad = index.GetAddressTxs(sender, UINT64_MAX, 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address index: entry of 35 and 2 bytes, want 35 and 32");
}

// Logs come with their block's receipts, leave with the block, and a folder written before
// the log index gets it built from its stored blocks and receipts.
TEST_F(ChainDBTest, LogIndexFollowsTheBlocksAndIsBuiltForOldFolders) {
  types::Address emitter;
  emitter.bytes.fill(0xee);
  std::vector<Block> blocks;
  for (uint64_t h = 0; h <= 2; ++h) {
    Block b = SampleBlock(h, 2);
    std::vector<types::Receipt> receipts;
    for (const auto& tx : b.Transactions) {
      tx->Nonce += 10 * h;  // transactions of their own in each block
      types::Receipt r;
      r.TxHash = types::TxHash(*tx);
      r.Success = true;
      r.Logs.push_back(types::Log{emitter, {Hash{}}, {static_cast<uint8_t>(h)}});
      receipts.push_back(std::move(r));
    }
    ASSERT_OK(cdb_->PutBlock(b));
    Batch batch = store_->NewBatch();
    ChainDB::AddTxIndex(batch, h, b.Transactions, receipts);
    ASSERT_OK(batch.Commit());
    blocks.push_back(b);
  }
  LogIndex logs(*store_);
  auto count = [&] {
    auto found = logs.Query({0, 10, {emitter}, {}}, 100);
    EXPECT_OK(found);
    return found ? found->size() : 0;
  };
  EXPECT_EQ(count(), 6u);
  Batch remove = store_->NewBatch();
  cdb_->RemoveTxIndex(remove, blocks[2]);
  ASSERT_OK(remove.Commit());
  EXPECT_EQ(count(), 4u);

  // An old folder: blocks 0 and 1 with their receipts, no log entries and no marker.
  for (uint64_t h = 0; h <= 1; ++h) {
    Batch clear = store_->NewBatch();
    logs.RemoveLogs(clear, h);
    ASSERT_OK(clear.Commit());
  }
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(logs.HasIndex());
  ASSERT_OK(cdb_->BuildLogIndex(1));
  EXPECT_TRUE(logs.HasIndex());
  auto found = logs.Query({1, 1, {}, {}}, 100);
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[1].LogIndex, 1u);
  EXPECT_EQ((*found)[1].TxIndex, 1u);
  EXPECT_EQ((*found)[1].TxHash, types::TxHash(*blocks[1].Transactions[1]));
  EXPECT_EQ((*found)[1].Log.Data, Bytes{1});
}

}  // namespace
}  // namespace orvane::storage
