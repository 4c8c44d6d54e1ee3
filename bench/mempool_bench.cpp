// Mempool benchmarks, on a pool of N pending transfers from N / 4 senders (four nonces each):
//   mempool_peek/N     Peek(100)
//   mempool_select/N   SelectRunnable(100), every sender at nonce 0
//   mempool_select_block/N  SelectRunnable of a whole network block (all N and more), as a
//                      producer does every slot: copy, per-sender chains, the price heap
//   mempool_add        Add of one signed transaction (hash, signature recovery, insert)
#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "core/crypto/keys.hpp"
#include "core/mempool/mempool.hpp"

namespace {

using orvane::BigInt;
using orvane::mempool::Mempool;
using orvane::types::Address;
using orvane::types::Transaction;

std::vector<Mempool::TxRef> SignedTxs(size_t n, uint64_t firstNonce = 0) {
  std::vector<Mempool::TxRef> out;
  for (size_t i = 0; out.size() < n; ++i) {
    std::array<uint8_t, 32> priv{};
    priv[0] = 1;
    priv[28] = static_cast<uint8_t>(i >> 24);
    priv[29] = static_cast<uint8_t>(i >> 16);
    priv[30] = static_cast<uint8_t>(i >> 8);
    priv[31] = static_cast<uint8_t>(i);
    auto key = *orvane::crypto::KeyPairFromPrivateKey(priv);
    for (uint64_t nonce = firstNonce; nonce < firstNonce + 4 && out.size() < n; ++nonce) {
      auto tx = std::make_shared<Transaction>();
      tx->From = key.Address();
      tx->To.bytes.fill(0x22);
      tx->Value = BigInt(1000);
      tx->Nonce = nonce;
      tx->GasLimit = 21000;
      tx->GasPrice = 1 + (i * 7919 + nonce * 104729) % 1000;
      tx->Signature = orvane::crypto::Sign(key, orvane::types::TxHash(*tx));
      out.push_back(std::move(tx));
    }
  }
  return out;
}

// Every sender at nonce 0 with ample funds.
class AnyState final : public orvane::mempool::StateReader {
 public:
  uint64_t GetNonce(const Address&) const override { return 0; }
  BigInt GetBalance(const Address&) const override { return BigInt::Pow(10, 30); }
};
const AnyState kState;

Mempool& PoolOf(size_t n) {
  static std::unordered_map<size_t, std::unique_ptr<Mempool>> pools;
  auto& pool = pools[n];
  if (!pool) {
    pool = std::make_unique<Mempool>(kState, orvane::mempool::Policy{.MaxSize = static_cast<int64_t>(n)});
    for (auto& tx : SignedTxs(n)) (void)pool->Add(std::move(tx));
  }
  return *pool;
}

void BM_Peek(benchmark::State& st) {
  Mempool& pool = PoolOf(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(pool.Peek(100));
}

void BM_Select(benchmark::State& st) {
  Mempool& pool = PoolOf(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(pool.SelectRunnable(100));
}

void BM_SelectBlock(benchmark::State& st) {
  Mempool& pool = PoolOf(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(pool.SelectRunnable(static_cast<size_t>(st.range(0)) + 1000));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_Add(benchmark::State& st) {
  auto txs = SignedTxs(4096, 10);
  Mempool pool(kState, orvane::mempool::Policy{.MaxSize = 1 << 30});
  size_t i = 0;
  for (auto _ : st) {
    if (i == txs.size()) {
      st.PauseTiming();
      for (const auto& tx : txs) pool.Remove(orvane::types::TxHash(*tx));
      i = 0;
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(pool.Add(txs[i++]));
  }
}

}  // namespace

BENCHMARK(BM_Peek)->Name("mempool_peek")->Arg(10000);
BENCHMARK(BM_Select)->Name("mempool_select")->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectBlock)->Name("mempool_select_block")->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add)->Name("mempool_add")->Unit(benchmark::kMicrosecond);
