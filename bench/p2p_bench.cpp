// Peer-to-peer benchmarks over loopback, real sockets and stores:
//   p2p_catch_up/<blocks>/<txs>  a fresh node dials a node holding <blocks> blocks of <txs>
//                                signed transfers each and catches up through the peer
//                                protocol (handshake, GetBlocks, Blocks, ImportRange, again
//                                until level); timed from Connect until its head is the last
//                                block. Every signature is checked. Items are blocks; the
//                                transfers/s counter counts transfers, cpu_ms/block the CPU
//                                time of the whole process (both nodes, the stores' background
//                                work) per block.
//   p2p_propagate_block/<txs>    a node produces a block of txs transfers and announces it to
//                                three connected peers; manual time from the announcement
//                                until all three have it as their head (p50_ms, p90_ms).
//   p2p_broadcast_block/<txs>    one block of txs signed transfers broadcast to 50
//                                connected peers; timed until all 50 have read it.
//   p2p_relay_txs/<batches>      the relay announcing 2,000 transactions to three connected
//                                peers as a loaded pool admits them (10 every 2.5 ms), in one
//                                NewTx frame each (batches 0) or in TxBatch frames (1); timed
//                                until every peer has read them all. cpu_us/tx is the CPU of
//                                the whole process (sender and receivers) per transaction,
//                                frames/tx the frames each peer read per transaction.
//   p2p_block_list_codec/<n>     encoding and decoding a Blocks payload of n blocks.
//   p2p_import_block/<txs>/<admitted>  Import of one block of txs signed transfers by a node
//                                at genesis whose pool holds all of them (admitted 1: no
//                                signature is recovered again) or none (admitted 0: every one
//                                is); the pool's admission is off the clock.
//   reorg_switch/<n>/<txs>       a node holding n blocks of txs transfers changes to another
//                                branch of n + 1 blocks from genesis (rolls back n blocks with
//                                their undo, executes and commits the branch at once);
//   reorg_fresh_import/<n>/<txs> the same n + 1 blocks imported by a node at genesis, the
//                                figure the switch is measured against.
//   side_blocks_add_full/<kb>    one more block of kb KiB kept beside the chain while the store
//                                is full (64 MiB of such blocks from many peers): the farthest
//                                from the head is evicted for it.
// The source chains are produced once per process with the importer, into stores in a temporary
// folder, and removed at exit. The node log goes to /dev/null so the figures stay readable;
// its writes are still paid.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/executor.hpp"
#include "core/blockchain/importer.hpp"
#include "core/blockchain/side_blocks.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/pos.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/keys.hpp"
#include "core/mempool/mempool.hpp"
#include "core/p2p/network.hpp"
#include "core/p2p/payload.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "core/types/codec.hpp"

