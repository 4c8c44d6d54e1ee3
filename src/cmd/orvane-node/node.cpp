#include "cmd/orvane-node/node.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/blockchain/evm_executor.hpp"
#include "core/blockchain/executor.hpp"
#include "core/common/log.hpp"

namespace orvane::node {

blockchain::Genesis ChainGenesis(const config::Config& cfg) {
  blockchain::Genesis gen;
  gen.Config.ChainID = cfg.ChainID;
  gen.Config.ChainName = cfg.ChainName;
  gen.Config.Symbol = cfg.Symbol;
  gen.Config.Decimals = cfg.Decimals;
  gen.Config.BlockGasLimit = cfg.BlockGasLimit;
  gen.Config.EpochLength = cfg.EpochLength;
  return gen;
}

blockchain::Genesis NodeGenesis(const config::Config& cfg, const types::Address& validator,
                                const std::optional<types::Address>& faucet) {
  blockchain::Genesis gen = ChainGenesis(cfg);
  gen.Alloc[validator.Hex()] = {kValidatorBalance, ""};
  if (faucet) gen.Alloc[faucet->Hex()] = {kFaucetBalance, ""};
  return gen;
}

config::Config NetworkConfig(config::Config cfg, const blockchain::Genesis& gen) {
  const blockchain::GenesisConfig& g = gen.Config;
  cfg.ChainID = g.ChainID;
  cfg.ChainName = g.ChainName;
  cfg.Symbol = g.Symbol;
  cfg.Decimals = g.Decimals;
  cfg.BlockTime = std::chrono::seconds(g.BlockTime);
  cfg.BlockGasLimit = g.BlockGasLimit;
  cfg.EpochLength = g.EpochLength;
  // The genesis file was checked to hold these as whole numbers below 2^64.
  cfg.BlockReward = std::strtoull(g.BlockReward.c_str(), nullptr, 10);
  cfg.MinStake = std::strtoull(g.MinStake.c_str(), nullptr, 10);
  return cfg;
}

std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms != 0 && ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03d}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

Capacity ChainCapacity(const config::Config& cfg, const blockchain::Genesis* network) {
  Capacity c;
  c.Pool = mempool::Policy{.MaxSize = kMempoolSize, .MaxTxGas = cfg.BlockGasLimit, .MinGasPrice = cfg.MinGasPrice};
  c.Block = blockchain::BlockLimits{.MaxTxs = kMaxBlockTxs, .MaxGas = cfg.BlockGasLimit};
  if (network == nullptr) return c;  // the node's own chain keeps rules 0

  const blockchain::GenesisConfig& g = network->Config;
  const uint64_t sizeLimit = g.BlockSizeLimit != 0 ? g.BlockSizeLimit : blockchain::kDefaultBlockSizeLimit;
  c.Block = blockchain::BlockLimits{
      .MaxTxs = 0,
      .MaxGas = g.BlockGasLimit,
      .MaxBytes = static_cast<size_t>(sizeLimit),
      .MaxExecTime = std::chrono::milliseconds(std::max<int64_t>(g.BlockTime, 1) * 1000) / 4,
  };
  // Every transaction counts as at least kMinTxCapacityGas and takes at least the bytes of the
  // smallest one, so both limits bound the count; the byte limit keeps the pool's bounded
  // whatever gas a genesis allows.
  types::Transaction smallest;
  smallest.Value = BigInt(0);
  const size_t perBlock = static_cast<size_t>(
      std::min<uint64_t>(g.BlockGasLimit / blockchain::kMinTxCapacityGas, sizeLimit / types::TxSizeInBlock(smallest)));
  c.Candidates = perBlock + kMaxBlockCandidates;
  c.Pool.MaxSize = std::max<int64_t>(kMempoolSize, static_cast<int64_t>(kPoolBlocks * perBlock));
  c.Pool.MaxBytes = std::max(c.Pool.MaxBytes, kPoolBlocks * static_cast<size_t>(sizeLimit) +
                                                  static_cast<size_t>(c.Pool.MaxSize) * kPoolBytesPerTx);
  c.Pool.MaxTxGas = std::min(g.BlockGasLimit, kMaxNetworkTxGas);
  c.Pool.Rules = g.Rules;
  return c;
}

Node::Node(const config::Config& cfg, const Capacity& capacity, std::unique_ptr<storage::KVStore> store,
           NodeKeys keys, uint64_t minStake, int64_t slotSeconds, types::Rules rules)
    : cfg_(cfg),
      capacity_(capacity),
      keys_(std::move(keys)),
      validatorAddr_(keys_.validator.Address()),
      store_(std::move(store)),
      cdb_(*store_),
      txIndex_(*store_),
      sdb_(rules),
      mp_(poolState_, capacity_.Pool),
      em_(cfg.EpochLength),
      engine_(vs_, em_, minStake, nullptr, slotSeconds) {
  if (rules == types::Rules::k1) {
    executor_ = std::make_unique<blockchain::EvmExecutor>(
        sdb_, &cdb_,
        blockchain::EvmChainConfig{.ChainID = cfg.ChainID, .BlockGasLimit = cfg.BlockGasLimit});
  } else {
    executor_ = std::make_unique<blockchain::Executor>(sdb_, kBaseGasCost);
  }
}

