// The block production tick as the node runs it, on states of N funded accounts:
//   node_tick  one whole tick with 100 pending transfers from distinct senders: selection,
//              block creation, execution, both state roots, signing, and the commit: one
//              synced RocksDB write of the block, its transaction index and its state
//              changes, in a store in a temporary folder. Filling the pool (signing,
//              admission) is off the clock. bytes_per_block is what each commit handed the
//              store (the batch's size, as the write-ahead log receives it), and
//              bytes_per_transfer the same per transfer.
//   node_data_folder  the data folder's size on disk after 100 blocks, empty or of 100
//              transfers each, with the store as the node tunes it, with the engine's
//              defaults, and with each setting in turn set back to the engine's default:
//              disk_open is what the files take while the store is open (preallocation
//              included), a second after the last block, disk_closed after it closed, both
//              counted in allocated blocks as du counts them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_accounts.hpp"
#include "cmd/orvane-node/node.hpp"

namespace {

using namespace orvane;
using bench::AccountAddress;

constexpr int kTxs = 100;

// Keeps the bench's own output readable while ticks log a line per block.
class QuietStderr {
 public:
  QuietStderr() : devnull_(open("/dev/null", O_WRONLY)), saved_(dup(2)) { dup2(devnull_, 2); }
  ~QuietStderr() {
    dup2(saved_, 2);
    close(saved_);
    close(devnull_);
  }

 private:
  int devnull_;
  int saved_;
};

// Fills the pool with one transfer from each sender, signed, at the sender's next nonce.
void FillPool(node::Node& n, const std::vector<crypto::KeyPair>& senders) {
  for (size_t i = 0; i < senders.size(); ++i) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From = senders[i].Address();
    tx->To = AccountAddress(static_cast<uint32_t>(i) * 7);
    tx->Value = BigInt(static_cast<uint64_t>(1000 + i));
    tx->Nonce = n.State().GetNonce(tx->From);
    tx->GasLimit = 21000;
    tx->GasPrice = 1 + static_cast<uint64_t>(i);
    tx->Signature = crypto::Sign(senders[i], types::TxHash(*tx));
    (void)n.Mempool().Add(tx);
  }
}

void BM_NodeTick(benchmark::State& st) {
  QuietStderr quiet;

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
    FillPool(n, senders);
    st.ResumeTiming();
    n.Tick();
  }
  if (n.Mempool().Len() != 0) st.SkipWithError("transactions left in the pool");
  const auto written = static_cast<double>(n.Store().BytesWritten() - writtenBefore);
  st.counters["bytes_per_block"] = benchmark::Counter(written, benchmark::Counter::kAvgIterations);
  st.counters["bytes_per_transfer"] = benchmark::Counter(written / kTxs, benchmark::Counter::kAvgIterations);

  n.CloseStore();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NodeTick)->Name("node_tick")->Arg(200)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Bytes the files under dir take on disk, as du counts them: allocated blocks, so that space
// reserved ahead of the data counts and holes do not.
uint64_t DiskUsage(const std::filesystem::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat sb {};
    if (lstat(entry.path().c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
      total += static_cast<uint64_t>(sb.st_blocks) * 512;
    }
  }
  return total;
}

struct TuningCase {
  const char* name;
  storage::StoreTuning tuning;
};

std::vector<TuningCase> TuningCases() {
  const storage::StoreTuning ours;
  const storage::StoreTuning engine = storage::StoreTuning::EngineDefaults();
  std::vector<TuningCase> cases = {{"ours", ours}, {"engine_defaults", engine}};
  auto with = [&](const char* name, auto field) {
    storage::StoreTuning t = ours;
    t.*field = engine.*field;
    cases.push_back({name, t});
  };
  with("engine_write_buffer_size", &storage::StoreTuning::writeBufferSize);
  with("engine_manifest_preallocation", &storage::StoreTuning::manifestPreallocationSize);
  with("engine_max_manifest_size", &storage::StoreTuning::maxManifestFileSize);
  with("engine_info_log", &storage::StoreTuning::quietLog);
  with("engine_paranoid_checks", &storage::StoreTuning::paranoidChecks);
  with("engine_table_compression", &storage::StoreTuning::zstdTables);
  return cases;
}

void BM_NodeDataFolder(benchmark::State& st) {
  const TuningCase tc = TuningCases().at(static_cast<size_t>(st.range(0)));
  const int txs = static_cast<int>(st.range(1));
  QuietStderr quiet;
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-folder-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    st.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = tmpl;
  uint64_t diskOpen = 0;
  uint64_t diskClosed = 0;
  for (auto _ : st) {
    std::filesystem::remove_all(dir / "chaindb");
    config::Config cfg = config::DefaultConfig();
    cfg.DataDir = dir.string();
    auto store = storage::NewKVStore((dir / "chaindb").string(), tc.tuning);
    if (!store) {
      st.SkipWithError(store.error().message().c_str());
      break;
    }
    std::vector<crypto::KeyPair> senders;
    std::optional<crypto::KeyPair> faucet = *crypto::GenerateKeyPair();
    for (int i = 0; i < txs; ++i) senders.push_back(*crypto::GenerateKeyPair());
    auto node = node::Node::New(cfg, std::move(*store), node::NodeKeys{*crypto::GenerateKeyPair(), faucet});
    node::Node& n = **node;
    for (const auto& s : senders) (void)n.State().AddBalance(s.Address(), BigInt::Pow(10, 20));
    for (int b = 0; b < 100; ++b) {
      FillPool(n, senders);
      n.Tick();
    }
    if (n.Chain().Height() != 100) st.SkipWithError("the chain did not reach 100 blocks");
    // Measured as the store sits between blocks: a flush or compaction still running holds
    // its input and output at once for a moment.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    diskOpen = DiskUsage(dir / "chaindb");
    n.CloseStore();
    diskClosed = DiskUsage(dir / "chaindb");
  }
  st.SetLabel(tc.name);
  st.counters["disk_open"] = benchmark::Counter(static_cast<double>(diskOpen), benchmark::Counter::kDefaults,
                                                benchmark::Counter::kIs1024);
  st.counters["disk_closed"] = benchmark::Counter(static_cast<double>(diskClosed), benchmark::Counter::kDefaults,
                                                  benchmark::Counter::kIs1024);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_NodeDataFolder)
    ->Name("node_data_folder")
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
