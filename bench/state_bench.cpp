// World-state benchmarks:
//   state_root_hash/N         RootHash after a write (the full ordered pass) over N accounts
//   state_root_plain_sha256/N plain SHA-256 over the same bytes laid out in one buffer
//   state_root_hash_cached/N  RootHash with no write since the last call
//   state_snapshot/N          Snapshot of N accounts
//   state_revert/N            RevertToSnapshot of N accounts
//   state_block_writes/N      200 balance writes (one block's worth), without a snapshot
//   state_block_snapshot_revert/N  the same writes between a Snapshot and a revert
//   state_plain_copy/N        a plain deep copy of every key and value (the scheme avoided)
//   state_add_balance/N       one AddBalance (read, decode, encode, write)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/state/state_db.hpp"

namespace {

using orvane::BigInt;
using orvane::state::StateDB;
using orvane::types::Address;

std::vector<Address> RandomAddresses(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Address> out(n);
  for (auto& a : out) {
    for (auto& b : a.bytes) b = static_cast<uint8_t>(rng());
  }
  return out;
}

// One state of n funded accounts per size, built once and shared by the benchmarks.
struct Fixture {
  std::vector<Address> addrs;
  std::unique_ptr<StateDB> state;
};

Fixture& StateOf(size_t n) {
  static std::map<size_t, Fixture> fixtures;
  auto it = fixtures.find(n);
  if (it != fixtures.end()) return it->second;
  Fixture f;
  f.addrs = RandomAddresses(n, n);
  f.state = std::make_unique<StateDB>();
  BigInt balance = *BigInt::FromDecimal("123456789012345678901234");
  for (const auto& a : f.addrs) (void)f.state->AddBalance(a, balance);
  return fixtures.emplace(n, std::move(f)).first->second;
}

void BM_RootHash(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  size_t i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    (void)f.state->AddBalance(f.addrs[i++ % f.addrs.size()], 1);  // drops the cached root
    st.ResumeTiming();
    benchmark::DoNotOptimize(f.state->StateRoot());
  }
}

void BM_PlainSha256(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  // The same bytes the root covers, in one contiguous buffer.
  auto snap = f.state->Snapshot();
  std::vector<Address> sorted = f.addrs;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint8_t> all;
  for (const auto& a : sorted) {
    auto v = *snap.accounts->Get(a.bytes);
    all.insert(all.end(), a.bytes.begin(), a.bytes.end());
    all.insert(all.end(), v.begin(), v.end());
  }
  for (auto _ : st) benchmark::DoNotOptimize(orvane::crypto::Sha256(all));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * all.size()));
}

void BM_RootHashCached(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  (void)f.state->StateRoot();
  for (auto _ : st) benchmark::DoNotOptimize(f.state->StateRoot());
}

void BM_Snapshot(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(f.state->Snapshot());
}

void BM_Revert(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  auto snap = f.state->Snapshot();
  for (auto _ : st) f.state->RevertToSnapshot(snap);
}

constexpr int kBlockWrites = 200;

void BM_BlockWrites(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  size_t i = 0;
  for (auto _ : st) {
    for (int w = 0; w < kBlockWrites; ++w) (void)f.state->AddBalance(f.addrs[i++ % f.addrs.size()], 1);
  }
}

void BM_BlockSnapshotRevert(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  size_t i = 0;
  for (auto _ : st) {
    auto snap = f.state->Snapshot();
    for (int w = 0; w < kBlockWrites; ++w) (void)f.state->AddBalance(f.addrs[i++ % f.addrs.size()], 1);
    f.state->RevertToSnapshot(snap);
  }
}

void BM_PlainCopy(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  auto snap = f.state->Snapshot();
  std::map<Address, std::vector<uint8_t>> plain;
  for (const auto& a : f.addrs) plain.emplace(a, *snap.accounts->Get(a.bytes));
  for (auto _ : st) {
    auto copy = plain;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_AddBalance(benchmark::State& st) {
  Fixture& f = StateOf(static_cast<size_t>(st.range(0)));
  size_t i = 0;
  for (auto _ : st) (void)f.state->AddBalance(f.addrs[i++ % f.addrs.size()], 1);
}

}  // namespace

BENCHMARK(BM_RootHash)->Name("state_root_hash")->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSha256)->Name("state_root_plain_sha256")->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RootHashCached)->Name("state_root_hash_cached")->Arg(1000000);
BENCHMARK(BM_Snapshot)->Name("state_snapshot")->Arg(10000)->Arg(100000);
BENCHMARK(BM_Revert)->Name("state_revert")->Arg(10000)->Arg(100000);
BENCHMARK(BM_BlockWrites)->Name("state_block_writes")->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockSnapshotRevert)->Name("state_block_snapshot_revert")->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopy)->Name("state_plain_copy")->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddBalance)->Name("state_add_balance")->Arg(10000)->Arg(100000);
