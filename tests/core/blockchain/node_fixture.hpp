// One node's chain on a store in its own folder, reopened from disk on demand, with the
// executor of its rules; shared by the tests that import blocks and switch branches. The chain
// and its store alone (StoredChain) serve the chain's own tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/blockchain/block_executor.hpp"
#include "core/blockchain/builder.hpp"
#include "core/blockchain/chain.hpp"
#include "core/blockchain/chain_fixture.hpp"
#include "core/blockchain/importer.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/pos.hpp"
#include "core/consensus/validator.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "core/storage/state_store.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain::fixture {

// A chain on the store in folder/chaindb, opened on genesis, and opened again from disk on
// each Open.
struct StoredChain {
  void Open(const std::filesystem::path& folder, const Genesis& genesis) {
    // The chain goes before the state and the store it uses.
    chain.reset();
    sdb.reset();
    cdb.reset();
    store.reset();
    auto opened = storage::NewKVStore((folder / "chaindb").string());
    ASSERT_OK(opened);
    store = std::move(*opened);
    cdb = std::make_unique<storage::ChainDB>(*store);
    sdb = std::make_unique<state::StateDB>();
    auto made = OpenBlockchain(*cdb, *sdb, genesis);
    ASSERT_OK(made);
    chain = std::move(*made);
  }

  std::unique_ptr<storage::KVStore> store;
  std::unique_ptr<storage::ChainDB> cdb;
  std::unique_ptr<state::StateDB> sdb;
  std::unique_ptr<Blockchain> chain;
};

class Node {
 public:
  using TxRef = std::shared_ptr<types::Transaction>;
  // Makes the executor over the node's state and chain database, at every opening.
  using MakeExecutor =
      std::function<std::unique_ptr<BlockExecutor>(state::StateDB&, const storage::ChainDB&)>;

  Node(Genesis genesis, MakeExecutor makeExecutor, BlockLimits limits)
      : genesis_(std::move(genesis)), makeExecutor_(std::move(makeExecutor)), limits_(limits) {
    vs_.Add(std::make_shared<consensus::Validator>(
        consensus::Validator{kValidatorKey.Address(), 1000}));
    Open();
  }

  void Open() {
    importer_.reset();
    executor_.reset();
    stored_.Open(dir_.path(), genesis_);
    executor_ = makeExecutor_(*stored_.sdb, *stored_.cdb);
    importer_ = std::make_unique<Importer>(*stored_.chain, *executor_, engine_, BigInt(7), limits_);
  }

  // A block made the way Produce makes one, with private transactions as well.
  types::Block ProduceWith(std::vector<TxRef> txs,
                           std::vector<std::shared_ptr<types::PrivateTransaction>> privateTxs) {
    auto block =
        engine_.CreateBlock(kValidatorKey.Address(), stored_.chain->CurrentBlock(), {}, {});
    EXPECT_OK(block);
    block->Transactions = std::move(txs);
    block->PrivateTransactions = std::move(privateTxs);
    auto receipts = executor_->ExecuteBlock(*block, BigInt(7));
    EXPECT_OK(receipts);
    block->Header->StateRoot = stored_.sdb->StateRoot();
    block->Header->TxRoot = types::TxRoot(*block);
    consensus::SignBlockHeader(*block->Header, kValidatorKey);
    EXPECT_OK(stored_.chain->Commit(*block, *receipts));
    return *block;
  }

  // The block the importer produces from txs, with its receipts; every one of txs is in it.
  std::optional<Importer::Produced> ProduceAll(std::vector<TxRef> txs) {
    const size_t n = txs.size();
    auto made = importer_->Produce(kValidatorKey, std::move(txs));
    EXPECT_TRUE(made.has_value());
    if (!made) return std::nullopt;
    EXPECT_EQ(made->block.Transactions.size(), n);
    return std::move(*made);
  }
  types::Block Produce(std::vector<TxRef> txs = {}) {
    auto made = ProduceAll(std::move(txs));
    return made ? made->block : types::Block{};
  }

  Blockchain& chain() { return *stored_.chain; }
  Importer& importer() { return *importer_; }
  state::StateDB& state() { return *stored_.sdb; }
  storage::ChainDB& db() { return *stored_.cdb; }
  storage::KVStore& store() { return *stored_.store; }
  storage::TxIndex index() { return storage::TxIndex(*stored_.store); }

 private:
  const Genesis genesis_;
  const MakeExecutor makeExecutor_;
  const BlockLimits limits_;
  testutil::TempDir dir_;
  consensus::ValidatorSet vs_;
  consensus::EpochManager em_{100};
  consensus::PoSEngine engine_{vs_, em_, 0};
  StoredChain stored_;
  std::unique_ptr<BlockExecutor> executor_;
  std::unique_ptr<Importer> importer_;
};

}  // namespace orvane::blockchain::fixture
