#include "core/blockchain/chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/blockchain/executor.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/state_store.hpp"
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
  h.StateRoot = parent.Header->StateRoot;  // an empty block leaves the state as it was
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
    auto chain = OpenBlockchain(*cdb_, *sdb_, genesis);
    ASSERT_OK(chain);
    chain_ = std::move(*chain);
  }

  // Appends `n` empty blocks.
  void grow(int n) {
    for (int i = 0; i < n; ++i) ASSERT_OK(chain_->Commit(Child(chain_->CurrentBlock()), {}));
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
  EXPECT_EQ(chain_->origin(), Blockchain::Origin::kNew);
  EXPECT_EQ(chain_->GenesisHash(), types::BlockHash(head));
  EXPECT_EQ(*cdb_->GetGenesisHash(), types::BlockHash(head));
}

TEST_F(BlockchainTest, AcceptsOnlyTheNextHeightOnTheHead) {
  Block genesis = chain_->CurrentBlock();
  Block first = Child(genesis);
  ASSERT_OK(chain_->Commit(first, {}));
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
    Error err = chain_->Commit(c.block, {});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(chain_->Height(), 3u);
    EXPECT_EQ(types::BlockHash(chain_->CurrentBlock()), types::BlockHash(head));
  }
  // Refused blocks were not stored.
  EXPECT_FALSE(chain_->GetBlockByHeight(4));
  EXPECT_EQ(*cdb_->GetLatestHeight(), 3u);
}

TEST_F(BlockchainTest, BlockWithoutHeaderIsRefused) {
  Error err = chain_->Commit(Block{}, {});
  EXPECT_TRUE(Is(err, storage::ErrMissingHeader));
  EXPECT_EQ(chain_->Height(), 0u);
}

TEST_F(BlockchainTest, StoreFailureLeavesTheHead) {
  Block head = chain_->CurrentBlock();
  ASSERT_OK(store_->Close());
  Error err = chain_->Commit(Child(head), {});
  EXPECT_EQ(err.message(), "store block: store closed");
  EXPECT_TRUE(Is(err, storage::ErrStoreClosed));
  EXPECT_EQ(chain_->Height(), 0u);
  EXPECT_EQ(chain_->CurrentHash(), types::BlockHash(head));
}

TEST_F(BlockchainTest, HeadKeepsItsOwnHeader) {
  Block block = Child(chain_->CurrentBlock());
  ASSERT_OK(chain_->Commit(block, {}));
  Hash stored = types::BlockHash(block);
  block.Header->Height = 99;  // the caller's copy, changed after the fact
  EXPECT_EQ(chain_->CurrentBlock().Header->Height, 1u);
  EXPECT_EQ(chain_->CurrentHash(), stored);
  EXPECT_OK(chain_->Commit(Child(chain_->CurrentBlock()), {}));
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
      Error err = chain_->Commit(blocks[i], {});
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

// A block that moves coins, creates a contract and spends a key image, committed with its
// receipts: after a restart on the same folder the head, the state and the index are back.
TEST_F(BlockchainTest, RestartResumesTheHeadItsStateAndTheIndex) {
  grow(2);
  Executor executor(*sdb_, 21000);
  auto transfer = std::make_shared<types::Transaction>();
  transfer->From = Addr(0x22);
  transfer->To = Addr(0x44);
  transfer->Value = BigInt(1000);
  transfer->GasLimit = 21000;
  transfer->GasPrice = 1;
  auto create = std::make_shared<types::Transaction>(*transfer);
  create->To = types::Address{};
  create->Nonce = 1;
  create->GasLimit = 100000;
  create->Data = {0x60, 0x01, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3};  // returns 0x01
  auto ptx = std::make_shared<types::PrivateTransaction>();
  ptx->Inputs.push_back(types::TxInput{});
  ptx->Inputs[0].KeyImage.bytes.fill(0x5a);
  Block block = Child(chain_->CurrentBlock());
  block.Transactions = {transfer, create};
  block.PrivateTransactions = {ptx};
  auto receipts = executor.ExecuteBlock(block, BigInt(7));
  ASSERT_OK(receipts);
  block.Header->StateRoot = sdb_->StateRoot();
  ASSERT_OK(chain_->Commit(block, *receipts));
  const Hash blockHash = types::BlockHash(block);
  const Hash root = sdb_->StateRoot();
  const types::Address contract = (*receipts)[1].ContractAddress;

  open(TwoAccounts());  // the same folder, a fresh process's state
  EXPECT_EQ(chain_->origin(), Blockchain::Origin::kResumed);
  EXPECT_EQ(chain_->Height(), 3u);
  EXPECT_EQ(chain_->CurrentHash(), blockHash);
  EXPECT_EQ(sdb_->StateRoot(), root);
  EXPECT_EQ(sdb_->GetBalance(Addr(0x44)), BigInt(1000));
  EXPECT_EQ(sdb_->GetNonce(Addr(0x22)), 2u);
  EXPECT_EQ(sdb_->GetCode(contract), (std::vector<uint8_t>{0x01}));
  EXPECT_TRUE(sdb_->HasKeyImage(ptx->Inputs[0].KeyImage));
  EXPECT_TRUE(sdb_->PendingChanges().Accounts.empty());

  storage::TxIndex index(*store_);
  auto stored = index.GetTx(types::TxHash(*transfer));
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, *transfer);
  auto receipt = index.GetReceipt(types::TxHash(*create));
  ASSERT_OK(receipt);
  EXPECT_TRUE(receipt->Success);
  EXPECT_EQ(receipt->BlockHash, blockHash);  // the block's final hash
  EXPECT_EQ(receipt->Height, 3u);
  EXPECT_EQ(receipt->ContractAddress, contract);
  auto unknown = index.GetReceipt(Hash{});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), storage::ErrKeyNotFound));

  grow(1);  // and the chain goes on from there
  EXPECT_EQ(chain_->Height(), 4u);
}

