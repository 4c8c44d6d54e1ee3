#include "cmd/orvane-node/node.hpp"

#include <utility>

#include "core/common/log.hpp"

namespace orvane::node {

blockchain::Genesis NodeGenesis(const config::Config& cfg, const types::Address& validator,
                                const std::optional<types::Address>& faucet) {
  blockchain::Genesis gen;
  gen.Config.ChainID = cfg.ChainID;
  gen.Config.ChainName = cfg.ChainName;
  gen.Config.Symbol = cfg.Symbol;
  gen.Config.Decimals = cfg.Decimals;
  gen.Config.BlockGasLimit = cfg.BlockGasLimit;
  gen.Config.EpochLength = cfg.EpochLength;
  gen.Alloc[validator.Hex()] = {"500000000000000000000000", ""};  // 500000 TAVIK
  if (faucet) gen.Alloc[faucet->Hex()] = {"100000000000000000000000", ""};  // 100000 TAVIK
  return gen;
}

std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms != 0 && ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03d}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

Node::Node(const config::Config& cfg, std::unique_ptr<storage::KVStore> store, NodeKeys keys)
    : cfg_(cfg),
      keys_(std::move(keys)),
      validatorAddr_(keys_.validator.Address()),
      store_(std::move(store)),
      cdb_(*store_),
      txIndex_(*store_),
      mp_(poolState_, mempool::Policy{.MaxSize = kMempoolSize,
                                      .MaxTxGas = cfg.BlockGasLimit,
                                      .MinGasPrice = cfg.MinGasPrice}),
      em_(cfg.EpochLength),
      engine_(vs_, em_, cfg.MinStake),
      executor_(sdb_, kBaseGasCost) {}

Result<std::unique_ptr<Node>> Node::New(const config::Config& cfg,
                                        std::unique_ptr<storage::KVStore> store, NodeKeys keys) {
  std::unique_ptr<Node> node(new Node(cfg, std::move(store), std::move(keys)));
  std::optional<types::Address> faucet;
  if (node->keys_.faucet) faucet = node->keys_.faucet->Address();
  auto chain = blockchain::OpenBlockchain(node->cdb_, node->sdb_,
                                          NodeGenesis(cfg, node->validatorAddr_, faucet));
  if (!chain) return Fail(chain.error());
  node->chain_ = std::move(*chain);

  auto v = std::make_shared<consensus::Validator>();
  v->Address = node->validatorAddr_;
  v->Stake = kValidatorStake;
  node->vs_.Add(std::move(v));
  node->importer_ = std::make_unique<blockchain::Importer>(
      *node->chain_, node->executor_, node->engine_, BigInt(cfg.BlockReward),
      blockchain::BlockLimits{.MaxTxs = kMaxBlockTxs, .MaxGas = cfg.BlockGasLimit});
  return node;
}

void Node::Tick() {
  auto produced = importer_->Produce(keys_.validator, mp_.SelectRunnable(kMaxBlockCandidates));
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
  for (const auto& receipt : produced->receipts) mp_.Remove(receipt.TxHash);

  log::Printf("Block #{} mined | {} txs | {} receipts | validator={}", block.Header->Height,
              block.Transactions.size(), produced->receipts.size(),
              validatorAddr_.Hex().substr(0, 10));
}

void Node::CloseStore() {
  (void)store_->Close();  // at exit nothing is left to do about a failed close
}

}  // namespace orvane::node
