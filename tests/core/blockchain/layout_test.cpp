// Data folders of the first storage layout, written by the node before the layout was
// recorded (tests/testdata/folders), are moved to the current one when their chain is opened,
// and read back exactly as they were written.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/chain_fixture.hpp"
#include "core/blockchain/executor.hpp"
#include "core/blockchain/node_fixture.hpp"
#include "core/common/hex.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "core/storage/layout.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/stored_records.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

namespace fs = std::filesystem;
using storage::ByteView;
using storage::Bytes;

ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What each committed folder holds: a chain that changed branch once, so that one block is
// off the chain and readable by hash only.
struct Folder {
  const char* name;
  types::Rules rules;
  uint64_t head;
  const char* headHash;
  const char* abandoned;
  size_t transactions;
};
const Folder kRules0{"layout1-rules0", types::Rules::k0, 6,
                     "0xb798fcb30b03e50a8ce26b73d31116dbc39b5ee37fd7b28c19fca1a04af8b539",
                     "0x32a75e8b41fc89263ee50a8f503785bf59b5ec1de13064482530ef97c7283a14", 6};
const Folder kRules1{"layout1-rules1", types::Rules::k1, 5,
                     "0x80bda62cfbdaf2edef875642efb2501548bddc0cbc6822d06228b1194a4f8957",
                     "0x804c49276ab2ebadb32b27531919fe613b5ced0876cfa4523e667b9348b2c931", 4};

Genesis GenesisOf(const Folder& f) {
  Genesis gen = fixture::TestGenesis();
  gen.Config.Rules = f.rules;
  return gen;
}

// A copy of the committed folder, which the store changes as it opens it.
void CopyFolder(const Folder& f, const fs::path& to) {
  fs::copy(testutil::TestDataDir() / "folders" / f.name, to, fs::copy_options::recursive);
}

// Every key and value in the store, as hex.
std::map<std::string, std::string> Contents(const storage::KVStore& store) {
  std::map<std::string, std::string> out;
  const uint8_t first[] = {0x00}, last[] = {0xff};  // every key here starts with a letter
  EXPECT_OK(store.ScanRange(first, last, [&](ByteView key, ByteView value) -> Error {
    out[HexEncode(key)] = HexEncode(value);
    return {};
  }));
  return out;
}

size_t CountUnder(const storage::KVStore& store, std::string_view prefix) {
  size_t n = 0;
  EXPECT_OK(store.Scan(View(prefix), [&](ByteView, ByteView) -> Error {
    ++n;
    return {};
  }));
  return n;
}

class LayoutTest : public ::testing::TestWithParam<Folder> {};

TEST_P(LayoutTest, FolderOfTheFirstLayoutIsMovedAndReadAsWritten) {
  const Folder& f = GetParam();
  testutil::TempDir dir;
  CopyFolder(f, dir.path() / "node");
  fixture::StoredChain stored;
  stored.Open(dir.path() / "node", GenesisOf(f));  // the state root is checked on the way
  Blockchain& chain = *stored.chain;
  ASSERT_TRUE(chain.upgrade().has_value());
  EXPECT_EQ(chain.upgrade()->From, 1);
  EXPECT_EQ(chain.upgrade()->Blocks, f.head + 1);
  EXPECT_EQ(chain.upgrade()->Transactions, f.transactions);
  EXPECT_GT(chain.upgrade()->Accounts, 1u);
  EXPECT_EQ(chain.Height(), f.head);
  EXPECT_EQ(chain.CurrentHash().Hex(), f.headHash);

  // Nothing of the old layout is left, and the layout is recorded.
  for (std::string_view old : {"a:", "u:", "tx:", "rc:"}) EXPECT_EQ(CountUnder(*stored.store, old), 0u) << old;
  EXPECT_EQ(*stored.store->Get(View(storage::kLayoutKey)), Bytes{2});

  // Every block by its hash, every transaction where it is, with its receipt.
  storage::TxIndex index(*stored.store);
  size_t txs = 0, logs = 0;
  for (uint64_t h = 0; h <= f.head; ++h) {
    auto block = chain.GetBlockByHeight(h);
    ASSERT_OK(block);
    const types::Hash hash = types::BlockHash(*block);
    EXPECT_EQ(stored.store->Get(storage::BlockHashKey(hash))->size(), 8u);  // a pointer, no copy
    auto byHash = chain.GetBlockByHash(hash);
    ASSERT_OK(byHash);
    EXPECT_EQ(types::BlockHash(*byHash), hash);
    for (size_t i = 0; i < block->Transactions.size(); ++i, ++txs) {
      auto found = index.Find(types::TxHash(*block->Transactions[i]));
      ASSERT_OK(found);
      EXPECT_EQ(*found->Tx, *block->Transactions[i]);
      EXPECT_EQ(found->Height, h);
      EXPECT_EQ(found->Position, i);
      ASSERT_TRUE(found->Receipt.has_value());
      EXPECT_TRUE(found->Receipt->Success) << found->Receipt->Error;
      EXPECT_EQ(found->Receipt->BlockHash, hash);
      EXPECT_GE(found->Receipt->GasUsed, 21000u);
      logs += found->Receipt->Logs.size();
    }
    if (h > 0) {
      EXPECT_OK(storage::GetUndo(*stored.store, h));
    }
  }
  EXPECT_EQ(txs, f.transactions);
  EXPECT_EQ(logs, f.rules == types::Rules::k1 ? 3u : 0u);  // one per increment
  types::Hash abandoned = *types::HexToHash(f.abandoned);
  auto off = chain.GetBlockByHash(abandoned);
  ASSERT_OK(off);
  ASSERT_EQ(off->Transactions.size(), 1u);
  EXPECT_FALSE(index.Find(types::TxHash(*off->Transactions[0])));

  // Opened again, there is nothing more to move.
  stored.Open(dir.path() / "node", GenesisOf(f));
  EXPECT_FALSE(stored.chain->upgrade().has_value());
  EXPECT_EQ(stored.chain->CurrentHash().Hex(), f.headHash);
}

