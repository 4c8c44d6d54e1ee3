// One node's chain on a store in its own folder, reopened from disk on demand, with the
// executor of its rules; shared by the tests that import blocks and switch branches.
#pragma once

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
    chain_.reset();
    sdb_.reset();
    cdb_.reset();
    store_.reset();
    auto store = storage::NewKVStore((dir_.path() / "chaindb").string());
    ASSERT_OK(store);
    store_ = std::move(*store);
    cdb_ = std::make_unique<storage::ChainDB>(*store_);
    sdb_ = std::make_unique<state::StateDB>();
    auto chain = OpenBlockchain(*cdb_, *sdb_, genesis_);
    ASSERT_OK(chain);
    chain_ = std::move(*chain);
    executor_ = makeExecutor_(*sdb_, *cdb_);
    importer_ = std::make_unique<Importer>(*chain_, *executor_, engine_, BigInt(7), limits_);
  }

  // A block made the way Produce makes one, with private transactions as well.
  types::Block ProduceWith(std::vector<TxRef> txs,
                           std::vector<std::shared_ptr<types::PrivateTransaction>> privateTxs) {
    auto block = engine_.CreateBlock(kValidatorKey.Address(), chain_->CurrentBlock(), {}, {});
    EXPECT_OK(block);
    block->Transactions = std::move(txs);
    block->PrivateTransactions = std::move(privateTxs);
    auto receipts = executor_->ExecuteBlock(*block, BigInt(7));
    EXPECT_OK(receipts);
    block->Header->StateRoot = sdb_->StateRoot();
    block->Header->TxRoot = types::TxRoot(*block);
    consensus::SignBlockHeader(*block->Header, kValidatorKey);
    EXPECT_OK(chain_->Commit(*block, *receipts));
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

  Blockchain& chain() { return *chain_; }
  Importer& importer() { return *importer_; }
  state::StateDB& state() { return *sdb_; }
  storage::ChainDB& db() { return *cdb_; }
  storage::KVStore& store() { return *store_; }
  storage::TxIndex index() { return storage::TxIndex(*store_); }

 private:
  const Genesis genesis_;
  const MakeExecutor makeExecutor_;
  const BlockLimits limits_;
  testutil::TempDir dir_;
  consensus::ValidatorSet vs_;
  consensus::EpochManager em_{100};
  consensus::PoSEngine engine_{vs_, em_, 0};
  std::unique_ptr<storage::KVStore> store_;
  std::unique_ptr<storage::ChainDB> cdb_;
  std::unique_ptr<state::StateDB> sdb_;
  std::unique_ptr<Blockchain> chain_;
  std::unique_ptr<BlockExecutor> executor_;
  std::unique_ptr<Importer> importer_;
};

}  // namespace orvane::blockchain::fixture
