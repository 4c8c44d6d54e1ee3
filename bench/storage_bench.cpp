// Storage benchmarks:
//   storage_put_block      PutBlock of a block with N transactions (one write batch).
//   storage_get_block      GetBlockByHeight of that block (read and decode).
//   storage_put_get_block  both in turn, as a produced block is stored and then served.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/storage/chain_db.hpp"

namespace {

using namespace orvane;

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
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = storage::NewKVStore((dir / "chaindb").string());
    if (!opened) std::abort();
    store = std::move(*opened);
    cdb = std::make_unique<storage::ChainDB>(*store);
  }
  ~TempStore() {
    cdb.reset();
    store.reset();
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
    block.Header->Height = height++;
    if (auto err = ts.cdb->PutBlock(block)) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(storage_put_block)->Arg(100)->Unit(benchmark::kMicrosecond);

void storage_get_block(benchmark::State& state) {
  TempStore ts;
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
    auto got = ts.cdb->GetBlockByHeight(height++);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(storage_put_get_block)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
