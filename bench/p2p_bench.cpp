// Peer-to-peer benchmarks over loopback, real sockets and stores:
//   p2p_sync_blocks/<n>          a node at height n answers the GetBlocks of a fresh node
//                                that greets it at height 0; timed from Connect until the
//                                asking node's head reaches n (request, answer, decoding,
//                                signature checks and store writes). Items are blocks.
//   p2p_broadcast_block/<txs>    one block of txs signed transfers broadcast to 50
//                                connected peers; timed until all 50 have read it.
//   p2p_block_list_codec/<n>     encoding and decoding a Blocks payload of n blocks.
// The node log goes to /dev/null so the figures stay readable; its writes are still paid.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/blockchain/chain.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/keys.hpp"
#include "core/mempool/mempool.hpp"
#include "core/p2p/network.hpp"
#include "core/p2p/payload.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"

namespace {

using namespace orvane;

const crypto::KeyPair& Validator() {
  static const crypto::KeyPair key = [] {
    std::array<uint8_t, 32> priv{};
    priv[0] = 0x42;
    priv[31] = 1;
    return *crypto::KeyPairFromPrivateKey(priv);
  }();
  return key;
}

types::Block SignedChild(const types::Block& parent, std::vector<std::shared_ptr<types::Transaction>> txs = {}) {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = parent.Header->Height + 1;
  h.Timestamp = parent.Header->Timestamp + 5;
  h.PrevBlockHash = types::BlockHash(parent);
  h.StateRoot = parent.Header->StateRoot;
  h.ValidatorAddr = Validator().Address();
  consensus::SignBlockHeader(h, Validator());
  return types::NewBlock(h, std::move(txs));
}

std::vector<std::shared_ptr<types::Transaction>> Transfers(int n) {
  std::vector<std::shared_ptr<types::Transaction>> txs;
  for (int i = 0; i < n; ++i) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From = Validator().Address();
    tx->To.bytes.fill(0x22);
    tx->Value = BigInt(1000 + i);
    tx->Nonce = static_cast<uint64_t>(i);
    tx->GasLimit = 21000;
    tx->GasPrice = 1;
    tx->Signature = crypto::Sign(Validator(), types::TxHash(*tx));
    txs.push_back(tx);
  }
  return txs;
}

void QuietLog() {
  static const bool done = std::freopen("/dev/null", "w", stderr) != nullptr;
  (void)done;
}

class Node {
 public:
  explicit Node(const std::filesystem::path& dir) {
    store_ = std::move(*storage::NewKVStore(dir.string()));
    cdb_ = std::make_unique<storage::ChainDB>(*store_);
    blockchain::Genesis gen;
    gen.Alloc[Validator().Address().Hex()] = {"1000000000000000000000", ""};
    chain_ = std::move(*blockchain::NewBlockchain(*cdb_, sdb_, gen));
    validators_.Add(std::make_shared<consensus::Validator>(consensus::Validator{Validator().Address(), 1000}));
    net_ = std::make_unique<p2p::Network>(*chain_, mp_, validators_, 1, "127.0.0.1:0");
    if (auto err = net_->Start()) std::abort();
  }
  ~Node() { net_->Stop(); }

  blockchain::Blockchain& chain() { return *chain_; }
  p2p::Network& net() { return *net_; }
  types::Hash genesis() const { return types::BlockHash(*chain_->GetBlockByHeight(0)); }

 private:
  std::unique_ptr<storage::KVStore> store_;
  std::unique_ptr<storage::ChainDB> cdb_;
  state::StateDB sdb_;
  std::unique_ptr<blockchain::Blockchain> chain_;
  mempool::StateDBReader poolState_{sdb_};
  mempool::Mempool mp_{poolState_};
  consensus::ValidatorSet validators_;
  std::unique_ptr<p2p::Network> net_;
};

std::filesystem::path BenchDir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("orvane-p2p-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir;
}

constexpr int kSyncRounds = 3;

// Every node makes its own genesis with the current second, so the server and one fresh
// node per round are made together until their genesis blocks agree.
void BM_p2p_sync_blocks(benchmark::State& state) {
  QuietLog();
  const auto n = static_cast<uint64_t>(state.range(0));
  const auto dir = BenchDir();
  std::vector<std::unique_ptr<Node>> nodes;
  for (int attempt = 0; attempt < 10; ++attempt) {
    nodes.clear();
    for (int i = 0; i <= kSyncRounds; ++i) {
      nodes.push_back(std::make_unique<Node>(dir / (std::to_string(attempt) + "-" + std::to_string(i))));
    }
    bool same = true;
    for (const auto& node : nodes) same = same && node->genesis() == nodes[0]->genesis();
    if (same) break;
  }
  Node& server = *nodes[0];
  for (uint64_t h = 0; h < n; ++h) {
    if (server.chain().AddBlock(SignedChild(server.chain().CurrentBlock()))) std::abort();
  }

  int round = 1;
  for (auto _ : state) {
    Node& fresh = *nodes[round++];
    if (fresh.net().Connect(server.net().Addr())) std::abort();
    // One answer carries at most 10 MiB: a catch-up that stalls short of n is reported.
    uint64_t last = 0;
    auto progress = std::chrono::steady_clock::now();
    while (fresh.chain().Height() < n) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (fresh.chain().Height() != last) {
        last = fresh.chain().Height();
        progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - progress > std::chrono::seconds(10)) {
        state.SkipWithError(("catch-up stopped at height " + std::to_string(last)).c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  nodes.clear();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_p2p_sync_blocks)
    ->Name("p2p_sync_blocks")
    ->Arg(10000)
    ->Iterations(kSyncRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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

}  // namespace
