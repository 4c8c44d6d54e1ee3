/*
 * Drives a stored chain end to end: opening a folder, committing blocks, refusing bad ones and
 * coming back after a restart. The fixture opens a two-account genesis in a temporary folder, and
 * tests reach the chain, its StateDB, the ChainDB and the raw store through one shared object.
 * Empty blocks are linked to the head and committed directly. Blocks with transactions go through
 * the executor first, take the resulting state root into their header and are then committed with
 * their receipts. Opening the same folder again stands for a restart.
 */
#include "core/blockchain/chain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/blockchain/executor.hpp"
#include "core/blockchain/node_fixture.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/stored_records.hpp"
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
  // A given height replaces only the number; parent hash, timestamp and state root still come from
  // `parent`. Child(genesis, 4) has height 4 but names block 0 as its parent, so a test can break
  // one rule at a time.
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

  // May be called again in the same test: dir_ stays, so the second call finds what the first
  // chain wrote. Objects built on the earlier StateDB, such as an Executor, belong to the time
  // before the call.
  void open(const Genesis& genesis) { stored_.Open(dir_.path(), genesis); }

  // Appends `n` empty blocks.
  void grow(int n) {
    // The head is read anew in each round because a child must link to the block just committed. A
    // fatal assertion returns from this helper and not from the test that called it.
    for (int i = 0; i < n; ++i)
      ASSERT_OK(stored_.chain->Commit(Child(stored_.chain->CurrentBlock()), {}));
  }

  // Declared before stored_ and so destroyed after it: the folder object outlives whatever uses
  // its path.
  testutil::TempDir dir_;
  fixture::StoredChain stored_;
};

TEST_F(BlockchainTest, FreshChainHeadIsTheStoredGenesis) {
  EXPECT_EQ(stored_.chain->Height(), 0u);
  Block head = stored_.chain->CurrentBlock();
  ASSERT_TRUE(head.Header);
  EXPECT_EQ(head.Header->Height, 0u);
  EXPECT_EQ(head.Header->StateRoot, stored_.sdb->StateRoot());
  EXPECT_EQ(stored_.chain->StateRoot(), stored_.sdb->StateRoot());
  EXPECT_EQ(&stored_.chain->StateDB(), stored_.sdb.get());
  EXPECT_EQ(stored_.chain->CurrentHash(), types::BlockHash(head));
  EXPECT_EQ(stored_.sdb->GetBalance(Addr(0x22)), *BigInt::FromDecimal("100000000000000000000000"));

  auto by_height = stored_.chain->GetBlockByHeight(0);
  ASSERT_OK(by_height);
  EXPECT_EQ(types::BlockHash(*by_height), types::BlockHash(head));
  auto by_hash = stored_.chain->GetBlockByHash(types::BlockHash(head));
  ASSERT_OK(by_hash);
  EXPECT_EQ(*by_hash->Header, *head.Header);
  EXPECT_EQ(*stored_.cdb->GetLatestHeight(), 0u);
  EXPECT_EQ(stored_.chain->origin(), Blockchain::Origin::kNew);
  EXPECT_EQ(stored_.chain->GenesisHash(), types::BlockHash(head));
  EXPECT_EQ(*stored_.cdb->GetGenesisHash(), types::BlockHash(head));
}

TEST_F(BlockchainTest, AcceptsOnlyTheNextHeightOnTheHead) {
  Block genesis = stored_.chain->CurrentBlock();
  Block first = Child(genesis);
  ASSERT_OK(stored_.chain->Commit(first, {}));
  EXPECT_EQ(stored_.chain->Height(), 1u);
  EXPECT_EQ(types::BlockHash(stored_.chain->CurrentBlock()), types::BlockHash(first));
  EXPECT_OK(stored_.chain->GetBlockByHash(types::BlockHash(first)));
  EXPECT_EQ(*stored_.cdb->GetLatestHeight(), 1u);

  grow(2);  // height 3
  Block head = stored_.chain->CurrentBlock();
  // The first three blocks have the right parent and a wrong height: a gap, the head's own height
  // again, and 0. The last has the right height and a wrong parent. Each message can thus come
  // from one check alone.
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
    Error err = stored_.chain->Commit(c.block, {});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(stored_.chain->Height(), 3u);
    EXPECT_EQ(types::BlockHash(stored_.chain->CurrentBlock()), types::BlockHash(head));
  }
  // Refused blocks were not stored.
  EXPECT_FALSE(stored_.chain->GetBlockByHeight(4));
  EXPECT_EQ(*stored_.cdb->GetLatestHeight(), 3u);
}

