// The block production tick as the node runs it, on states of N funded accounts:
//   node_tick  one whole tick with 100 pending transfers from distinct senders: selection,
//              block creation, execution, both state roots, signing, and the commit: one
//              synced RocksDB write of the block, its transaction index and its state
//              changes, in a store in a temporary folder. Filling the pool (signing,
//              admission) is off the clock. bytes_per_block is what each commit handed the
//              store (the batch's size, as the write-ahead log receives it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "bench_accounts.hpp"
#include "cmd/orvane-node/node.hpp"

namespace {

using namespace orvane;
using bench::AccountAddress;

constexpr int kTxs = 100;

void BM_NodeTick(benchmark::State& st) {
  // The tick logs a line per block; keep the benchmark's own output readable.
  int devnull = open("/dev/null", O_WRONLY);
  int savedErr = dup(2);
  dup2(devnull, 2);

  auto dir = std::filesystem::temp_directory_path() / ("orvane-node-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  config::Config cfg = config::DefaultConfig();
  cfg.DataDir = dir.string();
  auto store = storage::NewKVStore(dir.string() + "/chaindb");
  auto node = node::Node::New(cfg, std::move(*store),
                              node::NodeKeys{*crypto::GenerateKeyPair(), *crypto::GenerateKeyPair()});
  node::Node& n = **node;

  const int64_t accounts = st.range(0);
  for (int64_t i = 0; i < accounts - kTxs; ++i) {
    (void)n.State().AddBalance(AccountAddress(static_cast<uint32_t>(i)), BigInt(1000000));
  }
  std::vector<crypto::KeyPair> senders;
  for (int i = 0; i < kTxs; ++i) {
    senders.push_back(*crypto::GenerateKeyPair());
    (void)n.State().AddBalance(senders.back().Address(), BigInt::Pow(10, 20));
  }
  // The funding above is committed by a first block of its own, off the clock, so that each
  // measured block writes what a block of transfers writes.
  n.Tick();
  const uint64_t writtenBefore = n.Store().BytesWritten();

  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < kTxs; ++i) {
      auto tx = std::make_shared<types::Transaction>();
      tx->From = senders[i].Address();
      tx->To = AccountAddress(static_cast<uint32_t>(i) * 7);
      tx->Value = BigInt(1000 + i);
      tx->Nonce = n.State().GetNonce(tx->From);
      tx->GasLimit = 21000;
      tx->GasPrice = 1 + static_cast<uint64_t>(i);
      tx->Signature = crypto::Sign(senders[i], types::TxHash(*tx));
      (void)n.Mempool().Add(tx);
    }
    st.ResumeTiming();
    n.Tick();
  }
  if (n.Mempool().Len() != 0) st.SkipWithError("transactions left in the pool");
  st.counters["bytes_per_block"] = benchmark::Counter(
      static_cast<double>(n.Store().BytesWritten() - writtenBefore), benchmark::Counter::kAvgIterations);

  n.CloseStore();
  std::filesystem::remove_all(dir);
  dup2(savedErr, 2);
  close(savedErr);
  close(devnull);
}
BENCHMARK(BM_NodeTick)->Name("node_tick")->Arg(200)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
