// Contract-machine benchmarks, each beside the same byte code on the rules-0 interpreter (the
// loops use only opcodes whose values the two machines share):
//   evm_loop_count / evm_rules0_loop_count      counting loop of 10 million instructions
//                                               (JUMPDEST PUSH ADD PUSH DUP LT PUSH JUMPI)
//   evm_loop_arith / evm_rules0_loop_arith      MUL, XOR, ADD and AND over a 128-bit word, 18
//                                               instructions per iteration, 1 million iterations
//   evm_loop_storage / evm_rules0_loop_storage  SLOAD, add one, SSTORE over 64 slots, 17
//                                               instructions per iteration, 100 thousand iterations
// Each reports instructions per second (ins/s) and seconds per instruction (s/ins).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/evm/executor.hpp"
#include "core/evm/overlay.hpp"
#include "core/vm/interpreter.hpp"

namespace orvane {
namespace {

using Code = std::vector<uint8_t>;

// Opcode values common to both machines.
enum : uint8_t {
  kAdd = 0x01,
  kMul = 0x02,
  kLt = 0x10,
  kAnd = 0x16,
  kXor = 0x18,
  kSload = 0x54,
  kSstore = 0x55,
  kJumpi = 0x57,
  kJumpdest = 0x5b,
  kPush1 = 0x60,
  kPush4 = 0x63,
  kPush16 = 0x6f,
  kDup1 = 0x80,
  kDup2 = 0x81,
  kSwap1 = 0x90,
};

void Emit(Code& code, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) code.push_back(b);  // g++ 12 misreads the bounds of a range insert
}
void Push4(Code& code, uint32_t v) {
  Emit(code, {kPush4, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

struct Program {
  Code code;
  double instructions;  // per run
};

// i = 0; do { i = i + 1 } while (i < n)
Program CountLoop(uint32_t n) {
  Program p;
  Emit(p.code, {kPush1, 0, kJumpdest, kPush1, 1, kAdd});
  Push4(p.code, n);
  Emit(p.code, {kDup2, kLt, kPush1, 2, kJumpi});
  p.instructions = 1 + 8.0 * n;
  return p;
}

// acc = 1, i = 0; do { i = i + 1; acc = ((acc * i ^ i) + 7) & (2^128 - 1) } while (i < n)
// (the mask keeps the rules-0 machine, which refuses to wrap, within its words)
Program ArithLoop(uint32_t n) {
  Program p;
  Emit(p.code, {kPush1, 1, kPush1, 0, kJumpdest, kPush1, 1, kAdd, kSwap1, kDup2, kMul, kDup2, kXor,
                kPush1, 7, kAdd, kPush16});
  for (int i = 0; i < 16; ++i) p.code.push_back(0xff);
  Emit(p.code, {kAnd, kSwap1});
  Push4(p.code, n);
  Emit(p.code, {kDup2, kLt, kPush1, 4, kJumpi});
  p.instructions = 2 + 18.0 * n;
  return p;
}

// i = 0; do { s[i & 63] = s[i & 63] + 1; i = i + 1 } while (i < n)
Program StorageLoop(uint32_t n) {
  Program p;
  Emit(p.code, {kPush1, 0, kJumpdest, kDup1, kPush1, 63, kAnd, kDup1, kSload, kPush1, 1, kAdd,
                kSwap1, kSstore, kPush1, 1, kAdd});
  Push4(p.code, n);
  Emit(p.code, {kDup2, kLt, kPush1, 2, kJumpi});
  p.instructions = 1 + 17.0 * n;
  return p;
}

void Report(benchmark::State& state, double per_run) {
  const double total = per_run * static_cast<double>(state.iterations());
  state.counters["ins/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["s/ins"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The contract machine: a fresh transaction overlay per run, so storage starts cold and empty.
class EmptyBackend final : public evm::Backend {
 public:
  explicit EmptyBackend(const Code& code) : code_(std::make_shared<const evm::Bytes>(code)) {
    hash_.bytes = crypto::Keccak256Digest(code);
  }
  std::optional<evm::AccountInfo> GetAccount(const types::Address& addr) override {
    if (addr != kContract) return std::nullopt;
    return evm::AccountInfo{1, 0, code_, hash_, false};
  }
  evm::Uint256 GetStorage(const types::Address&, const evm::Uint256&) override { return {}; }
  types::Hash GetBlockHash(uint64_t) override { return {}; }

  static inline const types::Address kContract = evm::WordToAddress(0xc0de);

 private:
  std::shared_ptr<const evm::Bytes> code_;
  types::Hash hash_;
};

void RunEvm(benchmark::State& state, const Program& p) {
  EmptyBackend backend(p.code);
  const evm::BlockContext block;
  const evm::TxContext tx;
  for (auto _ : state) {
    evm::Overlay overlay(backend);
    evm::Executor executor(overlay, block, tx);
    evm::Message msg;
    msg.gas = INT64_MAX / 2;
    msg.recipient = msg.code_address = EmptyBackend::kContract;
    evm::ExecutionResult r = executor.Call(msg);
    if (r.status != evm::Status::kSuccess) state.SkipWithError(evm::StatusText(r.status));
    benchmark::DoNotOptimize(r.gas_left);
  }
  Report(state, p.instructions);
}

// The rules-0 machine, its storage a map kept for the run as the executor keeps it.
class NoState : public vm::StateAccess {
 public:
  BigInt GetBalance(const types::Address&) override { return BigInt(0); }
};

class MapStorage : public vm::ContractStorage {
 public:
  types::Hash Get(const types::Hash& key) override {
    auto it = slots_.find(key);
    return it == slots_.end() ? types::Hash{} : it->second;
  }
  void Set(const types::Hash& key, const types::Hash& value) override { slots_[key] = value; }

 private:
  std::map<types::Hash, types::Hash> slots_;
};

void RunRules0(benchmark::State& state, const Program& p) {
  NoState world;
  vm::VM machine = vm::NewVM(vm::BlockContext{}, world);
  for (auto _ : state) {
    MapStorage storage;
    vm::Contract c = vm::NewContract({}, {}, BigInt(0), UINT64_MAX, p.code, storage);
    vm::ExecutionResult r = machine.Execute(c);
    if (r.Err) state.SkipWithError(r.Err.message().c_str());
    benchmark::DoNotOptimize(r.GasUsed);
  }
  Report(state, p.instructions);
}

void evm_loop_count(benchmark::State& state) { RunEvm(state, CountLoop(1'250'000)); }
void evm_rules0_loop_count(benchmark::State& state) { RunRules0(state, CountLoop(1'250'000)); }
void evm_loop_arith(benchmark::State& state) { RunEvm(state, ArithLoop(1'000'000)); }
void evm_rules0_loop_arith(benchmark::State& state) { RunRules0(state, ArithLoop(1'000'000)); }
void evm_loop_storage(benchmark::State& state) { RunEvm(state, StorageLoop(100'000)); }
void evm_rules0_loop_storage(benchmark::State& state) { RunRules0(state, StorageLoop(100'000)); }

BENCHMARK(evm_loop_count)->Unit(benchmark::kMillisecond);
BENCHMARK(evm_rules0_loop_count)->Unit(benchmark::kMillisecond);
BENCHMARK(evm_loop_arith)->Unit(benchmark::kMillisecond);
BENCHMARK(evm_rules0_loop_arith)->Unit(benchmark::kMillisecond);
BENCHMARK(evm_loop_storage)->Unit(benchmark::kMillisecond);
BENCHMARK(evm_rules0_loop_storage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