namespace {

using namespace orvane;
using TxRef = std::shared_ptr<types::Transaction>;

crypto::KeyPair KeyFromSeed(uint32_t seed) {
  std::array<uint8_t, 32> priv{};
  priv[0] = 0x42;
  priv[29] = static_cast<uint8_t>(seed >> 16);
  priv[30] = static_cast<uint8_t>(seed >> 8);
  priv[31] = static_cast<uint8_t>(seed);
  return *crypto::KeyPairFromPrivateKey(priv);
}

const crypto::KeyPair& Validator() {
  static const crypto::KeyPair key = KeyFromSeed(1);
  return key;
}

// The accounts that send the transfers: one transfer each per block keeps every block
// runnable in any order of its transactions.
constexpr uint32_t kSenders = 100;

const std::vector<crypto::KeyPair>& Senders() {
  static const std::vector<crypto::KeyPair> keys = [] {
    std::vector<crypto::KeyPair> out;
    for (uint32_t i = 0; i < kSenders; ++i) out.push_back(KeyFromSeed(1000 + i));
    return out;
  }();
  return keys;
}

types::Block SignedChild(const types::Block& parent, std::vector<TxRef> txs = {}) {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = parent.Header->Height + 1;
  h.Timestamp = parent.Header->Timestamp + 5;
  h.PrevBlockHash = types::BlockHash(parent);
  h.StateRoot = parent.Header->StateRoot;
  h.ValidatorAddr = Validator().Address();
  types::Block block = types::NewBlock(h, std::move(txs));
  block.Header->TxRoot = types::TxRoot(block);
  consensus::SignBlockHeader(*block.Header, Validator());
  return block;
}

// A transfer signed as a wallet signs it, so checking it takes one recovery.
TxRef SignedTransfer(const crypto::KeyPair& key, uint64_t nonce, uint64_t value) {
  auto tx = std::make_shared<types::Transaction>();
  tx->From = key.Address();
  tx->To.bytes.fill(0x22);
  tx->Value = BigInt(value);
  tx->Nonce = nonce;
  tx->GasLimit = 21000;
  tx->GasPrice = 1;
  tx->Signature = crypto::Sign(key, types::TxHash(types::TypeRegistry::For(types::Numbering::kWallet), *tx));
  return tx;
}

// The first n senders' transfers for one block; every sender is at nonce.
std::vector<TxRef> BlockTransfers(uint32_t n, uint64_t nonce) {
  std::vector<TxRef> txs;
  for (uint32_t i = 0; i < n; ++i) txs.push_back(SignedTransfer(Senders()[i], nonce, 1000 + i));
  return txs;
}

// Transfers for blocks 1..blocks, signed on every core: signing is most of a source
// chain's setup.
std::vector<std::vector<TxRef>> ChainTransfers(uint64_t blocks, uint32_t txs) {
  std::vector<std::vector<TxRef>> out(blocks);
  if (txs == 0) return out;
  std::atomic<uint64_t> next{0};
  auto work = [&] {
    for (uint64_t b = next++; b < blocks; b = next++) out[b] = BlockTransfers(txs, b);
  };
  std::vector<std::thread> helpers;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  return out;
}

void QuietLog() {
  static const bool done = std::freopen("/dev/null", "w", stderr) != nullptr;
  (void)done;
}

blockchain::Genesis BenchGenesis() {
  blockchain::Genesis gen;
  gen.Timestamp = 1'700'000'000;
  gen.Alloc[Validator().Address().Hex()] = {"1000000000000000000000", ""};
  for (const auto& key : Senders()) gen.Alloc[key.Address().Hex()] = {"1000000000000000000000", ""};
  return gen;
}

std::filesystem::path BenchDir(const std::string& name) {
  static std::atomic<int> seq{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("orvane-p2p-bench-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(seq++));
  std::filesystem::create_directories(dir);
  return dir;
}

// A node of the bench network on a store in dir: the one validator, no slots, the network
// handler's rules, listening on a free loopback port. Waits on its head through the
// importer's head listener.
class BenchNode {
 public:
  explicit BenchNode(const std::filesystem::path& dir, blockchain::BlockLimits limits = {}) {
    auto store = storage::NewKVStore((dir / "chaindb").string());
    if (!store) std::abort();
    store_ = std::move(*store);
    cdb_ = std::make_unique<storage::ChainDB>(*store_);
    auto chain = blockchain::OpenBlockchain(*cdb_, sdb_, BenchGenesis());
    if (!chain) std::abort();
    chain_ = std::move(*chain);
    validators_.Add(std::make_shared<consensus::Validator>(consensus::Validator{Validator().Address(), 1000}));
    engine_ = std::make_unique<consensus::PoSEngine>(validators_, epochs_, 0);
    importer_ = std::make_unique<blockchain::Importer>(*chain_, executor_, *engine_, BigInt(0), limits);
    importer_->SetKnownTx([this](const types::Hash& hash, const types::Transaction& tx) {
      return mp_.Admitted(hash, tx);
    });
    importer_->SetHeadListener([this](const types::Block& block) {
      std::lock_guard lock(mu_);
      height_ = block.Header->Height;
      cv_.notify_all();
    });
    height_ = chain_->Height();
    net_ = std::make_unique<p2p::Network>(
        *importer_, mp_, p2p::NodeHandler::Options(1, chain_->GenesisHash().Hex(), true), "127.0.0.1:0");
    if (net_->Start()) std::abort();
  }
  ~BenchNode() { net_->Stop(); }
  BenchNode(const BenchNode&) = delete;
  BenchNode& operator=(const BenchNode&) = delete;

  // Whether the head reached height within timeout.
  bool WaitForHeight(uint64_t height, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return height_ >= height; });
  }

  blockchain::Blockchain& chain() { return *chain_; }
  blockchain::Importer& importer() { return *importer_; }
  p2p::Network& net() { return *net_; }
  mempool::Mempool& pool() { return mp_; }

 private:
  std::unique_ptr<storage::KVStore> store_;
  std::unique_ptr<storage::ChainDB> cdb_;
  state::StateDB sdb_;
  std::unique_ptr<blockchain::Blockchain> chain_;
  mempool::StateDBReader poolState_{sdb_};
  mempool::Mempool mp_{poolState_};
  consensus::ValidatorSet validators_;
  consensus::EpochManager epochs_{100};
  std::unique_ptr<consensus::PoSEngine> engine_;
  blockchain::Executor executor_{sdb_, 21000};
  std::unique_ptr<blockchain::Importer> importer_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t height_ = 0;  // guarded by mu_

  std::unique_ptr<p2p::Network> net_;
};

// Source chains made so far in this process, by size; removed at exit.
class SourceChains {
 public:
  ~SourceChains() {
    std::error_code ec;
    for (const auto& [size, dir] : dirs_) std::filesystem::remove_all(dir, ec);
  }

