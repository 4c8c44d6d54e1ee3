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
// The Merkle tree of chain rules 1 beside the trie, over N accounts (keyed by SHA-256 of the
// address in the tree, by the address in the trie, the same account encodings in both):
//   merkle_block_root/N/K     K accounts rewritten in one Apply, then RootHash
//   trie_block_root/N/K       the same K rewrites as Puts on the trie, then RootHash
//   merkle_root_only/N/K      RootHash alone after K rewrites (the writes untimed)
//   merkle_copy/N             Copy (a snapshot)
//   merkle_copy_write/N       Copy, then one write to the copy (copies one path)
//   merkle_get/N              Get of an account
//   merkle_load/N/V           an empty tree loaded in key order with N accounts (V = 0) or
//                             N storage slots of V bytes (start-up), with bytes_per_key the
//                             heap it holds afterwards; run once, as the trie keeps some
//                             freed nodes for reuse by a second load
//   trie_load/N               the same for the trie (addresses in order)
//   merkle_root_full/N        the first RootHash of a freshly loaded tree (every node hashed)
// The world state under chain rules 1 (the commitment over accounts and their storage), over N
// accounts of which every tenth is a contract holding 4 slots; one block is 1,000 accounts
// each credited and given 3 slot writes:
//   state_rules1_block_commit/N  the block's writes, StateRoot, PendingChanges, TakeUndo and
//                                MarkCommitted: the state's whole share of committing a block
//   state_rules1_block_root/N    StateRoot alone after the block's writes (the writes untimed)
//   state_rules0_block_commit/N  the same block's account writes and commit under rules 0 (no
//                                storage: the flat root over every account), for comparison
//   state_rules1_load/N          start-up: the accounts and slots loaded in address order, then
//                                the first root
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/state/merkle_tree.hpp"
#include "core/state/state_db.hpp"
#include "core/types/records.hpp"

namespace {

using orvane::BigInt;
using orvane::state::MerkleChange;
using orvane::state::MerkleTree;
using orvane::state::StateDB;
using orvane::state::Trie;
using orvane::types::Address;
using orvane::types::Hash;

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

// An account's encoding as the state stores it, with a balance that varies with i.
std::vector<uint8_t> AccountValue(const Address& a, uint64_t i) {
  auto acct = orvane::types::NewAccount(a);
  acct.Balance = *BigInt::FromDecimal("123456789012345678901234") + BigInt(int64_t(i % 1000));
  acct.Nonce = i % 7;
  return *orvane::types::Encode(acct);
}

// The same accounts in a Merkle tree and in a trie, built once per size.
struct Pair {
  std::vector<Address> addrs;
  std::vector<Hash> keys;  // SHA-256 of each address
  std::shared_ptr<MerkleTree> merkle;
  std::shared_ptr<Trie> trie;
};

Pair& PairOf(size_t n) {
  static std::map<size_t, Pair> pairs;
  auto it = pairs.find(n);
  if (it != pairs.end()) return it->second;
  Pair p;
  p.addrs = RandomAddresses(n, n + 1);
  p.merkle = orvane::state::NewMerkleTree();
  p.trie = orvane::state::NewTrie();
  std::vector<MerkleChange> changes;
  for (size_t i = 0; i < n; ++i) {
    p.keys.push_back(orvane::state::MerkleKey(p.addrs[i].bytes));
    auto v = AccountValue(p.addrs[i], i);
    p.trie->Put(p.addrs[i].bytes, v);
    changes.push_back({p.keys.back(), std::move(v)});
  }
  p.merkle->Apply(changes);
  (void)p.merkle->RootHash();
  (void)p.trie->RootHash();
  return pairs.emplace(n, std::move(p)).first->second;
}

// K rewrites of accounts spread over the state, a different set each block: the index of each
// account rewritten, with its new encoding.
std::vector<std::pair<size_t, std::vector<uint8_t>>> BlockChanges(const Pair& p, size_t k,
                                                                  uint64_t block) {
  std::mt19937_64 rng(block);
  std::vector<std::pair<size_t, std::vector<uint8_t>>> out;
  for (size_t i = 0; i < k; ++i) {
    size_t at = rng() % p.addrs.size();
    out.emplace_back(at, AccountValue(p.addrs[at], block + i));
  }
  return out;
}

std::vector<MerkleChange> MerkleBlockChanges(const Pair& p, size_t k, uint64_t block) {
  std::vector<MerkleChange> out;
  for (auto& [at, v] : BlockChanges(p, k, block)) out.push_back({p.keys[at], std::move(v)});
  return out;
}

void BM_MerkleBlockRoot(benchmark::State& st) {
  Pair& p = PairOf(static_cast<size_t>(st.range(0)));
  auto k = static_cast<size_t>(st.range(1));
  uint64_t block = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto changes = MerkleBlockChanges(p, k, ++block);
    st.ResumeTiming();
    p.merkle->Apply(changes);
    benchmark::DoNotOptimize(p.merkle->RootHash());
  }
}

