#include "cmd/orvane-node/node.hpp"

#include <utility>

#include "core/common/log.hpp"
#include "core/consensus/block_signature.hpp"

namespace orvane::node {

blockchain::Genesis NodeGenesis(const config::Config& cfg, const types::Address& validator,
                                const types::Address& faucet) {
  blockchain::Genesis gen;
  gen.Config.ChainID = cfg.ChainID;
  gen.Config.ChainName = cfg.ChainName;
  gen.Config.Symbol = cfg.Symbol;
  gen.Config.Decimals = cfg.Decimals;
  gen.Config.BlockGasLimit = cfg.BlockGasLimit;
  gen.Config.EpochLength = cfg.EpochLength;
  gen.Alloc[validator.Hex()] = {"500000000000000000000000", ""};  // 500000 TAVIK
  gen.Alloc[faucet.Hex()] = {"100000000000000000000000", ""};     // 100000 TAVIK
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
      mp_(kMempoolSize),
      em_(cfg.EpochLength),
      engine_(vs_, em_, cfg.MinStake),
      executor_(sdb_, kBaseGasCost),
      blockReward_(cfg.BlockReward) {}

Result<std::unique_ptr<Node>> Node::New(const config::Config& cfg,
                                        std::unique_ptr<storage::KVStore> store, NodeKeys keys) {
  std::unique_ptr<Node> node(new Node(cfg, std::move(store), std::move(keys)));
  auto genesis = NodeGenesis(cfg, node->validatorAddr_, node->keys_.faucet.Address());
  auto chain = blockchain::NewBlockchain(node->cdb_, node->sdb_, genesis);
  if (!chain) return Fail(chain.error());
  node->chain_ = std::move(*chain);

  auto v = std::make_shared<consensus::Validator>();
  v->Address = node->validatorAddr_;
  v->Stake = kValidatorStake;
  node->vs_.Add(std::move(v));
  return node;
}

void Node::Tick() {
  // Only transactions that can run in order on the current state are taken, so one stale
  // or out-of-order transaction cannot fail every block; stale ones leave the pool here.
  auto txs = mp_.SelectRunnable(kMaxBlockTxs,
                                [this](const types::Address& a) { return sdb_.GetNonce(a); });
  types::Block prev = chain_->CurrentBlock();
  types::Hash rootBefore = sdb_.StateRoot();

  auto block = engine_.CreateBlock(validatorAddr_, prev, txs, rootBefore);
  if (!block) {
    log::Printf("Failed to create block: {}", block.error());
    return;
  }

  // Taken before execution so that a block the chain refuses afterwards leaves no trace.
  auto before = sdb_.Snapshot();
  auto receipts = executor_.ExecuteBlock(*block, blockReward_);
  if (!receipts) {
    log::Printf("Failed to execute block: {}", receipts.error());
    return;
  }

  types::BlockHeader& header = *block->Header;
  header.StateRoot = sdb_.StateRoot();
  consensus::SignBlockHeader(header, keys_.validator);

  if (auto err = chain_->AddBlock(*block)) {
    sdb_.RevertToSnapshot(before);
    log::Printf("Failed to add block: {}", err);
    return;
  }

  if (announce_) announce_(*block, *receipts);
  for (const auto& tx : txs) mp_.Remove(types::TxHash(*tx));

  log::Printf("Block #{} mined | {} txs | {} receipts | validator={}", header.Height, txs.size(),
              receipts->size(), validatorAddr_.Hex().substr(0, 10));
}

void Node::CloseStore() {
  (void)store_->Close();  // at exit nothing is left to do about a failed close
}

}  // namespace orvane::node