  // The folder of a chain of blocks blocks of txs transfers each, produced on first use.
  const std::filesystem::path& Get(uint64_t blocks, uint32_t txs) {
    auto& dir = dirs_[{blocks, txs}];
    if (!dir.empty()) return dir;
    dir = BenchDir("source");
    const auto transfers = ChainTransfers(blocks, txs);
    BenchNode node(dir);
    for (uint64_t b = 0; b < blocks; ++b) {
      auto produced = node.importer().Produce(Validator(), transfers[b]);
      if (!produced || produced->block.Transactions.size() != txs) std::abort();
    }
    return dir;
  }

 private:
  std::map<std::pair<uint64_t, uint32_t>, std::filesystem::path> dirs_;
};

SourceChains& Sources() {
  static SourceChains chains;
  return chains;
}

// CPU seconds used by every thread of the process so far: both nodes and the store's
// background work, which the main thread's CPU time leaves out.
double ProcessCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_p2p_catch_up(benchmark::State& state) {
  QuietLog();
  const auto blocks = static_cast<uint64_t>(state.range(0));
  const auto txs = static_cast<uint32_t>(state.range(1));
  BenchNode source(Sources().Get(blocks, txs));
  if (source.chain().Height() != blocks) std::abort();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = BenchDir("fresh");
    {
      auto fresh = std::make_unique<BenchNode>(dir);
      state.ResumeTiming();
      const double cpuBefore = ProcessCPUSeconds();
      if (fresh->net().Connect(source.net().Addr())) std::abort();
      if (!fresh->WaitForHeight(blocks, std::chrono::minutes(10))) {
        state.SkipWithError(("catch-up stopped at height " + std::to_string(fresh->chain().Height())).c_str());
      }
      cpu += ProcessCPUSeconds() - cpuBefore;
      state.PauseTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks));
  state.counters["transfers/s"] = benchmark::Counter(static_cast<double>(state.iterations() * blocks * txs),
                                                     benchmark::Counter::kIsRate);
  // What a block costs both nodes together, whatever share of the cores the run was given.
  state.counters["cpu_ms/block"] = cpu * 1e3 / static_cast<double>(state.iterations() * blocks);
}
BENCHMARK(BM_p2p_catch_up)
    ->Name("p2p_catch_up")
    ->Args({10000, 0})
    ->Args({2000, 100})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A million signed transfers: minutes to sign and produce, minutes to catch up; run once.
