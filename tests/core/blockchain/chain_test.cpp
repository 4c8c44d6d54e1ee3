#include "core/blockchain/chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/blockchain/executor.hpp"
#include "core/state/state_db.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

using types::Block;
using types::BlockHeader;
using types::Hash;

types::Address Addr(uint8_t fill) {
  types::Address a;
  a.bytes.fill(fill);
  return a;
}

Genesis TwoAccounts() {
  Genesis gen;
  gen.Alloc[Addr(0x11).Hex()] = {"500000000000000000000000", ""};
  gen.Alloc[Addr(0x22).Hex()] = {"100000000000000000000000", ""};
  return gen;
}

// A child of `parent` with the given height (by default the next one).
Block Child(const Block& parent, std::optional<uint64_t> height = {}) {
  BlockHeader h;
  h.Version = 1;
  h.Height = height.value_or(parent.Header->Height + 1);
  h.Timestamp = parent.Header->Timestamp + 5;
  h.PrevBlockHash = types::BlockHash(parent);
  h.ValidatorAddr = Addr(0x11);
  return types::NewBlock(h, {});
}

class BlockchainTest : public ::testing::Test {
 protected:
  void SetUp() override { open(TwoAccounts()); }

  void open(const Genesis& genesis) {
    chain_.reset();
    cdb_.reset();
    store_.reset();
    auto store = storage::NewKVStore((dir_.path() / "chaindb").string());
    ASSERT_OK(store);
    store_ = std::move(*store);
    cdb_ = std::make_unique<storage::ChainDB>(*store_);
    sdb_ = std::make_unique<state::StateDB>();
    auto chain = NewBlockchain(*cdb_, *sdb_, genesis);
    ASSERT_OK(chain);
    chain_ = std::move(*chain);
  }

  // Appends `n` empty blocks.
  void grow(int n) {
    for (int i = 0; i < n; ++i) ASSERT_OK(chain_->AddBlock(Child(chain_->CurrentBlock())));
  }

  testutil::TempDir dir_;
  std::unique_ptr<storage::KVStore> store_;
  std::unique_ptr<storage::ChainDB> cdb_;
  std::unique_ptr<state::StateDB> sdb_;
  std::unique_ptr<Blockchain> chain_;
};

TEST_F(BlockchainTest, FreshChainHeadIsTheStoredGenesis) {
  EXPECT_EQ(chain_->Height(), 0u);
  Block head = chain_->CurrentBlock();
  ASSERT_TRUE(head.Header);
  EXPECT_EQ(head.Header->Height, 0u);
  EXPECT_EQ(head.Header->StateRoot, sdb_->StateRoot());
  EXPECT_EQ(chain_->StateRoot(), sdb_->StateRoot());
  EXPECT_EQ(&chain_->StateDB(), sdb_.get());
  EXPECT_EQ(chain_->CurrentHash(), types::BlockHash(head));
  EXPECT_EQ(sdb_->GetBalance(Addr(0x22)), *BigInt::FromDecimal("100000000000000000000000"));

  auto by_height = chain_->GetBlockByHeight(0);
  ASSERT_OK(by_height);
  EXPECT_EQ(types::BlockHash(*by_height), types::BlockHash(head));
  auto by_hash = chain_->GetBlockByHash(types::BlockHash(head));
  ASSERT_OK(by_hash);
  EXPECT_EQ(*by_hash->Header, *head.Header);
  EXPECT_EQ(*cdb_->GetLatestHeight(), 0u);
}

TEST_F(BlockchainTest, AcceptsOnlyTheNextHeightOnTheHead) {
  Block genesis = chain_->CurrentBlock();
  Block first = Child(genesis);
  ASSERT_OK(chain_->AddBlock(first));
  EXPECT_EQ(chain_->Height(), 1u);
  EXPECT_EQ(types::BlockHash(chain_->CurrentBlock()), types::BlockHash(first));
  EXPECT_OK(chain_->GetBlockByHash(types::BlockHash(first)));
  EXPECT_EQ(*cdb_->GetLatestHeight(), 1u);

  grow(2);  // height 3
  Block head = chain_->CurrentBlock();
  struct Case {
    Block block;
    std::string want;
  } cases[] = {
      {Child(head, 5), "invalid height: got 5, want 4"},
      {Child(head, 3), "invalid height: got 3, want 4"},
      {Child(head, 0), "invalid height: got 0, want 4"},
      // Right height, wrong parent (a block built on genesis).
      {Child(genesis, 4), "invalid prev hash: got " + types::BlockHash(genesis).Hex() + ", want " +
                              types::BlockHash(head).Hex()},
  };
  for (const auto& c : cases) {
    Error err = chain_->AddBlock(c.block);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(chain_->Height(), 3u);
    EXPECT_EQ(types::BlockHash(chain_->CurrentBlock()), types::BlockHash(head));
  }
  // Refused blocks were not stored.
  EXPECT_FALSE(chain_->GetBlockByHeight(4));
  EXPECT_EQ(*cdb_->GetLatestHeight(), 3u);
}

TEST_F(BlockchainTest, BlockWithoutHeaderIsRefused) {
  Error err = chain_->AddBlock(Block{});
  EXPECT_TRUE(Is(err, storage::ErrMissingHeader));
  EXPECT_EQ(chain_->Height(), 0u);
}

