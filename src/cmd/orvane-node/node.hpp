// Node: the node's core, built once at start-up and owned here — the store, the chain
// database and transaction index, the world state, the chain (resumed from the data folder
// or made with its genesis), the mempool, the validator set, the epoch manager, the
// proof-of-stake engine, the executor of the chain's rules and the importer — and the production of one block per
// tick. Members are declared in construction order; every other object holds plain
// references to them. Tick runs on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvane-node/keys.hpp"
#include "config/config.hpp"
#include "core/blockchain/builder.hpp"
#include "core/blockchain/chain.hpp"
#include "core/blockchain/block_executor.hpp"
#include "core/blockchain/genesis.hpp"
#include "core/blockchain/genesis_file.hpp"
#include "core/blockchain/importer.hpp"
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
// More candidates than a block holds, so that those left out are made up for.
inline constexpr size_t kMaxBlockCandidates = 1000;
inline constexpr int64_t kMempoolSize = 10000;
// The most gas one transaction of a network may ask for, whatever its blocks hold: a block
// is filled by transactions until executing it has taken a quarter of a slot, which only
// works when no single transaction can take much longer than that.
inline constexpr uint64_t kMaxNetworkTxGas = 10'000'000;
// Blocks' worth of transactions a network node's pool holds at least.
inline constexpr size_t kPoolBlocks = 4;
// What the pool counts of a transaction beyond the block's bytes for it: its own encoding
// carries the type descriptions, which a block carries once.
inline constexpr size_t kPoolBytesPerTx = 1024;
inline constexpr uint64_t kBaseGasCost = 21000;
inline constexpr uint64_t kValidatorStake = 100000;
// Own slots in a row a validator leaves empty while it imports blocks ahead of its head.
inline constexpr int kMaxHeldSlots = 2;

// What a genesis funds: each validator and the faucet, in wei.
inline constexpr const char* kValidatorBalance = "500000000000000000000000";  // 500000 TAVIK
inline constexpr const char* kFaucetBalance = "100000000000000000000000";     // 100000 TAVIK

// A genesis without accounts carrying cfg's chain identity, gas limit and epoch length.
blockchain::Genesis ChainGenesis(const config::Config& cfg);

// The genesis of the node's own chain: the validator and the faucet (when it has one) funded.
blockchain::Genesis NodeGenesis(const config::Config& cfg, const types::Address& validator,
                                const std::optional<types::Address>& faucet);

// cfg with the chain's settings (ID, names, period, gas limit, reward, minimum stake, epoch
// length) taken from a network's genesis, which every node of the network shares.
config::Config NetworkConfig(config::Config cfg, const blockchain::Genesis& gen);

// What the node's blocks and pool hold, and how many transactions are selected per block.
struct Capacity {
  blockchain::BlockLimits Block;
  mempool::Policy Pool;
  size_t Candidates = kMaxBlockCandidates;
};

// The node's own chain (no network): kMaxBlockTxs per block within cfg's gas limit, and the
// pool it has always had. A network: blocks filled by the genesis's blockGasLimit and
// blockSizeLimit with no count cap, stopping once executing the block has taken a quarter of
// a slot; a pool of at least kPoolBlocks blocks' worth by count and bytes (never less than
// the own chain's); one transaction's gas at most kMaxNetworkTxGas.
Capacity ChainCapacity(const config::Config& cfg, const blockchain::Genesis* network);

// The short text of a duration as the start-up line shows it ("5s", "1.5s", "250ms").
std::string DurationText(std::chrono::milliseconds d);