BENCHMARK(BM_p2p_catch_up)
    ->Name("p2p_catch_up")
    ->Args({10000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
}

void BM_p2p_propagate_block(benchmark::State& state) {
  QuietLog();
  constexpr int kPeers = 3;
  const auto txs = static_cast<uint32_t>(state.range(0));
  const auto dir = BenchDir("propagate");
  std::vector<double> millis;
  {
    BenchNode source(dir / "source");
    std::vector<std::unique_ptr<BenchNode>> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<BenchNode>(dir / std::to_string(i)));
      if (peers.back()->net().Connect(source.net().Addr())) std::abort();
    }
    while (source.net().PeerCount() < kPeers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Let the handshakes settle before the first announcement.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    uint64_t nonce = 0;
    for (auto _ : state) {
      auto produced = source.importer().Produce(Validator(), BlockTransfers(txs, nonce++));
      if (!produced) std::abort();
      const uint64_t height = produced->block.Header->Height;
      const auto start = std::chrono::steady_clock::now();
      source.net().BroadcastBlock(produced->block);
      for (auto& peer : peers) {
        if (!peer->WaitForHeight(height, std::chrono::seconds(10))) {
          state.SkipWithError(("block #" + std::to_string(height) + " did not reach every peer").c_str());
          break;
        }
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(took.count());
      millis.push_back(took.count() * 1e3);
    }
    for (auto& peer : peers) peer->net().Stop();
  }
  state.counters["p50_ms"] = Percentile(millis, 0.5);
  state.counters["p90_ms"] = Percentile(millis, 0.9);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_p2p_propagate_block)
    ->Name("p2p_propagate_block")
    ->Arg(5)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

std::vector<TxRef> Transfers(int n) {
  std::vector<TxRef> txs;
  for (int i = 0; i < n; ++i) txs.push_back(SignedTransfer(Validator(), static_cast<uint64_t>(i), 1000));
  return txs;
}

// Counts the messages its peers receive.
class Counter : public p2p::Handler {
 public:
  void HandleMessage(const std::shared_ptr<p2p::Peer>&, const p2p::Message& msg) override {
    if (msg.Type != p2p::MessageType::NewBlock) return;
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  void HandlePeerConnected(const std::shared_ptr<p2p::Peer>&) override {}
  void HandlePeerDisconnected(const std::shared_ptr<p2p::Peer>&) override {}

  void WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

void BM_p2p_broadcast_block(benchmark::State& state) {
  QuietLog();
  constexpr int kPeers = 50;
  Counter counter;
  p2p::Limits limits;  // one server dials all 50, the other takes them all
  limits.MaxInbound = kPeers;
  limits.MaxOutbound = kPeers;
  p2p::Server sender("127.0.0.1:0", nullptr, limits);
  p2p::Server receivers("127.0.0.1:0", &counter, limits);
  if (sender.Start() || receivers.Start()) std::abort();
  for (int i = 0; i < kPeers; ++i) {
    if (receivers.Connect(sender.Addr())) std::abort();
  }
  while (sender.PeerCount() < kPeers) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  types::BlockHeader genesis;
  const auto block = SignedChild(types::NewBlock(genesis, {}), Transfers(static_cast<int>(state.range(0))));
  const p2p::Message msg{p2p::MessageType::NewBlock, *types::Encode(block)};
  int64_t expected = 0;
  for (auto _ : state) {
    sender.Broadcast(msg);
    expected += kPeers;
    counter.WaitFor(expected);
  }
  state.counters["frame_bytes"] = static_cast<double>(msg.Payload.size() + p2p::kHeaderSize);
  state.SetItemsProcessed(state.iterations() * kPeers);
  sender.Stop();
  receivers.Stop();
}
BENCHMARK(BM_p2p_broadcast_block)->Name("p2p_broadcast_block")->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Counts the transactions its peers receive, a NewTx's one or a TxBatch's entries, and the
// frames that carried them.
class TxCounter : public p2p::Handler {
 public:
  void HandleMessage(const std::shared_ptr<p2p::Peer>&, const p2p::Message& msg) override {
    int64_t n = 0;
    if (msg.Type == p2p::MessageType::NewTx) n = 1;
    if (msg.Type == p2p::MessageType::TxBatch) {
      auto entries = p2p::DecodeTxBatch(msg.Payload);
      if (!entries) std::abort();
      n = static_cast<int64_t>(entries->size());
    }
    if (n == 0) return;
    std::lock_guard lock(mu_);
    txs_ += n;
    ++frames_;
    cv_.notify_all();
  }
  void HandlePeerConnected(const std::shared_ptr<p2p::Peer>&) override {}
  void HandlePeerDisconnected(const std::shared_ptr<p2p::Peer>&) override {}

  void WaitFor(int64_t txs) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return txs_ >= txs; });
  }
  int64_t frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t txs_ = 0;
  int64_t frames_ = 0;
};