void BM_TrieBlockRoot(benchmark::State& st) {
  Pair& p = PairOf(static_cast<size_t>(st.range(0)));
  auto k = static_cast<size_t>(st.range(1));
  uint64_t block = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto changes = BlockChanges(p, k, ++block);
    st.ResumeTiming();
    for (const auto& [at, v] : changes) p.trie->Put(p.addrs[at].bytes, v);
    benchmark::DoNotOptimize(p.trie->RootHash());
  }
}

void BM_MerkleRootOnly(benchmark::State& st) {
  Pair& p = PairOf(static_cast<size_t>(st.range(0)));
  auto k = static_cast<size_t>(st.range(1));
  uint64_t block = 1000000;
  for (auto _ : st) {
    st.PauseTiming();
    p.merkle->Apply(MerkleBlockChanges(p, k, ++block));
    st.ResumeTiming();
    benchmark::DoNotOptimize(p.merkle->RootHash());
  }
}

void BM_MerkleCopy(benchmark::State& st) {
  Pair& p = PairOf(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(p.merkle->Copy());
}

void BM_MerkleCopyWrite(benchmark::State& st) {
  Pair& p = PairOf(static_cast<size_t>(st.range(0)));
  auto v = AccountValue(p.addrs[0], 1);
  size_t i = 0;
  for (auto _ : st) {
    auto copy = p.merkle->Copy();
    copy->Put(p.keys[i++ % p.keys.size()], v);
    benchmark::DoNotOptimize(copy);
  }
}

void BM_MerkleGet(benchmark::State& st) {
  Pair& p = PairOf(static_cast<size_t>(st.range(0)));
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(p.merkle->Get(p.keys[(i += 7919) % p.keys.size()]));
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_MerkleLoad(benchmark::State& st) {
  auto n = static_cast<size_t>(st.range(0));
  auto slotBytes = static_cast<size_t>(st.range(1));
  std::vector<MerkleChange> sorted;
  for (const auto& a : RandomAddresses(n, n + 2)) {
    auto v = slotBytes == 0 ? AccountValue(a, 0) : std::vector<uint8_t>(slotBytes, a.bytes[0]);
    sorted.push_back({orvane::state::MerkleKey(a.bytes), std::move(v)});
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& x, const auto& y) { return x.key < y.key; });
  double perKey = 0;
  for (auto _ : st) {
    size_t before = HeapInUse();
    auto t = orvane::state::NewMerkleTree();
    t->Apply(sorted);
    perKey = double(HeapInUse() - before) / double(n);
    st.PauseTiming();
    t.reset();
    st.ResumeTiming();
  }
  st.counters["bytes_per_key"] = perKey;
  st.counters["value_bytes"] = double(sorted[0].value->size());
}

void BM_TrieLoad(benchmark::State& st) {
  auto n = static_cast<size_t>(st.range(0));
  std::vector<std::pair<Address, std::vector<uint8_t>>> sorted;
  for (const auto& a : RandomAddresses(n, n + 2)) sorted.emplace_back(a, AccountValue(a, 0));
  std::sort(sorted.begin(), sorted.end());
  double perKey = 0;
  for (auto _ : st) {
    size_t before = HeapInUse();
    auto t = orvane::state::NewTrie();
    for (const auto& [a, v] : sorted) t->Put(a.bytes, v);
    perKey = double(HeapInUse() - before) / double(n);
    st.PauseTiming();
    t.reset();
    st.ResumeTiming();
  }
  st.counters["bytes_per_key"] = perKey;
}

void BM_MerkleRootFull(benchmark::State& st) {
  Pair& p = PairOf(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    auto fresh = orvane::state::NewMerkleTree();
    std::vector<MerkleChange> all;
    p.merkle->ForEach([&](const Hash& k, std::span<const uint8_t> v) {
      all.push_back({k, std::vector<uint8_t>(v.begin(), v.end())});
      return true;
    });
    fresh->Apply(all);
    st.ResumeTiming();
    benchmark::DoNotOptimize(fresh->RootHash());
    st.PauseTiming();
    fresh.reset();
    st.ResumeTiming();
  }
}

constexpr size_t kContractEvery = 10;
constexpr uint64_t kContractSlots = 4;
constexpr size_t kBlockAccounts = 1000;
constexpr uint64_t kSlotsPerWrite = 3;

Hash Word(uint64_t v) {
  Hash h;
  for (int i = 0; i < 8; ++i) h.bytes[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return h;
}

std::vector<std::vector<uint8_t>> AccountValues(const std::vector<Address>& addrs) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) out.push_back(AccountValue(addrs[i], i));
  return out;
}

