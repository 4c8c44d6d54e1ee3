// Node: the node's core, built once at start-up and owned here — the store, the chain
// database, the world state, the chain with its genesis, the mempool, the validator set,
// the epoch manager, the proof-of-stake engine, the executor and the block reward — and the
// production of one block per tick. Members are declared in construction order; every other
// object holds plain references to them. Tick runs on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/blockchain/chain.hpp"
#include "core/blockchain/executor.hpp"
#include "core/blockchain/genesis.hpp"
#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/pos.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/keys.hpp"
#include "core/mempool/mempool.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"

namespace orvane::node {

inline constexpr size_t kMaxBlockTxs = 100;
inline constexpr int64_t kMempoolSize = 10000;
inline constexpr uint64_t kBaseGasCost = 21000;
inline constexpr uint64_t kValidatorStake = 100000;

// The node's two keys, made fresh on every start and never written anywhere.
struct NodeKeys {
  crypto::KeyPair validator;
  crypto::KeyPair faucet;
};

// The genesis the node builds at every start: the validator and the faucet funded.
blockchain::Genesis NodeGenesis(const config::Config& cfg, const types::Address& validator,
                                const types::Address& faucet);

// The short text of a duration as the start-up line shows it ("5s", "1.5s", "250ms").
std::string DurationText(std::chrono::milliseconds d);

class Node {
 public:
  // Builds the core on an opened store: the chain with a fresh genesis, then the pool,
  // the validator set with the one validator, epochs, engine, executor and reward. The
  // error is the chain's ("apply genesis: %w", "store genesis: %w").
  static Result<std::unique_ptr<Node>> New(const config::Config& cfg,
                                           std::unique_ptr<storage::KVStore> store,
                                           NodeKeys keys);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Produces one block: selects runnable transactions, creates the block on the head,
  // executes it, writes the state root, signs the header, appends it, announces it and
  // clears its transactions from the pool. Failures are logged and end the tick; a block
  // that cannot be appended after execution leaves the state as it was before it.
  void Tick();

  // Called with every block the node appends and the receipts of its transactions (the
  // network announces it, the services notify and index it).
  using BlockAnnouncer =
      std::function<void(const types::Block&, const std::vector<types::Receipt>&)>;
  void SetBlockAnnouncer(BlockAnnouncer announce) { announce_ = std::move(announce); }

  // Closes the store; a close error is ignored, as nothing can be done about it at exit.
  void CloseStore();

  storage::KVStore& Store() { return *store_; }
  storage::ChainDB& ChainDB() { return cdb_; }
  state::StateDB& State() { return sdb_; }
  blockchain::Blockchain& Chain() { return *chain_; }
  mempool::Mempool& Mempool() { return mp_; }
  consensus::ValidatorSet& Validators() { return vs_; }
  consensus::PoSEngine& Engine() { return engine_; }
  const NodeKeys& Keys() const { return keys_; }
  const config::Config& Config() const { return cfg_; }

 private:
  Node(const config::Config& cfg, std::unique_ptr<storage::KVStore> store, NodeKeys keys);

  const config::Config cfg_;
  const NodeKeys keys_;
  const types::Address validatorAddr_;
  std::unique_ptr<storage::KVStore> store_;
  storage::ChainDB cdb_;
  state::StateDB sdb_;
  std::unique_ptr<blockchain::Blockchain> chain_;
  mempool::Mempool mp_;
  consensus::ValidatorSet vs_;
  consensus::EpochManager em_;
  consensus::PoSEngine engine_;
  blockchain::Executor executor_;
  const BigInt blockReward_;
  BlockAnnouncer announce_;
};

}  // namespace orvane::node