class Node {
 public:
  // Builds the core on an opened store (with network, cfg holds NetworkConfig's settings): the chain, resumed from the store or made with a
  // fresh genesis, then the pool, the validator set, epochs, engine, executor and importer.
  //
  // Without network the node runs its own chain: its key is the one validator and it makes a
  // block on every tick. With network (a genesis read from the network's file) the genesis
  // stakes are the validator set, blocks go in slots of the genesis period, and the node is
  // a validator when its key holds one of those stakes, a follower otherwise; a faucet key
  // that is not the genesis faucet's is set aside. The error is the chain's ("load head: %w",
  // "load state: %w", the state mismatch, "apply genesis: %w", "store genesis: %w") or, for a
  // data folder of another chain, "the data folder holds a chain of rules %d, not rules %d"
  // or "the data folder holds the chain of genesis %s, not %s".
  static Result<std::unique_ptr<Node>> New(const config::Config& cfg,
                                           std::unique_ptr<storage::KVStore> store,
                                           NodeKeys keys,
                                           std::optional<blockchain::Genesis> network = std::nullopt);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Produces one block: selects runnable transactions and has the importer build, seal and
  // commit the next block from those that run; then announces it and clears its
  // transactions, and those that can never run, from the pool. Failures are logged ("Failed
  // to create block: %v", "Failed to execute block: %v", "Failed to add block: %v") and
  // leave the chain and the state as they were; a store that keeps refusing writes is
  // reported once, and again when it takes them.
  // In a network, a tick outside the node's own slots or in a slot that already has a block
  // makes nothing, and a follower never makes a block. While the importer syncs toward
  // verified blocks ahead of the head, producing would fork the chain: the validator leaves
  // up to kMaxHeldSlots of its own slots in a row to the sync ("Slot %d left to the sync:
  // importing blocks up to #%d"), then produces again.
  void Tick();

  // Called with every block the node appends (the network announces it, the services notify
  // subscribers of it).
  using BlockAnnouncer = std::function<void(const types::Block&)>;
  void SetBlockAnnouncer(BlockAnnouncer announce) { announce_ = std::move(announce); }

  // Called with every block that becomes the head, made here or received from a peer, after
  // its transactions left the pool; on the committing thread. Set before the node is shared.
  void SetHeadListener(BlockAnnouncer listener) { onHead_ = std::move(listener); }

  // Whether this node makes blocks, and whether it runs in a network of several validators.
  bool IsValidator() const { return isValidator_; }
  bool InNetwork() const { return engine_.HasSlots(); }
  const types::Hash& GenesisHash() const { return genesisHash_; }
  // The configuration of the chain's genesis: its rules, chain ID and block gas limit.
  const blockchain::GenesisConfig& ChainConfig() const { return chainConfig_; }

  // Closes the store; a close error is ignored, as nothing can be done about it at exit.
  void CloseStore();

  storage::KVStore& Store() { return *store_; }
  storage::ChainDB& ChainDB() { return cdb_; }
  const storage::TxIndex& TxIndex() const { return txIndex_; }
  state::StateDB& State() { return sdb_; }
  blockchain::Blockchain& Chain() { return *chain_; }
  blockchain::Importer& Importer() { return *importer_; }
  mempool::Mempool& Mempool() { return mp_; }
  consensus::ValidatorSet& Validators() { return vs_; }
  consensus::PoSEngine& Engine() { return engine_; }
  const NodeKeys& Keys() const { return keys_; }
  const config::Config& Config() const { return cfg_; }
  const Capacity& Limits() const { return capacity_; }

 private:
  Node(const config::Config& cfg, const Capacity& capacity, std::unique_ptr<storage::KVStore> store,
       NodeKeys keys, uint64_t minStake, int64_t slotSeconds, types::Rules rules);

  const config::Config cfg_;
  const Capacity capacity_;
  const NodeKeys keys_;
  const types::Address validatorAddr_;
  std::unique_ptr<storage::KVStore> store_;
  storage::ChainDB cdb_;
  storage::TxIndex txIndex_;
  state::StateDB sdb_;
  std::unique_ptr<blockchain::Blockchain> chain_;
  mempool::StateDBReader poolState_{sdb_};
  mempool::Mempool mp_;
  consensus::ValidatorSet vs_;
  consensus::EpochManager em_;
  consensus::PoSEngine engine_;
  std::unique_ptr<blockchain::BlockExecutor> executor_;  // of the chain's rules
  std::unique_ptr<blockchain::Importer> importer_;
  BlockAnnouncer announce_;
  BlockAnnouncer onHead_;
  bool isValidator_ = false;
  types::Hash genesisHash_;
  blockchain::GenesisConfig chainConfig_;
  bool storeFailing_ = false;  // the last commit failed; main thread only
  int heldSlots_ = 0;          // own slots left to the current sync; main thread only
};

}  // namespace orvane::node