TEST_F(BlockchainTest, StoreFailureLeavesTheHead) {
  Block head = chain_->CurrentBlock();
  ASSERT_OK(store_->Close());
  Error err = chain_->AddBlock(Child(head));
  EXPECT_EQ(err.message(), "store block: store closed");
  EXPECT_TRUE(Is(err, storage::ErrStoreClosed));
  EXPECT_EQ(chain_->Height(), 0u);
  EXPECT_EQ(chain_->CurrentHash(), types::BlockHash(head));
}

TEST_F(BlockchainTest, HeadKeepsItsOwnHeader) {
  Block block = Child(chain_->CurrentBlock());
  ASSERT_OK(chain_->AddBlock(block));
  Hash stored = types::BlockHash(block);
  block.Header->Height = 99;  // the caller's copy, changed after the fact
  EXPECT_EQ(chain_->CurrentBlock().Header->Height, 1u);
  EXPECT_EQ(chain_->CurrentHash(), stored);
  EXPECT_OK(chain_->AddBlock(Child(chain_->CurrentBlock())));
}

TEST_F(BlockchainTest, RacingBlocksOfOneHeightOnlyOneWins) {
  Block head = chain_->CurrentBlock();
  constexpr int kRacers = 8;
  std::vector<Block> blocks;
  for (int i = 0; i < kRacers; ++i) {
    Block b = Child(head);
    b.Header->Timestamp += i;  // distinct blocks, same height and parent
    blocks.push_back(b);
  }
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      Error err = chain_->AddBlock(blocks[i]);
      if (!err) {
        ++won;
      } else {
        EXPECT_EQ(err.message(), "invalid height: got 1, want 2");
      }
      (void)chain_->Height();
      (void)chain_->CurrentBlock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(chain_->Height(), 1u);
  auto stored = chain_->GetBlockByHeight(1);
  ASSERT_OK(stored);
  EXPECT_EQ(types::BlockHash(*stored), chain_->CurrentHash());
}

TEST_F(BlockchainTest, RestartStartsAtGenesisAndKeepsOldBlocksByHash) {
  grow(3);
  Hash old_two = types::BlockHash(*chain_->GetBlockByHeight(2));
  Hash old_three = types::BlockHash(*chain_->GetBlockByHeight(3));

  // Same folder, fresh state and a new genesis (a restarted node has new keys).
  Genesis next = TwoAccounts();
  next.Alloc[Addr(0x33).Hex()] = {"1", ""};
  open(next);
  EXPECT_EQ(chain_->Height(), 0u);
  EXPECT_EQ(*cdb_->GetLatestHeight(), 0u);
  grow(2);  // replaces heights 1 and 2

  EXPECT_OK(chain_->GetBlockByHash(old_two));
  EXPECT_OK(chain_->GetBlockByHash(old_three));
  EXPECT_NE(types::BlockHash(*chain_->GetBlockByHeight(2)), old_two);
  // Height 3 still holds the earlier run's block until this run reaches it.
  EXPECT_EQ(types::BlockHash(*chain_->GetBlockByHeight(3)), old_three);
}

TEST_F(BlockchainTest, ConstructionErrors) {
  Genesis bad = TwoAccounts();
  bad.Alloc[Addr(0x33).Hex()] = {"lots", ""};
  state::StateDB sdb;
  auto refused = NewBlockchain(*cdb_, sdb, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "apply genesis: invalid balance for " + Addr(0x33).Hex() + ": lots");

  ASSERT_OK(store_->Close());
  state::StateDB sdb2;
  auto unstored = NewBlockchain(*cdb_, sdb2, TwoAccounts());
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().message(), "store genesis: store closed");
}

// The production loop keeps no half-applied block: it snapshots the accounts before
// executing and restores them when the chain refuses the executed block.
TEST_F(BlockchainTest, RefusedBlockCanBeUndoneAfterExecution) {
  Executor executor(*sdb_, 21000);
  Hash before = sdb_->StateRoot();
  BigInt sender_before = sdb_->GetBalance(Addr(0x22));

  auto tx = std::make_shared<types::Transaction>();
  tx->From = Addr(0x22);
  tx->To = Addr(0x44);
  tx->Value = BigInt(1000);
  tx->GasLimit = 21000;
  tx->GasPrice = 1;
  Block block = Child(chain_->CurrentBlock(), 7);  // the chain will refuse this height
  block.Transactions.push_back(tx);

  auto snapshot = sdb_->Snapshot();
  auto receipts = executor.ExecuteBlock(block, BigInt(5));
  ASSERT_OK(receipts);
  ASSERT_NE(sdb_->StateRoot(), before);
  block.Header->StateRoot = sdb_->StateRoot();
  ASSERT_FALSE(chain_->AddBlock(block).ok());
  sdb_->RevertToSnapshot(snapshot);

  EXPECT_EQ(sdb_->StateRoot(), before);
  EXPECT_EQ(sdb_->GetBalance(Addr(0x22)), sender_before);
  EXPECT_EQ(sdb_->GetNonce(Addr(0x22)), 0u);
  EXPECT_FALSE(sdb_->GetAccount(Addr(0x44)));
}

}  // namespace
}  // namespace orvane::blockchain
