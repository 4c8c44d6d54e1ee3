// Storage benchmarks:
//   storage_put_block      PutBlock of a block with N transactions (one write batch).
//   storage_get_block      GetBlockByHeight of that block (read and decode).
//   storage_put_get_block  both in turn, as a produced block is stored and then served.
//   storage_get_logs       a log query for one address over 10,000 blocks holding 100,000
//                          logs of ten addresses (10,000 of them match), as orvane_getLogs
//                          runs it; Arg(1) adds a first-topic filter that keeps half.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/storage/chain_db.hpp"
#include "core/storage/log_index.hpp"

namespace {

using namespace orvane;

// Senders are filled with i and recipients with i + 100, so for 100 transactions they run over 0
// to 99 and 100 to 199 and do not overlap. The cast to a byte makes the addresses repeat from 256
// transactions on.
types::Block MakeBlock(uint64_t height, int txs) {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = height;
  h.Timestamp = 1700000000;
  h.PrevBlockHash.bytes.fill(0x01);
  h.StateRoot.bytes.fill(0x02);
  h.ValidatorAddr.bytes.fill(0x03);
  std::vector<std::shared_ptr<types::Transaction>> list;
  for (int i = 0; i < txs; ++i) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From.bytes.fill(static_cast<uint8_t>(i));
    tx->To.bytes.fill(static_cast<uint8_t>(i + 100));
    tx->Value = BigInt(uint64_t{1000000000000000000});
    tx->Nonce = static_cast<uint64_t>(i);
    tx->GasLimit = 21000;
    tx->GasPrice = 1000000000;
    tx->Signature.fill(0x5a);
    list.push_back(std::move(tx));
  }
  return types::NewBlock(h, std::move(list));
}

// A store in a fresh temporary folder, removed afterwards.
struct TempStore {
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and `dir` can be set only
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = storage::NewKVStore((dir / "chaindb").string());
    if (!opened) std::abort();
    store = std::move(*opened);
    cdb = std::make_unique<storage::ChainDB>(*store);
  }
  ~TempStore() {
    // cdb was built on *store and has to go first; the folder is removed only once the store is
    // closed.
    cdb.reset();
    store.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::unique_ptr<storage::KVStore> store;
  std::unique_ptr<storage::ChainDB> cdb;
};

void storage_put_block(benchmark::State& state) {
  TempStore ts;
  types::Block block = MakeBlock(1, static_cast<int>(state.range(0)));
  uint64_t height = 1;
  for (auto _ : state) {
    // A new height each time makes every iteration store a further block instead of overwriting
    // the first; the transactions are built once, outside the timed loop.
    block.Header->Height = height++;
    if (auto err = ts.cdb->PutBlock(block)) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(storage_put_block)->Arg(100)->Unit(benchmark::kMicrosecond);

void storage_get_block(benchmark::State& state) {
  TempStore ts;
  // PutBlock returns an error that tests true on failure, so this aborts when the block was not
  // stored.
  if (ts.cdb->PutBlock(MakeBlock(1, static_cast<int>(state.range(0))))) std::abort();
  for (auto _ : state) {
    auto block = ts.cdb->GetBlockByHeight(1);
    if (!block) state.SkipWithError(block.error().message().c_str());
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(storage_get_block)->Arg(100)->Unit(benchmark::kMicrosecond);

void storage_put_get_block(benchmark::State& state) {
  TempStore ts;
  types::Block block = MakeBlock(1, static_cast<int>(state.range(0)));
  uint64_t height = 1;
  for (auto _ : state) {
    block.Header->Height = height;
    if (auto err = ts.cdb->PutBlock(block)) state.SkipWithError(err.message().c_str());
    // The height advances only here, after the read, so each pass reads back the very block it has
    // just written.
    auto got = ts.cdb->GetBlockByHeight(height++);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(storage_put_get_block)->Arg(100)->Unit(benchmark::kMicrosecond);

void storage_get_logs(benchmark::State& state) {
  TempStore ts;
  constexpr uint64_t kBlocks = 10000;
  constexpr int kLogsPerBlock = 10;
  types::Hash even, odd;
  even.bytes.fill(0xe0);
  odd.bytes.fill(0x0d);
  storage::Batch batch = ts.store->NewBatch();
  for (uint64_t h = 1; h <= kBlocks; ++h) {
    types::Receipt r;
    r.Success = true;
    r.TxHash.bytes.fill(static_cast<uint8_t>(h));
    for (int i = 0; i < kLogsPerBlock; ++i) {
      types::Log log;
      log.Address.bytes.fill(static_cast<uint8_t>(i + 1));
      // The first topic follows the parity of the height, so of the 10,000 logs of one address the
      // 5,000 in even blocks carry `even`.
      log.Topics = {h % 2 == 0 ? even : odd, r.TxHash};
      log.Data.assign(32, 0x42);
      r.Logs.push_back(std::move(log));
    }
    storage::LogIndex::AddLogs(batch, h, {r});
    // Committing every 1,000 blocks keeps a batch at 10,000 logs. kBlocks must stay a multiple of
    // 1,000, since logs added after the last commit would not reach the store.
    if (h % 1000 == 0) {
      if (batch.Commit()) std::abort();
      batch = ts.store->NewBatch();
    }
  }
  storage::LogIndex index(*ts.store);
  storage::LogFilter filter;
  filter.From = 1;
  filter.To = kBlocks;
  filter.Addresses.resize(1);
  // Matches the log with i = 0, whose address is filled with i + 1 = 1: one log per block.
  filter.Addresses[0].bytes.fill(0x01);
  if (state.range(0) == 1) filter.Topics = {{even}};
  size_t found = 0;
  for (auto _ : state) {
    // The limit equals the number of logs stored, so it cannot cut off a result.
    auto logs = index.Query(filter, 100000);
    if (!logs) state.SkipWithError(logs.error().message().c_str());
    found = logs ? logs->size() : 0;
    benchmark::DoNotOptimize(logs);
  }
  // Shows whether the query found what the setup implies: 10,000 logs for Arg(0) and 5,000 for
  // Arg(1).
  state.counters["logs"] = static_cast<double>(found);
}
BENCHMARK(storage_get_logs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
