// Chain and execution benchmarks, on states of N funded accounts:
//   blockchain_execute_block      ExecuteBlock of 100 plain transfers (distinct senders),
//                                 the reward included.
//   blockchain_execute_and_append the same, then the state root after the block, and
//                                 Commit with its synced store write: the tick minus
//                                 selection, block creation and signing. Each iteration
//                                 starts again from the same state, restored from a
//                                 snapshot off the clock.
//   blockchain_resume             a node's start on a chain of 10,000 blocks and 100,000
//                                 accounts: opening the store, OpenBlockchain reading the
//                                 head, loading the whole state and checking its root
//                                 (store_open_ms: the part spent opening the store). The
//                                 chain is built once per run, off the clock (a few minutes:
//                                 every block hashes the state and is synced), in a
//                                 temporary folder; the operating system's cache holds its
//                                 files, as after a quick restart.
//   blockchain_evm_token_block    rules 1: ExecuteBlock of 1,000 transfers of the committed
//                                 Token contract from 1,000 holders (each its own sender) to
//                                 1,000 new holders, the reward and the state root after it
//                                 included; each iteration starts again from the same state,
//                                 restored from a snapshot off the clock. Reports txs/s.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/blockchain/chain.hpp"
#include "core/abi/artifact.hpp"
#include "core/abi/signature.hpp"
#include "core/blockchain/evm_executor.hpp"
#include "core/blockchain/executor.hpp"
#include "core/evm/executor.hpp"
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
    auto chain = blockchain::OpenBlockchain(cdb, sdb, genesis);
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
      if (receipts) {
        if (auto err = (*chain)->Commit(block, std::move(*receipts))) {
          state.SkipWithError(err.message().c_str());
        }
      }
      state.PauseTiming();
      // The next block rebuilds on the same state; what the commit marked written is
      // rewritten, which costs the store the same.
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

constexpr int kResumeBlocks = 10000;
constexpr int kResumeAccounts = 100000;
constexpr int kResumeSenders = 100;

// A chain left in a folder as the node leaves it, removed when the program ends.
class ResumeFixture {
 public:
  static const ResumeFixture& Get() {
    static ResumeFixture fixture;
    return fixture;
  }
  ~ResumeFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string StorePath() const { return (dir_ / "chaindb").string(); }
  // A fresh copy of the store as the chain left it, so that every open finds what a restart
  // finds: the write-ahead log's tail still to replay.
  std::string FreshCopy() const {
    const std::filesystem::path copy = dir_ / "copy";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(StorePath(), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy.string();
  }
  const blockchain::Genesis& Genesis() const { return genesis_; }
  types::Hash HeadHash() const { return head_; }

 private:
  // kResumeSenders accounts funded at genesis pay kResumeAccounts / kResumeBlocks new
  // accounts in every block, so the state grows to its full size over the chain and each
  // block leaves what a block of transfers leaves: changed accounts, transactions, receipts.
  ResumeFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-resume-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    for (int i = 0; i < kResumeSenders; ++i) {
      genesis_.Alloc[AccountAddress(static_cast<uint32_t>(i)).Hex()] = {"1000000000000000000000000", ""};
    }
    auto store = storage::NewKVStore(StorePath());
    if (!store) std::abort();
    storage::ChainDB cdb(**store);
    state::StateDB sdb;
    auto chain = blockchain::OpenBlockchain(cdb, sdb, genesis_);
    if (!chain) std::abort();
    blockchain::Executor executor(sdb, 21000);
    const BigInt reward = BigInt::Pow(BigInt(10), 18) * BigInt(2);
    constexpr int kPerBlock = kResumeAccounts / kResumeBlocks;
    uint32_t next = kResumeSenders;
    for (int b = 1; b <= kResumeBlocks; ++b) {
      std::vector<std::shared_ptr<types::Transaction>> txs;
      for (int i = 0; i < kPerBlock; ++i) {
        auto tx = std::make_shared<types::Transaction>();
        tx->From = AccountAddress(static_cast<uint32_t>((b * kPerBlock + i) % kResumeSenders));
        tx->To = AccountAddress(next++);
        tx->Value = BigInt(uint64_t{1000000000000000});
        tx->Nonce = sdb.GetNonce(tx->From);  // the senders of one block are distinct
        tx->GasLimit = 21000;
        tx->GasPrice = 1000000000;
        txs.push_back(std::move(tx));
      }
      types::BlockHeader h;
      h.Version = 1;
      h.Height = static_cast<uint64_t>(b);
      h.PrevBlockHash = (*chain)->CurrentHash();
      h.Timestamp = 1700000000 + b;
      h.ValidatorAddr = AccountAddress(0);
      types::Block block = types::NewBlock(h, std::move(txs));
      auto receipts = executor.ExecuteBlock(block, reward);
      if (!receipts) std::abort();
      block.Header->StateRoot = sdb.StateRoot();
      if ((*chain)->Commit(block, std::move(*receipts))) std::abort();
    }
    head_ = (*chain)->CurrentHash();
    chain->reset();
    if ((*store)->Close()) std::abort();
  }

  std::filesystem::path dir_;
  blockchain::Genesis genesis_;
  types::Hash head_;
};