void BM_p2p_relay_txs(benchmark::State& state) {
  QuietLog();
  const bool batches = state.range(0) != 0;
  constexpr int kPeers = 3;
  constexpr int kTxs = 2000;
  constexpr int kBurst = 10;
  constexpr auto kEvery = std::chrono::microseconds(2500);
  TxCounter counter;
  state::StateDB sdb;
  mempool::StateDBReader reader{sdb};
  mempool::Mempool pool{reader};
  p2p::TxRelay relay(pool, std::chrono::milliseconds(0));
  p2p::Server sender("127.0.0.1:0", nullptr);
  p2p::Server receivers("127.0.0.1:0", &counter);
  if (sender.Start() || receivers.Start()) std::abort();
  for (int i = 0; i < kPeers; ++i) {
    if (receivers.Connect(sender.Addr())) std::abort();
  }
  while (sender.PeerCount() < kPeers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const auto& peer : sender.Peers()) relay.Joined(peer, batches);

  uint64_t nonce = 0;
  int64_t expected = 0;
  double cpu = 0;
  for (auto _ : state) {
    // Unsigned: the relay neither checks nor signs. New nonces, so no peer knows them yet.
    state.PauseTiming();
    std::vector<std::pair<TxRef, types::Hash>> txs;
    for (int i = 0; i < kTxs; ++i) {
      auto tx = std::make_shared<types::Transaction>();
      tx->From = Validator().Address();
      tx->To.bytes.fill(0x22);
      tx->Value = BigInt(1);
      tx->Nonce = nonce++;
      tx->GasLimit = 21000;
      tx->GasPrice = 1;
      const types::Hash hash = types::TxHash(*tx);
      txs.emplace_back(std::move(tx), hash);
    }
    state.ResumeTiming();
    const double before = ProcessCPUSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kTxs; i += kBurst) {
      for (int j = i; j < i + kBurst; ++j) relay.Announce(txs[j].first, txs[j].second);
      next += kEvery;
      std::this_thread::sleep_until(next);
    }
    expected += int64_t{kTxs} * kPeers;
    counter.WaitFor(expected);
    cpu += ProcessCPUSeconds() - before;
  }
  const double delivered = static_cast<double>(state.iterations()) * kTxs;
  state.counters["cpu_us/tx"] = cpu * 1e6 / delivered;
  state.counters["frames/tx"] = static_cast<double>(counter.frames()) / (delivered * kPeers);
  state.SetItemsProcessed(state.iterations() * kTxs);
  relay.Stop();
  sender.Stop();
  receivers.Stop();
}
BENCHMARK(BM_p2p_relay_txs)
    ->Name("p2p_relay_txs")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One block of txs transfers: the senders' nonces 0, 1, … in turn.