TEST_F(BlockchainTest, BlockWithoutHeaderIsRefused) {
  // A default Block has a null Header, so Commit has to test it before reading a height from it.
  Error err = stored_.chain->Commit(Block{}, {});
  EXPECT_TRUE(Is(err, storage::ErrMissingHeader));
  EXPECT_EQ(stored_.chain->Height(), 0u);
}

TEST_F(BlockchainTest, StoreFailureLeavesTheHead) {
  Block head = stored_.chain->CurrentBlock();
  // Closes the store under a live chain. The child itself is acceptable, so the write is the step
  // that fails, and the head may move only once that write has succeeded. The message gains the
  // prefix "store block" while Is still finds the cause underneath.
  ASSERT_OK(stored_.store->Close());
  Error err = stored_.chain->Commit(Child(head), {});
  EXPECT_EQ(err.message(), "store block: store closed");
  EXPECT_TRUE(Is(err, storage::ErrStoreClosed));
  EXPECT_EQ(stored_.chain->Height(), 0u);
  EXPECT_EQ(stored_.chain->CurrentHash(), types::BlockHash(head));
}

TEST_F(BlockchainTest, HeadKeepsItsOwnHeader) {
  Block block = Child(stored_.chain->CurrentBlock());
  ASSERT_OK(stored_.chain->Commit(block, {}));
  // Header is a pointer, so copies of a Block can share it. The hash is taken before the change
  // below; had the chain kept the caller's pointer, its head would report height 99 and ask for
  // 100 next.
  Hash stored = types::BlockHash(block);
  block.Header->Height = 99;  // the caller's copy, changed after the fact
  EXPECT_EQ(stored_.chain->CurrentBlock().Header->Height, 1u);
  EXPECT_EQ(stored_.chain->CurrentHash(), stored);
  EXPECT_OK(stored_.chain->Commit(Child(stored_.chain->CurrentBlock()), {}));
}