void blockchain_resume(benchmark::State& state) {
  const ResumeFixture& fixture = ResumeFixture::Get();
  std::chrono::steady_clock::duration storeOpen{};
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fixture.FreshCopy();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto store = storage::NewKVStore(path);
    storeOpen += std::chrono::steady_clock::now() - start;
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      break;
    }
    storage::ChainDB cdb(**store);
    state::StateDB sdb;
    auto chain = blockchain::OpenBlockchain(cdb, sdb, fixture.Genesis());
    if (!chain || (*chain)->origin() != blockchain::Blockchain::Origin::kResumed ||
        (*chain)->Height() != kResumeBlocks || (*chain)->CurrentHash() != fixture.HeadHash()) {
      state.SkipWithError("the chain did not resume at its head");
      break;
    }
    state.PauseTiming();
    // Closing (and freeing the state) is not part of the start.
    chain->reset();
    (void)(*store)->Close();  // a copy: nothing to lose
    store->reset();
    state.ResumeTiming();
  }
  // Of the whole, the part spent opening the store (the engine's recovery and checks).
  state.counters["store_open_ms"] = benchmark::Counter(
      std::chrono::duration<double, std::milli>(storeOpen).count(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(blockchain_resume)->Unit(benchmark::kMillisecond)->Iterations(5);

// --- Rules 1 ---

constexpr int kTokenTransfers = 1000;

std::vector<uint8_t> CallData(std::string_view signature, std::vector<abi::Value> args) {
  auto f = abi::ParseFunctionSignature(signature);
  if (!f) std::abort();
  auto data = abi::EncodeCall(*f, args);
  if (!data) std::abort();
  return *data;
}

types::Block TokenBlock(uint64_t height, std::vector<std::shared_ptr<types::Transaction>> txs) {
  types::BlockHeader header;
  header.Height = height;
  header.Timestamp = 1'700'000'000 + static_cast<int64_t>(height);
  header.ValidatorAddr = AccountAddress(999'999);
  return types::NewBlock(header, std::move(txs));
}

std::shared_ptr<types::Transaction> TokenTx(const types::Address& from, uint64_t nonce,
                                            const types::Address& to, std::vector<uint8_t> data) {
  auto tx = std::make_shared<types::Transaction>();
  tx->From = from;
  tx->To = to;
  tx->Value = BigInt(0);
  tx->Nonce = nonce;
  tx->GasLimit = 200'000;
  tx->GasPrice = 1;
  tx->Data = std::move(data);
  return tx;
}

void blockchain_evm_token_block(benchmark::State& state) {
  state::StateDB sdb(types::Rules::k1);
  Fund(sdb, kTokenTransfers + 1);
  blockchain::EvmExecutor executor(sdb, nullptr, {.ChainID = 7'734'919'262, .BlockGasLimit = 1'000'000'000});
  auto token = abi::LoadArtifact(ORVANE_CONTRACTS_DIR "/Token.json");
  if (!token) std::abort();
  auto deploy = abi::DeployData(*token, std::vector<abi::Value>{abi::Value::String("Bench"), abi::Value::String("B"),
                                                                abi::Value::Uint(BigInt::Pow(BigInt(10), 30))});
  if (!deploy) std::abort();
  // The deployer (the last account) hands tokens to the 1,000 senders.
  const types::Address deployer = AccountAddress(kTokenTransfers);
  const types::Address contract = evm::CreateAddress(deployer, 0);
  std::vector<std::shared_ptr<types::Transaction>> setup = {TokenTx(deployer, 0, {}, *deploy)};
  setup[0]->GasLimit = 5'000'000;
  for (int i = 0; i < kTokenTransfers; ++i) {
    setup.push_back(TokenTx(deployer, i + 1, contract,
                            CallData("transfer(address,uint256)",
                                     {abi::Value::Addr(AccountAddress(i)), abi::Value::Uint(BigInt(1'000'000))})));
  }
  auto ready = executor.ExecuteBlock(TokenBlock(1, setup), BigInt(0));
  if (!ready) std::abort();
  for (const auto& r : *ready) {
    if (!r.Success) std::abort();
  }
  (void)sdb.StateRoot();

  std::vector<std::shared_ptr<types::Transaction>> txs;
  for (int i = 0; i < kTokenTransfers; ++i) {
    txs.push_back(TokenTx(AccountAddress(i), 0, contract,
                          CallData("transfer(address,uint256)",
                                   {abi::Value::Addr(AccountAddress(2'000'000 + i)), abi::Value::Uint(BigInt(7))})));
  }
  const types::Block block = TokenBlock(2, txs);
  const state::StateSnapshot before = sdb.Snapshot();
  for (auto _ : state) {
    auto receipts = executor.ExecuteBlock(block, BigInt(5));
    if (!receipts || !(*receipts)[0].Success) std::abort();
    benchmark::DoNotOptimize(sdb.StateRoot());
    state.PauseTiming();
    sdb.RevertToSnapshot(before);
    state.ResumeTiming();
  }
  state.counters["txs/s"] = benchmark::Counter(static_cast<double>(kTokenTransfers) * state.iterations(),
                                               benchmark::Counter::kIsRate);
}
// Wall time: execution runs on the contract machine's own thread, whose CPU the clock of this
// thread does not see.
BENCHMARK(blockchain_evm_token_block)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
