// Chain and execution benchmarks, on states of N funded accounts:
//   blockchain_execute_block      ExecuteBlock of 100 plain transfers (distinct senders),
//                                 the reward included.
//   blockchain_execute_and_append the same, then the state root after the block, and
//                                 AddBlock with its store write: the tick minus selection,
//                                 block creation and signing.
// Each iteration starts again from the same state, restored from a snapshot off the clock.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/executor.hpp"
#include "core/state/state_db.hpp"
#include "bench_accounts.hpp"

namespace {

using namespace orvane;
using bench::AccountAddress;

constexpr int kTxs = 100;

void Fund(state::StateDB& sdb, int accounts) {
  BigInt balance = BigInt::Pow(BigInt(10), 24);
  for (int i = 0; i < accounts; ++i) {
    if (sdb.AddBalance(AccountAddress(static_cast<uint32_t>(i)), balance)) std::abort();
  }
}

// 100 transfers from the first 100 accounts to the next 100 (wrapping on small states).
std::vector<std::shared_ptr<types::Transaction>> Transfers(int accounts) {
  std::vector<std::shared_ptr<types::Transaction>> txs;
  for (int i = 0; i < kTxs; ++i) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From = AccountAddress(static_cast<uint32_t>(i));
    tx->To = AccountAddress(static_cast<uint32_t>((i + kTxs) % accounts));
    tx->Value = BigInt(uint64_t{1000000000000000000});
    tx->Nonce = 0;
    tx->GasLimit = 21000;
    tx->GasPrice = 1000000000;
    txs.push_back(std::move(tx));
  }
  return txs;
}

void blockchain_execute_block(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  state::StateDB sdb;
  Fund(sdb, accounts);
  (void)sdb.StateRoot();
  auto base = sdb.Snapshot();
  blockchain::Executor executor(sdb, 21000);
  types::BlockHeader h;
  h.Version = 1;
  h.Height = 1;
  h.ValidatorAddr = AccountAddress(0);
  types::Block block = types::NewBlock(h, Transfers(accounts));
  BigInt reward = BigInt::Pow(BigInt(10), 18) * BigInt(2);

  for (auto _ : state) {
    auto receipts = executor.ExecuteBlock(block, reward);
    if (!receipts) state.SkipWithError(receipts.error().message().c_str());
    benchmark::DoNotOptimize(receipts);
    state.PauseTiming();
    sdb.RevertToSnapshot(base);
    state.ResumeTiming();
  }
}
BENCHMARK(blockchain_execute_block)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

void blockchain_execute_and_append(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  std::filesystem::path dir = tmpl;
  {
    auto store = storage::NewKVStore((dir / "chaindb").string());
    if (!store) std::abort();
    storage::ChainDB cdb(**store);
    state::StateDB sdb;
    blockchain::Genesis genesis;
    auto chain = blockchain::NewBlockchain(cdb, sdb, genesis);
    if (!chain) std::abort();
    Fund(sdb, accounts);
    (void)sdb.StateRoot();
    auto base = sdb.Snapshot();
    blockchain::Executor executor(sdb, 21000);
    auto txs = Transfers(accounts);
    BigInt reward = BigInt::Pow(BigInt(10), 18) * BigInt(2);

    for (auto _ : state) {
      types::Block prev = (*chain)->CurrentBlock();
      types::BlockHeader h;
      h.Version = 1;
      h.Height = prev.Header->Height + 1;
      h.PrevBlockHash = (*chain)->CurrentHash();
      h.StateRoot = sdb.StateRoot();
      h.ValidatorAddr = AccountAddress(0);
      types::Block block = types::NewBlock(h, txs);
      auto receipts = executor.ExecuteBlock(block, reward);
      if (!receipts) state.SkipWithError(receipts.error().message().c_str());
      block.Header->StateRoot = sdb.StateRoot();
      if (auto err = (*chain)->AddBlock(block)) state.SkipWithError(err.message().c_str());
      state.PauseTiming();
      sdb.RevertToSnapshot(base);
      (void)sdb.StateRoot();
      state.ResumeTiming();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(blockchain_execute_and_append)
    ->Arg(200)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
