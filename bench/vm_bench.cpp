// Interpreter benchmarks:
//   vm_loop_count      counting loop (JUMPDEST PUSH ADD PUSH DUP LT PUSH JUMPI) of 10 million
//                      instructions on small words: instructions per second, ns per instruction
//   vm_loop_native     the same arithmetic as a plain C++ loop, per loop iteration
//   vm_loop_mstore_mload  a counting loop that stores and loads the counter through memory
//   vm_sha256_32, vm_keccak256_32  the hashing instructions over 32 bytes of memory
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/vm/interpreter.hpp"

namespace orvane::vm {
namespace {

class NoState : public StateAccess {
 public:
  BigInt GetBalance(const types::Address&) override { return BigInt(0); }
};

class NoStorage : public ContractStorage {
 public:
  types::Hash Get(const types::Hash&) override { return {}; }
  void Set(const types::Hash&, const types::Hash&) override {}
};

using Code = std::vector<uint8_t>;

void Emit(Code& code, std::initializer_list<OpCode> ops) {
  for (OpCode op : ops) code.push_back(static_cast<uint8_t>(op));
}
void Push1(Code& code, uint8_t v) {
  code.insert(code.end(), {static_cast<uint8_t>(OpCode::PUSH1), v});
}
void Push4(Code& code, uint32_t v) {
  code.insert(code.end(), {static_cast<uint8_t>(OpCode::PUSH4), static_cast<uint8_t>(v >> 24),
                           static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                           static_cast<uint8_t>(v)});
}

// Runs code once per benchmark iteration and reports `per_run` units of work per run.
void RunCode(benchmark::State& state, const Code& code, double per_run, const char* unit) {
  NoState world;
  NoStorage storage;
  VM vm = NewVM(BlockContext{}, world);
  for (auto _ : state) {
    Contract c = NewContract({}, {}, BigInt(0), UINT64_MAX, code, storage);
    ExecutionResult r = vm.Execute(c);
    if (r.Err) state.SkipWithError(r.Err.message().c_str());
    benchmark::DoNotOptimize(r.GasUsed);
  }
  const double total = per_run * static_cast<double>(state.iterations());
  state.counters[std::string(unit) + "/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters[std::string("s/") + unit] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr uint32_t kLoopIterations = 1'250'000;  // 8 instructions each: 10 million

void vm_loop_count(benchmark::State& state) {
  // i = 0; do { i = i + 1 } while (i < N)
  Code code;
  Push1(code, 0);
  Emit(code, {OpCode::JUMPDEST});
  Push1(code, 1);
  Emit(code, {OpCode::ADD});
  Push4(code, kLoopIterations);
  Emit(code, {OpCode::DUP2, OpCode::LT});
  Push1(code, 2);
  Emit(code, {OpCode::JUMPI});
  RunCode(state, code, 1 + 8.0 * kLoopIterations, "ins");
}
BENCHMARK(vm_loop_count)->Unit(benchmark::kMillisecond);

void vm_loop_native(benchmark::State& state) {
  for (auto _ : state) {
    int64_t i = 0;
    do {
      i = i + 1;
      benchmark::DoNotOptimize(i);
    } while (i < kLoopIterations);
  }
  const double total =
      static_cast<double>(kLoopIterations) * static_cast<double>(state.iterations());
  state.counters["iter/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["s/iter"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(vm_loop_native)->Unit(benchmark::kMillisecond);

void vm_loop_mstore_mload(benchmark::State& state) {
  // i = 0; do { mem[0] = i; i = mem[0] + 1 } while (i < N): 15 instructions per iteration.
  constexpr uint32_t kIterations = 100'000;
  Code code;
  Push1(code, 0);
  Emit(code, {OpCode::JUMPDEST, OpCode::DUP1});
  Push1(code, 0);
  Emit(code, {OpCode::MSTORE});
  Push1(code, 0);
  Emit(code, {OpCode::MLOAD});
  Push1(code, 1);
  Emit(code, {OpCode::ADD, OpCode::SWAP1, OpCode::POP});
  Push4(code, kIterations);
  Emit(code, {OpCode::DUP2, OpCode::LT});
  Push1(code, 2);
  Emit(code, {OpCode::JUMPI});
  RunCode(state, code, 1 + 15.0 * kIterations, "ins");
}
BENCHMARK(vm_loop_mstore_mload)->Unit(benchmark::kMillisecond);

// 32 bytes of memory hashed `kHashes` times in straight-line code.
void HashBench(benchmark::State& state, OpCode hash) {
  constexpr int kHashes = 1000;
  Code code;
  Push1(code, 0x5a);
  Push1(code, 0);
  Emit(code, {OpCode::MSTORE});
  for (int i = 0; i < kHashes; ++i) {
    Push1(code, 32);
    Push1(code, 0);
    Emit(code, {hash, OpCode::POP});
  }
  RunCode(state, code, kHashes, "hash");
}
void vm_sha256_32(benchmark::State& state) { HashBench(state, OpCode::SHA256); }
void vm_keccak256_32(benchmark::State& state) { HashBench(state, OpCode::KECCAK256); }
BENCHMARK(vm_sha256_32)->Unit(benchmark::kMicrosecond);
BENCHMARK(vm_keccak256_32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane::vm