// A migration that stopped midway (accounts and a transaction moved, the rest not) goes on at
// the next start, to the very folder an uninterrupted one leaves.
TEST_P(LayoutTest, MigrationStoppedMidwayFinishesTheSame) {
  const Folder& f = GetParam();
  testutil::TempDir dir;
  CopyFolder(f, dir.path() / "whole");
  CopyFolder(f, dir.path() / "halted");
  {
    auto store = storage::NewKVStore((dir.path() / "halted" / "chaindb").string());
    ASSERT_OK(store);
    storage::KVStore& s = **store;
    storage::ChainDB cdb(s);
    storage::Batch batch = s.NewBatch();
    bool first = true;
    ASSERT_OK(s.Scan(View("a:"), [&](ByteView key, ByteView value) -> Error {
      if (!first) return {};
      first = false;
      types::Address addr;
      std::copy(key.begin() + 2, key.end(), addr.bytes.begin());
      batch.Set(storage::AccountKey(addr), *storage::StoredFromEncodedAccount(value));
      batch.Delete(key);
      return {};
    }));
    auto block = cdb.GetBlockByHeight(1);
    ASSERT_OK(block);
    const types::Hash txHash = types::TxHash(*block->Transactions[0]);
    Bytes oldTx = {'t', 'x', ':'}, oldReceipt = {'r', 'c', ':'};
    oldTx.insert(oldTx.end(), txHash.bytes.begin(), txHash.bytes.end());
    oldReceipt.insert(oldReceipt.end(), txHash.bytes.begin(), txHash.bytes.end());
    auto receipt = types::DecodeReceipt(*s.Get(oldReceipt));
    ASSERT_OK(receipt);
    storage::ChainDB::AddTxPointer(batch, txHash, 1, 0, types::BlockHash(*block), &*receipt);
    batch.Delete(oldTx);
    batch.Delete(oldReceipt);
    ASSERT_OK(batch.Commit());
  }
  std::map<std::string, std::string> contents[2];
  int i = 0;
  for (const char* name : {"whole", "halted"}) {
    fixture::StoredChain stored;
    stored.Open(dir.path() / name, GenesisOf(f));
    ASSERT_TRUE(stored.chain->upgrade().has_value());
    contents[i++] = Contents(*stored.store);
  }
  EXPECT_EQ(contents[0], contents[1]);
}

INSTANTIATE_TEST_SUITE_P(Folders, LayoutTest, ::testing::Values(kRules0, kRules1),
                         [](const auto& info) { return info.param.rules == types::Rules::k0 ? "Rules0" : "Rules1"; });

// Undo records come out of the move as a node writing the current layout writes them: a
// node that imports the same blocks afresh holds the same ones.
TEST(LayoutMoveTest, UndoRecordsMatchAFreshImport) {
  testutil::TempDir dir;
  CopyFolder(kRules0, dir.path() / "node");
  fixture::StoredChain moved;
  moved.Open(dir.path() / "node", GenesisOf(kRules0));
  fixture::Node fresh(
      fixture::TestGenesis(),
      [](state::StateDB& sdb, const storage::ChainDB&) { return std::make_unique<Executor>(sdb, 21000); },
      BlockLimits{});
  for (uint64_t h = 1; h <= kRules0.head; ++h) {
    auto block = moved.chain->GetBlockByHeight(h);
    ASSERT_OK(block);
    ASSERT_OK(fresh.importer().Import(*block));
    auto a = storage::GetUndo(*moved.store, h);
    auto b = storage::GetUndo(fresh.store(), h);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(a->Accounts, b->Accounts) << h;
    EXPECT_EQ(a->Codes, b->Codes) << h;
    EXPECT_EQ(a->KeyImages, b->KeyImages) << h;
  }
  EXPECT_EQ(fresh.chain().CurrentHash(), moved.chain->CurrentHash());
}

// A folder of a later layout is refused as it is, never misread or changed.
TEST(LayoutMoveTest, LaterLayoutIsRefused) {
  testutil::TempDir dir;
  CopyFolder(kRules0, dir.path() / "node");
  const fs::path db = dir.path() / "node" / "chaindb";
  {
    auto store = storage::NewKVStore(db.string());
    ASSERT_OK(store);
    ASSERT_OK((*store)->Set(View(storage::kLayoutKey), Bytes{3}));
  }
  auto store = storage::NewKVStore(db.string());
  ASSERT_OK(store);
  const auto before = Contents(**store);
  storage::ChainDB cdb(**store);
  state::StateDB sdb;
  auto chain = OpenBlockchain(cdb, sdb, GenesisOf(kRules0));
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), "the data folder has storage layout 3; this node reads layouts 1 and 2");
  EXPECT_EQ(Contents(**store), before);
}

}  // namespace
}  // namespace orvane::blockchain
