#include "core/evm/transaction.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "core/evm/executor.hpp"
#include "core/evm/precompiles.hpp"

namespace orvane::evm {

namespace {

// 1025 nested frames take about 2.5 MB in a Release build and several times that under the
// sanitizers; a caller's thread may have much less. Execution runs on threads with a generous
// stack of their own, of which only the part touched is ever committed.
constexpr size_t kExecutionStack = size_t{256} << 20;
// Deep-stack threads kept at most; further callers wait for one to come free.
constexpr size_t kMaxExecutionThreads = 8;

// Long-lived deep-stack threads that run one task at a time for callers that wait for it.
// Made once a thread was first needed and kept for the life of the process: creating a thread
// per transaction cost more than many transactions' execution.
class DeepStackPool {
 public:
  // Runs task on one of the pool's threads and returns when it is done; on the caller's
  // stack when no thread can be had.
  void Run(const std::function<void()>& task) {
    Job job{&task};
    std::unique_lock lock(mu_);
    if (idle_ == 0 && threads_ < kMaxExecutionThreads && Start()) ++threads_;
    if (threads_ == 0) {
      lock.unlock();
      task();  // no thread to be had: the caller's stack is the best there is
      return;
    }
    queue_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* task;
    bool done = false;
  };

  static void* Main(void* self) {
    static_cast<DeepStackPool*>(self)->Serve();
    return nullptr;
  }

  // Requires mu_.
  bool Start() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, kExecutionStack) == 0 &&
                         pthread_create(&thread, &attr, Main, this) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_detach(thread);
    return started;
  }

  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->task)();
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> queue_;  // guarded by mu_
  size_t threads_ = 0;      // guarded by mu_
  size_t idle_ = 0;         // guarded by mu_: threads waiting for a job
};

// Set on the pool's threads while they run a task: work started there is already deep.
thread_local bool onDeepStack = false;

}  // namespace

void RunOnDeepStack(const std::function<void()>& task) {
  if (onDeepStack) {
    task();
    return;
  }
  // Never destroyed: its threads outlive every static destructor.
  static DeepStackPool* const pool = new DeepStackPool;
  pool->Run([&] {
    onDeepStack = true;
    task();
    onDeepStack = false;
  });
}

uint64_t IntrinsicGas(std::span<const uint8_t> data, bool creation) {
  uint64_t gas = 21000;
  for (uint8_t b : data) gas += b == 0 ? 4 : 16;
  if (creation) gas += 32000 + 2 * ((data.size() + 31) / 32);
  return gas;
}

uint64_t IntrinsicGas(const Transaction& tx) {
  uint64_t gas = IntrinsicGas(tx.data, !tx.to);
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