namespace {

// The hash of the genesis block gen makes, worked out on a scratch state.
Result<types::Hash> GenesisBlockHash(const blockchain::Genesis& gen) {
  state::StateDB scratch(gen.Config.Rules);
  auto block = blockchain::ApplyGenesis(gen, scratch);
  if (!block) return Fail(block.error());
  return types::BlockHash(*block);
}

}  // namespace

Result<std::unique_ptr<Node>> Node::New(const config::Config& cfg,
                                        std::unique_ptr<storage::KVStore> store, NodeKeys keys,
                                        std::optional<blockchain::Genesis> network) {
  std::vector<blockchain::GenesisValidator> validators;
  int64_t slotSeconds = 0;
  if (network) {
    auto listed = blockchain::GenesisValidators(*network);
    if (!listed) return Fail(listed.error());
    validators = std::move(*listed);
    slotSeconds = network->Config.BlockTime;
    if (keys.faucet && keys.faucet->Address().Hex() != network->Faucet) keys.faucet.reset();
  }
  // The node's own chain keeps rules 0.
  const types::Rules rules = network ? network->Config.Rules : types::Rules::k0;
  const Capacity capacity = ChainCapacity(cfg, network ? &*network : nullptr);
  std::unique_ptr<Node> node(new Node(cfg, capacity, std::move(store), std::move(keys),
                                      cfg.MinStake, slotSeconds, rules));
  std::optional<types::Address> faucet;
  if (node->keys_.faucet) faucet = node->keys_.faucet->Address();

  blockchain::Genesis gen = network ? *network : NodeGenesis(cfg, node->validatorAddr_, faucet);
  // A folder of another chain is refused before anything in it is touched, one of other rules
  // first: its genesis differs too, but the rules say more.
  if (auto err = blockchain::CheckChainRules(node->cdb_, rules)) return Fail(err);
  node->chainConfig_ = gen.Config;
  if (network) {
    auto want = GenesisBlockHash(gen);
    if (!want) return Fail(want.error());
    if (auto have = node->cdb_.GetGenesisHash(); have && *have != *want) {
      return Fail(Errorf("the data folder holds the chain of genesis {}, not {}", have->Hex(), want->Hex()));
    }
  } else {
    validators.push_back({node->validatorAddr_, kValidatorStake});
  }
  auto chain = blockchain::OpenBlockchain(node->cdb_, node->sdb_, gen);
  if (!chain) return Fail(chain.error());
  node->chain_ = std::move(*chain);
  if (auto genesis = node->chain_->GetBlockByHeight(0)) node->genesisHash_ = types::BlockHash(*genesis);

  for (const auto& [address, stake] : validators) {
    node->vs_.Add(std::make_shared<consensus::Validator>(consensus::Validator{address, stake}));
    if (address == node->validatorAddr_) node->isValidator_ = true;
  }
  node->importer_ = std::make_unique<blockchain::Importer>(
      *node->chain_, *node->executor_, node->engine_, BigInt(cfg.BlockReward), capacity.Block);
  Node* self = node.get();
  // The pool's lock is a leaf: the pool never calls into the importer while holding it.
  node->importer_->SetKnownTx([self](const types::Hash& hash, const types::Transaction& tx) {
    return self->mp_.Admitted(hash, tx);
  });
  node->importer_->SetHeadListener([self](const types::Block& block) {
    // Called once the importer's lock is released: a change of branch may have abandoned the
    // block meanwhile and handed its transactions back, so only what the chain spent goes.
    self->mp_.RemoveSpent(block.Transactions);
    if (self->onHead_) self->onHead_(block);
  });
  return node;
}

void Node::Tick() {
  if (!isValidator_) return;
  if (engine_.HasSlots()) {
    if (!engine_.MayPropose(validatorAddr_)) return;
    const types::Block head = chain_->CurrentBlock();
    if (engine_.SlotOf(head.Header->Timestamp) >= engine_.CurrentSlot()) return;
    if (auto sync = importer_->Syncing(); !sync) {
      heldSlots_ = 0;
    } else if (heldSlots_ < kMaxHeldSlots) {
      ++heldSlots_;
      log::Printf("Slot {} left to the sync: importing blocks up to #{}", engine_.CurrentSlot(),
                  sync->highest);
      return;
    }
  }
  auto produced = importer_->Produce(keys_.validator, mp_.SelectRunnable(capacity_.Candidates));
  if (!produced) {
    using Step = blockchain::Importer::NotProduced::Step;
    const auto& [step, err] = produced.error();
    // A store that refuses writes (a full disk) would say so on every tick: once is enough.
    const bool commit = step == Step::kCommit;
    if (step == Step::kCreate) log::Printf("Failed to create block: {}", err);
    if (step == Step::kExecute) log::Printf("Failed to execute block: {}", err);
    if (commit && !storeFailing_) log::Printf("Failed to add block: {}", err);
    storeFailing_ = commit;
    return;
  }
  if (storeFailing_) {
    log::Printf("The store takes writes again; block production resumed");
    storeFailing_ = false;
  }
  for (const auto& hash : produced->unrunnable) mp_.Remove(hash);
  const types::Block& block = produced->block;
  if (announce_) announce_(block);

  log::Printf("Block #{} mined | {} txs | {} receipts | validator={}", block.Header->Height,
              block.Transactions.size(), produced->receipts.size(),
              validatorAddr_.Hex().substr(0, 10));
}

void Node::CloseStore() {
  (void)store_->Close();  // at exit nothing is left to do about a failed close
}

}  // namespace orvane::node