TEST_F(BlockchainTest, RacingBlocksOfOneHeightOnlyOneWins) {
  Block head = stored_.chain->CurrentBlock();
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
    // i is captured by value because the loop changes it while earlier threads run; the rest is
    // shared by reference and outlives them through the joins below.
    threads.emplace_back([&, i] {
      Error err = stored_.chain->Commit(blocks[i], {});
      if (!err) {
        ++won;
      } else {
        // A loser is wrong in both height and parent by the time it is checked, and the height is
        // what gets reported. With block 1 committed the chain wants 2, whichever thread came
        // first.
        EXPECT_EQ(err.message(), "invalid height: got 1, want 2");
      }
      (void)stored_.chain->Height();
      (void)stored_.chain->CurrentBlock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(stored_.chain->Height(), 1u);
  auto stored = stored_.chain->GetBlockByHeight(1);
  ASSERT_OK(stored);
  EXPECT_EQ(types::BlockHash(*stored), stored_.chain->CurrentHash());
}

// A block that moves coins, creates a contract and spends a key image, committed with its
// receipts: after a restart on the same folder the head, the state and the index are back.
TEST_F(BlockchainTest, RestartResumesTheHeadItsStateAndTheIndex) {
  grow(2);
  Executor executor(*stored_.sdb, 21000);
  auto transfer = std::make_shared<types::Transaction>();
  transfer->From = Addr(0x22);
  transfer->To = Addr(0x44);
  transfer->Value = BigInt(1000);
  transfer->GasLimit = 21000;
  transfer->GasPrice = 1;
  // Copied from the transfer, then changed: an empty To makes it a creation, and nonce 1 follows
  // the transfer's 0 from the same sender. The value of 1000 is carried over too.
  auto create = std::make_shared<types::Transaction>(*transfer);
  create->To = types::Address{};
  create->Nonce = 1;
  create->GasLimit = 100000;
  create->Data = {0x60, 0x01, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3};  // returns 0x01
  auto ptx = std::make_shared<types::PrivateTransaction>();
  ptx->Inputs.push_back(types::TxInput{});
  ptx->Inputs[0].KeyImage.bytes.fill(0x5a);
  Block block = Child(stored_.chain->CurrentBlock());
  block.Transactions = {transfer, create};
  block.PrivateTransactions = {ptx};
  auto receipts = executor.ExecuteBlock(block, BigInt(7));
  ASSERT_OK(receipts);
  // The root is known only after execution, and setting it changes the block's hash. Commit and
  // blockHash therefore come after this line. The receipts were made before it, which is why the
  // index is checked for the final hash later.
  block.Header->StateRoot = stored_.sdb->StateRoot();
  ASSERT_OK(stored_.chain->Commit(block, *receipts));
  const Hash blockHash = types::BlockHash(block);
  const Hash root = stored_.sdb->StateRoot();
  const types::Address contract = (*receipts)[1].ContractAddress;

  open(TwoAccounts());  // the same folder, a fresh process's state
  EXPECT_EQ(stored_.chain->origin(), Blockchain::Origin::kResumed);
  EXPECT_EQ(stored_.chain->Height(), 3u);
  EXPECT_EQ(stored_.chain->CurrentHash(), blockHash);
  EXPECT_EQ(stored_.sdb->StateRoot(), root);
  EXPECT_EQ(stored_.sdb->GetBalance(Addr(0x44)), BigInt(1000));
  EXPECT_EQ(stored_.sdb->GetNonce(Addr(0x22)), 2u);
  EXPECT_EQ(stored_.sdb->GetCode(contract), (std::vector<uint8_t>{0x01}));
  EXPECT_TRUE(stored_.sdb->HasKeyImage(ptx->Inputs[0].KeyImage));
  // Loading from disk must not count as a change, or the next Commit would write the loaded
  // accounts again.
  EXPECT_TRUE(stored_.sdb->PendingChanges().Accounts.empty());

  storage::TxIndex index(*stored_.store);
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
  EXPECT_EQ(stored_.chain->Height(), 4u);
}

TEST_F(BlockchainTest, TamperedStateIsRefusedAtOpen) {
  grow(1);
  // The record is well formed and stored under the right key, so it can be read back; what gives
  // it away is that a balance of 10^30 instead of 10^23 no longer leads to the state root in the
  // head's header.
  types::Account rich = types::NewAccount(Addr(0x22));
  rich.Balance = BigInt::Pow(10, 30);
  ASSERT_OK(stored_.store->Set(storage::AccountKey(Addr(0x22)), storage::EncodeStoredAccount(rich)));
  stored_.chain.reset();
  state::StateDB sdb;
  auto reopened = OpenBlockchain(*stored_.cdb, sdb, TwoAccounts());
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(Is(reopened.error(), ErrStateMismatch)) << reopened.error().message();
  // Never repaired: the folder is as it was.
  EXPECT_EQ(*stored_.cdb->GetLatestHeight(), 1u);
}

// A folder written by a version that kept no state: its blocks cannot be resumed, so a fresh
// chain starts over them, and none of the old blocks is served at a height it has not reached.
TEST_F(BlockchainTest, StatelessFolderStartsAFreshChain) {
  stored_.chain.reset();
  // Removes both genesis accounts and the genesis marker but leaves block 0, which turns the
  // folder into one with blocks and no state.
  ASSERT_OK(stored_.store->Delete(storage::AccountKey(Addr(0x11))));
  ASSERT_OK(stored_.store->Delete(storage::AccountKey(Addr(0x22))));
  const std::string_view marker = storage::kGenesisKey;
  ASSERT_OK(
      stored_.store->Delete({reinterpret_cast<const uint8_t*>(marker.data()), marker.size()}));
  Block old = *stored_.cdb->GetBlockByHeight(0);
  for (int i = 0; i < 3; ++i) {
    old = Child(old);
    ASSERT_OK(stored_.cdb->PutBlock(old));
  }
  const Hash oldThree = types::BlockHash(old);

  open(TwoAccounts());
  EXPECT_EQ(stored_.chain->origin(), Blockchain::Origin::kReplacedStatelessChain);
  EXPECT_EQ(stored_.chain->Height(), 0u);
  EXPECT_FALSE(stored_.chain->GetBlockByHeight(3));
  EXPECT_OK(stored_.chain->GetBlockByHash(oldThree));  // kept, but not at a height
  EXPECT_EQ(stored_.sdb->GetBalance(Addr(0x22)), *BigInt::FromDecimal("100000000000000000000000"));
  grow(1);
  open(TwoAccounts());  // from now on it resumes
  EXPECT_EQ(stored_.chain->origin(), Blockchain::Origin::kResumed);
  EXPECT_EQ(stored_.chain->Height(), 1u);
}

TEST_F(BlockchainTest, ConstructionErrors) {
  Genesis bad = TwoAccounts();
  // The balance is not a decimal number. The two valid accounts stay in, so the error has to name
  // the entry at fault.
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
  // The first attempt failed while applying its genesis to sdb, so the second gets a StateDB of
  // its own. The message shows that the head is read before a genesis is applied.
  state::StateDB sdb2;
  auto unstored = OpenBlockchain(cdb, sdb2, TwoAccounts());
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().message(), "load head: store closed");
}

// A block the chain refuses after execution is undone whole: accounts, new contract code and
// spent key images, in memory and on disk.
TEST_F(BlockchainTest, RefusedBlockCanBeUndoneAfterExecution) {
  Executor executor(*stored_.sdb, 21000);
  Hash before = stored_.sdb->StateRoot();
  BigInt sender_before = stored_.sdb->GetBalance(Addr(0x22));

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
  Block block = Child(stored_.chain->CurrentBlock(), 7);  // the chain will refuse this height
  block.Transactions.push_back(tx);
  block.PrivateTransactions.push_back(ptx);

  // Taken before execution, because ExecuteBlock changes the StateDB directly; the test goes back
  // to this point itself once Commit has refused the block.
  auto snapshot = stored_.sdb->Snapshot();
  auto receipts = executor.ExecuteBlock(block, BigInt(5));
  ASSERT_OK(receipts);
  const types::Address contract = (*receipts)[0].ContractAddress;
  ASSERT_FALSE(stored_.sdb->GetCode(contract).empty());
  ASSERT_TRUE(stored_.sdb->HasKeyImage(ptx->Inputs[0].KeyImage));
  block.Header->StateRoot = stored_.sdb->StateRoot();
  ASSERT_FALSE(stored_.chain->Commit(block, *receipts).ok());
  stored_.sdb->RevertToSnapshot(snapshot);

  EXPECT_EQ(stored_.sdb->StateRoot(), before);
  EXPECT_EQ(stored_.sdb->GetBalance(Addr(0x22)), sender_before);
  EXPECT_EQ(stored_.sdb->GetNonce(Addr(0x22)), 0u);
  EXPECT_FALSE(stored_.sdb->GetAccount(contract));
  EXPECT_FALSE(stored_.sdb->HasKeyImage(ptx->Inputs[0].KeyImage));
  // New codes and key images wait in the pending changes apart from the accounts. If the revert
  // left them there, the next Commit would write them to disk along with its own block.
  EXPECT_TRUE(stored_.sdb->PendingChanges().Codes.empty());
  EXPECT_TRUE(stored_.sdb->PendingChanges().KeyImages.empty());

  grow(1);  // the next block commits nothing of the undone one
  EXPECT_FALSE(stored_.store->Has(storage::CodeKey(state::CodeHashOf(std::vector<uint8_t>{0x01}))));
  EXPECT_FALSE(stored_.store->Has(storage::KeyImageKey(ptx->Inputs[0].KeyImage)));
}

}  // namespace
}  // namespace orvane::blockchain
