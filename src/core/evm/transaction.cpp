#include "core/evm/transaction.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "core/evm/executor.hpp"
#include "core/evm/precompiles.hpp"

namespace orvane::evm {

namespace {

// 1025 nested frames take about 2.5 MB in a Release build and several times that under the
// sanitizers; a caller's thread may have much less. Execution gets its own generous stack, of
// which only the part touched is ever committed.
constexpr size_t kExecutionStack = size_t{256} << 20;

void* RunTask(void* task) {
  (*static_cast<const std::function<void()>*>(task))();
  return nullptr;
}

void RunOnDeepStack(const std::function<void()>& task) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started =
        pthread_attr_setstacksize(&attr, kExecutionStack) == 0 &&
        pthread_create(&thread, &attr, RunTask, const_cast<std::function<void()>*>(&task)) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) {
    pthread_join(thread, nullptr);
  } else {
    task();  // no thread to be had: the caller's stack is the best there is
  }
}

}  // namespace

uint64_t IntrinsicGas(const Transaction& tx) {
  uint64_t gas = 21000;
  for (uint8_t b : tx.data) gas += b == 0 ? 4 : 16;
  if (!tx.to) gas += 32000 + 2 * ((tx.data.size() + 31) / 32);
  for (const AccessListEntry& e : tx.access_list) gas += 2400 + 1900 * e.keys.size();
  return gas;
}

Result<TransactionResult> ExecuteTransaction(Backend& backend, const BlockContext& block,
                                             const Transaction& tx, FeeRules& fees,
                                             const std::atomic<bool>* cancel) {
  Overlay state(backend);
  const uint64_t nonce = state.Nonce(tx.sender);
  if (tx.nonce < nonce) return tl::unexpected(ErrNonceTooLow);
  if (tx.nonce > nonce) return tl::unexpected(ErrNonceTooHigh);
  if (nonce == UINT64_MAX) return tl::unexpected(ErrNonceMax);
  if (!state.Code(tx.sender)->empty()) return tl::unexpected(ErrSenderNotEoa);
  if (tx.gas_limit > block.gas_limit) return tl::unexpected(ErrGasLimitExceedsBlock);
  // Frames count gas in signed 64 bits.
  if (tx.gas_limit > static_cast<uint64_t>(INT64_MAX)) return tl::unexpected(ErrGasLimitTooHigh);
  if (!tx.to && tx.data.size() > kMaxInitcodeSize) return tl::unexpected(ErrInitcodeSize);
  const uint64_t intrinsic = IntrinsicGas(tx);
  if (tx.gas_limit < intrinsic) return tl::unexpected(ErrIntrinsicGas);
  if (auto err = fees.Charge(tx, state)) return tl::unexpected(err);
  if (state.Balance(tx.sender) < tx.value) return tl::unexpected(ErrInsufficientFunds);

  state.SetNonce(tx.sender, nonce + 1);
  const Address target = tx.to ? *tx.to : CreateAddress(tx.sender, nonce);
  state.AccessAccount(tx.sender);
  state.AccessAccount(target);
  for (uint8_t i = 1; i <= kLastPrecompile; ++i) {
    Address p;
    p.bytes[19] = i;
    state.AccessAccount(p);
  }
  state.AccessAccount(block.coinbase);
  for (const AccessListEntry& e : tx.access_list) {
    state.AccessAccount(e.address);
    for (const Uint256& key : e.keys) state.AccessStorage(e.address, key);
  }

  const TxContext tx_context{tx.sender, tx.gas_price};
  Executor executor(state, block, tx_context, cancel);
  Message msg;
  msg.depth = 0;
  msg.gas = static_cast<int64_t>(tx.gas_limit - intrinsic);
  msg.sender = tx.sender;
  msg.recipient = target;
  msg.code_address = target;
  msg.value = tx.value;
  msg.kind = tx.to ? CallKind::kCall : CallKind::kCreate;
  msg.input = tx.data;
  ExecutionResult r;
  RunOnDeepStack([&] { r = tx.to ? executor.Call(msg) : executor.CreateAt(msg, target); });

  TransactionResult out;
  out.status = r.status;
  const uint64_t spent = tx.gas_limit - static_cast<uint64_t>(r.gas_left);
  if (r.status == Status::kSuccess && r.gas_refund > 0) {
    out.gas_refund = std::min<uint64_t>(static_cast<uint64_t>(r.gas_refund), spent / 5);
  }
  out.gas_used = spent - out.gas_refund;
  out.output = std::move(r.output);
  if (r.status == Status::kSuccess && !tx.to) out.created_address = target;
  fees.Settle(tx, out.gas_used, state);
  out.logs = state.Logs();
  out.diff = state.Finish();
  return out;
}

}  // namespace orvane::evm