// Fills state (empty, of the rules wanted) as start-up would, from the accounts and their
// encodings; the rules-1 contracts get their slots.
void LoadAccounts(StateDB& state, const std::vector<Address>& addrs,
                  const std::vector<std::vector<uint8_t>>& values) {
  const bool slots = state.Rules() == orvane::types::Rules::k1;
  for (size_t i = 0; i < addrs.size(); ++i) {
    state.LoadAccount(addrs[i], values[i]);
    if (!slots || i % kContractEvery != 0) continue;
    for (uint64_t k = 0; k < kContractSlots; ++k) state.LoadStorage(addrs[i], Word(k), Word(i + k + 1));
  }
}

Fixture& RulesStateOf(size_t n, orvane::types::Rules rules) {
  static std::map<std::pair<size_t, orvane::types::Rules>, Fixture> fixtures;
  auto it = fixtures.find({n, rules});
  if (it != fixtures.end()) return it->second;
  Fixture f;
  f.addrs = RandomAddresses(n, n + 3);
  f.state = std::make_unique<StateDB>(rules);
  LoadAccounts(*f.state, f.addrs, AccountValues(f.addrs));
  (void)f.state->StateRoot();
  return fixtures.emplace(std::make_pair(n, rules), std::move(f)).first->second;
}

// One block's writes: kBlockAccounts accounts spread over the state, a different set each
// block, each credited and (under rules 1) given kSlotsPerWrite slot writes.
void WriteBlock(Fixture& f, uint64_t block) {
  std::mt19937_64 rng(block);
  const bool slots = f.state->Rules() == orvane::types::Rules::k1;
  for (size_t i = 0; i < kBlockAccounts; ++i) {
    const Address& a = f.addrs[rng() % f.addrs.size()];
    (void)f.state->AddBalance(a, 1);
    if (!slots) continue;
    for (uint64_t k = 0; k < kSlotsPerWrite; ++k) {
      (void)f.state->SetStorage(a, Word(rng() % 8), Word(block + 1));
    }
  }
}

void CommitBlock(StateDB& state) {
  benchmark::DoNotOptimize(state.StateRoot());
  auto changes = state.PendingChanges();
  auto undo = state.TakeUndo();
  benchmark::DoNotOptimize(changes);
  benchmark::DoNotOptimize(undo);
  state.MarkCommitted();
}

void BM_RulesBlockCommit(benchmark::State& st, orvane::types::Rules rules) {
  Fixture& f = RulesStateOf(static_cast<size_t>(st.range(0)), rules);
  uint64_t block = 0;
  for (auto _ : st) {
    WriteBlock(f, ++block);
    CommitBlock(*f.state);
  }
}

void BM_Rules1BlockRoot(benchmark::State& st) {
  Fixture& f = RulesStateOf(static_cast<size_t>(st.range(0)), orvane::types::Rules::k1);
  uint64_t block = 1000000;
  for (auto _ : st) {
    st.PauseTiming();
    WriteBlock(f, ++block);
    st.ResumeTiming();
    benchmark::DoNotOptimize(f.state->StateRoot());
    st.PauseTiming();
    CommitBlock(*f.state);
    st.ResumeTiming();
  }
}

void BM_Rules1Load(benchmark::State& st) {
  // In address order, as start-up reads them from the store.
  auto addrs = RandomAddresses(static_cast<size_t>(st.range(0)), 7);
  std::sort(addrs.begin(), addrs.end());
  const auto values = AccountValues(addrs);
  for (auto _ : st) {
    auto state = std::make_unique<StateDB>(orvane::types::Rules::k1);
    LoadAccounts(*state, addrs, values);
    benchmark::DoNotOptimize(state->StateRoot());
    st.PauseTiming();
    state.reset();
    st.ResumeTiming();
  }
}

void BlockSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10000, 100000, 1000000}) {
    for (int64_t k : {200, 10000}) b->Args({n, k});
  }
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
BENCHMARK(BM_MerkleBlockRoot)
    ->Name("merkle_block_root")
    ->Apply(BlockSizes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrieBlockRoot)
    ->Name("trie_block_root")
    ->Apply(BlockSizes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MerkleRootOnly)
    ->Name("merkle_root_only")
    ->Apply(BlockSizes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MerkleCopy)->Name("merkle_copy")->Arg(10000)->Arg(1000000);
BENCHMARK(BM_MerkleCopyWrite)->Name("merkle_copy_write")->Arg(10000)->Arg(1000000);
BENCHMARK(BM_MerkleGet)->Name("merkle_get")->Arg(10000)->Arg(1000000);
BENCHMARK(BM_MerkleLoad)
    ->Name("merkle_load")
    ->Args({1000000, 0})
    ->Args({1000000, 32})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrieLoad)
    ->Name("trie_load")
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MerkleRootFull)
    ->Name("merkle_root_full")
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RulesBlockCommit, rules1, orvane::types::Rules::k1)
    ->Name("state_rules1_block_commit")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules1BlockRoot)
    ->Name("state_rules1_block_root")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RulesBlockCommit, rules0, orvane::types::Rules::k0)
    ->Name("state_rules0_block_commit")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules1Load)
    ->Name("state_rules1_load")
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