const types::Block& ImportSource(uint32_t txs) {
  static std::map<uint32_t, types::Block> made;
  auto& block = made[txs];
  if (block.Header) return block;
  std::vector<TxRef> transfers;
  for (uint32_t i = 0; i < txs; ++i) transfers.push_back(SignedTransfer(Senders()[i % kSenders], i / kSenders, 1000 + i));
  const auto dir = BenchDir("import-source");
  {
    BenchNode node(dir, blockchain::BlockLimits{.MaxTxs = 0, .MaxGas = UINT64_MAX, .MaxBytes = SIZE_MAX});
    auto produced = node.importer().Produce(Validator(), transfers);
    if (!produced || produced->block.Transactions.size() != txs) std::abort();
    block = produced->block;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return block;
}

void BM_p2p_import_block(benchmark::State& state) {
  QuietLog();
  const auto txs = static_cast<uint32_t>(state.range(0));
  const bool admitted = state.range(1) != 0;
  const types::Block& block = ImportSource(txs);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = BenchDir("import");
    {
      BenchNode node(dir);
      if (admitted) {
        for (const auto& tx : block.Transactions) {
          if (node.pool().Add(std::make_shared<types::Transaction>(*tx))) std::abort();
        }
      }
      state.ResumeTiming();
      if (!node.importer().Import(block)) std::abort();
      state.PauseTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * txs);
}
BENCHMARK(BM_p2p_import_block)
    ->Name("p2p_import_block")
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_p2p_block_list_codec(benchmark::State& state) {
  types::BlockHeader genesis;
  types::Block parent = types::NewBlock(genesis, {});
  std::vector<p2p::Bytes> blocks;
  for (int64_t i = 0; i < state.range(0); ++i) {
    parent = SignedChild(parent);
    blocks.push_back(*types::Encode(parent));
  }
  for (auto _ : state) {
    auto payload = p2p::EncodeBlockList(blocks);
    auto back = p2p::DecodeBlockList(payload);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_p2p_block_list_codec)->Name("p2p_block_list_codec")->Arg(10000)->Unit(benchmark::kMillisecond);

// Two branches from genesis: n blocks of txs transfers, and n + 1 blocks of other transfers
// (values differ), made once per process on nodes of their own.
struct Branches {
  std::vector<types::Block> held;
  std::vector<types::Block> longer;
};

const Branches& ReorgBranches(uint64_t n, uint32_t txs) {
  static std::map<std::pair<uint64_t, uint32_t>, Branches> made;
  auto& b = made[{n, txs}];
  if (!b.longer.empty()) return b;
  for (auto [count, value, out] : {std::tuple{n, uint64_t{1000}, &b.held}, std::tuple{n + 1, uint64_t{2000}, &b.longer}}) {
    const auto dir = BenchDir("branch");
    {
      BenchNode node(dir);
      for (uint64_t i = 0; i < count; ++i) {
        std::vector<TxRef> block;
        for (uint32_t k = 0; k < txs; ++k) block.push_back(SignedTransfer(Senders()[k], i, value + k));
        auto produced = node.importer().Produce(Validator(), block);
        if (!produced || produced->block.Transactions.size() != txs) std::abort();
        out->push_back(produced->block);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return b;
}

void BM_reorg(benchmark::State& state, bool switchBranch) {
  QuietLog();
  const auto n = static_cast<uint64_t>(state.range(0));
  const auto txs = static_cast<uint32_t>(state.range(1));
  const Branches& branches = ReorgBranches(n, txs);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = BenchDir("reorg");
    {
      auto node = std::make_unique<BenchNode>(dir);
      if (switchBranch && node->importer().ImportRange(branches.held).err) std::abort();
      state.ResumeTiming();
      if (switchBranch) {
        if (!node->importer().Reorg(branches.longer)) std::abort();
      } else if (node->importer().ImportRange(branches.longer).err) {
        std::abort();
      }
      state.PauseTiming();
      if (node->chain().CurrentHash() != types::BlockHash(branches.longer.back())) std::abort();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n + 1));
}
BENCHMARK_CAPTURE(BM_reorg, switch, true)
    ->Name("reorg_switch")
    ->Args({32, 100})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_reorg, fresh_import, false)
    ->Name("reorg_fresh_import")
    ->Args({32, 100})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Blocks at heights around a head, each a distinct header; sizes are given to the store.
types::Block SideBlock(uint64_t height, uint64_t n) {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = height;
  h.PrevBlockHash.bytes[0] = static_cast<uint8_t>(n);
  h.PrevBlockHash.bytes[1] = static_cast<uint8_t>(n >> 8);
  h.PrevBlockHash.bytes[2] = static_cast<uint8_t>(n >> 16);
  h.PrevBlockHash.bytes[3] = static_cast<uint8_t>(n >> 24);
  return types::NewBlock(h, {});
}

void BM_side_blocks_add_full(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 10;
  const uint64_t head = 10'000;
  blockchain::SideBlocks side;
  uint64_t n = 0;
  // Full: every peer's share used, heights spread over the whole window.
  while (side.Bytes() + bytes <= side.limits().MaxBytes) {
    const uint64_t height = head - 63 + n % 1063;
    if (!side.Add(SideBlock(height, n), bytes, n % 64, false, head)) std::abort();
    ++n;
  }
  constexpr size_t kOffers = 20'000;
  std::vector<types::Block> next;
  for (uint64_t i = 0; i < kOffers; ++i) next.push_back(SideBlock(head + 1 + i % 5, n + i));
  size_t i = 0, kept = 0;
  for (auto _ : state) {
    kept += side.Add(next[i], bytes, 1000 + i % 8, false, head) ? 1 : 0;
    ++i;
  }
  state.counters["taken"] = static_cast<double>(kept) / static_cast<double>(i);
  state.counters["kept"] = static_cast<double>(side.Size());
  state.counters["MiB"] = static_cast<double>(side.Bytes()) / (1 << 20);
}
BENCHMARK(BM_side_blocks_add_full)
    ->Name("side_blocks_add_full")
    ->Arg(8)
    ->Arg(1024)
    ->Iterations(20'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