TEST_F(BlockchainTest, TamperedStateIsRefusedAtOpen) {
  grow(1);
  types::Account rich = types::NewAccount(Addr(0x22));
  rich.Balance = BigInt::Pow(10, 30);
  ASSERT_OK(store_->Set(storage::AccountKey(Addr(0x22)), *types::Encode(rich)));
  chain_.reset();
  state::StateDB sdb;
  auto reopened = OpenBlockchain(*cdb_, sdb, TwoAccounts());
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(Is(reopened.error(), ErrStateMismatch)) << reopened.error().message();
  // Never repaired: the folder is as it was.
  EXPECT_EQ(*cdb_->GetLatestHeight(), 1u);
}

// A folder written by a version that kept no state: its blocks cannot be resumed, so a fresh
// chain starts over them, and none of the old blocks is served at a height it has not reached.
TEST_F(BlockchainTest, StatelessFolderStartsAFreshChain) {
  chain_.reset();
  ASSERT_OK(store_->Delete(storage::AccountKey(Addr(0x11))));
  ASSERT_OK(store_->Delete(storage::AccountKey(Addr(0x22))));
  const std::string_view marker = storage::kGenesisKey;
  ASSERT_OK(store_->Delete({reinterpret_cast<const uint8_t*>(marker.data()), marker.size()}));
  Block old = *cdb_->GetBlockByHeight(0);
  for (int i = 0; i < 3; ++i) {
    old = Child(old);
    ASSERT_OK(cdb_->PutBlock(old));
  }
  const Hash oldThree = types::BlockHash(old);

  open(TwoAccounts());
  EXPECT_EQ(chain_->origin(), Blockchain::Origin::kReplacedStatelessChain);
  EXPECT_EQ(chain_->Height(), 0u);
  EXPECT_FALSE(chain_->GetBlockByHeight(3));
  EXPECT_OK(chain_->GetBlockByHash(oldThree));  // kept, but not at a height
  EXPECT_EQ(sdb_->GetBalance(Addr(0x22)), *BigInt::FromDecimal("100000000000000000000000"));
  grow(1);
  open(TwoAccounts());  // from now on it resumes
  EXPECT_EQ(chain_->origin(), Blockchain::Origin::kResumed);
  EXPECT_EQ(chain_->Height(), 1u);
}

TEST_F(BlockchainTest, ConstructionErrors) {
  Genesis bad = TwoAccounts();
  bad.Alloc[Addr(0x33).Hex()] = {"lots", ""};
  testutil::TempDir other;
  auto store = storage::NewKVStore(other.str());
  ASSERT_OK(store);
  storage::ChainDB cdb(**store);
  state::StateDB sdb;
  auto refused = OpenBlockchain(cdb, sdb, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "apply genesis: invalid balance for " + Addr(0x33).Hex() + ": lots");

  ASSERT_OK((*store)->Close());
  state::StateDB sdb2;
  auto unstored = OpenBlockchain(cdb, sdb2, TwoAccounts());
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().message(), "load head: store closed");
}

// A block the chain refuses after execution is undone whole: accounts, new contract code and
// spent key images, in memory and on disk.
TEST_F(BlockchainTest, RefusedBlockCanBeUndoneAfterExecution) {
  Executor executor(*sdb_, 21000);
  Hash before = sdb_->StateRoot();
  BigInt sender_before = sdb_->GetBalance(Addr(0x22));

  auto tx = std::make_shared<types::Transaction>();
  tx->From = Addr(0x22);
  tx->To = types::Address{};
  tx->Value = BigInt(1000);
  tx->GasLimit = 100000;
  tx->GasPrice = 1;
  tx->Data = {0x60, 0x01, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3};
  auto ptx = std::make_shared<types::PrivateTransaction>();
  ptx->Inputs.push_back(types::TxInput{});
  ptx->Inputs[0].KeyImage.bytes.fill(0x6b);
  Block block = Child(chain_->CurrentBlock(), 7);  // the chain will refuse this height
  block.Transactions.push_back(tx);
  block.PrivateTransactions.push_back(ptx);

  auto snapshot = sdb_->Snapshot();
  auto receipts = executor.ExecuteBlock(block, BigInt(5));
  ASSERT_OK(receipts);
  const types::Address contract = (*receipts)[0].ContractAddress;
  ASSERT_FALSE(sdb_->GetCode(contract).empty());
  ASSERT_TRUE(sdb_->HasKeyImage(ptx->Inputs[0].KeyImage));
  block.Header->StateRoot = sdb_->StateRoot();
  ASSERT_FALSE(chain_->Commit(block, *receipts).ok());
  sdb_->RevertToSnapshot(snapshot);

  EXPECT_EQ(sdb_->StateRoot(), before);
  EXPECT_EQ(sdb_->GetBalance(Addr(0x22)), sender_before);
  EXPECT_EQ(sdb_->GetNonce(Addr(0x22)), 0u);
  EXPECT_FALSE(sdb_->GetAccount(contract));
  EXPECT_FALSE(sdb_->HasKeyImage(ptx->Inputs[0].KeyImage));
  EXPECT_TRUE(sdb_->PendingChanges().Codes.empty());
  EXPECT_TRUE(sdb_->PendingChanges().KeyImages.empty());

  grow(1);  // the next block commits nothing of the undone one
  EXPECT_FALSE(store_->Has(storage::CodeKey(state::CodeHashOf(std::vector<uint8_t>{0x01}))));
  EXPECT_FALSE(store_->Has(storage::KeyImageKey(ptx->Inputs[0].KeyImage)));
}

}  // namespace
}  // namespace orvane::blockchain
