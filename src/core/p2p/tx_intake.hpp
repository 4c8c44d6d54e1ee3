// TxIntake: the transactions peers relay, admitted to the pool on a thread of its own. A
// peer's frames are handled one at a time on its connection, so admitting thousands of relayed
// transactions there (a signature recovery each) would hold a block behind them for seconds
// under load, and validators that miss each other's blocks build branches of their own. Here
// the connection only queues them and goes on to its next frame. One thread admits them in the
// order they came, so each sender's nonces stay in the order peers sent them. Bounded: when the
// queue is full a transaction is dropped, as a pool that is full drops it; the relay announces
// what stays pending again. Safe for concurrent use; the pool is shared, not owned, and must
// outlive the intake.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/mempool/mempool.hpp"
#include "core/types/records.hpp"

namespace orvane::p2p {

class TxIntake {
 public:
  // Called on the intake's thread after the pool admitted a transaction (to credit its sender).
  using Admitted = std::function<void()>;

  static constexpr size_t kMaxQueued = 65536;

  explicit TxIntake(mempool::Mempool& pool, size_t maxQueued = kMaxQueued);
  ~TxIntake();  // Stop()s
  TxIntake(const TxIntake&) = delete;
  TxIntake& operator=(const TxIntake&) = delete;

  // Queues tx, whose node hash is hash, for admission. False when it is dropped: the queue is
  // full, or the same transaction is queued already.
  bool Push(mempool::Mempool::TxRef tx, const types::Hash& hash, Admitted admitted);

  // Waits until everything queued before the call has been offered to the pool.
  void Drain();

  // Stops the thread once the transaction being admitted is done; what is still queued is
  // dropped, and later pushes are refused. Idempotent.
  void Stop();

 private:
  struct Item {
    mempool::Mempool::TxRef tx;
    types::Hash hash;
    Admitted admitted;
  };
  void run();

  mempool::Mempool& pool_;
  const size_t maxQueued_;

  std::mutex mu_;
  std::condition_variable wake_, drained_;
  // Guarded by mu_.
  std::deque<Item> queue_;
  std::unordered_set<types::Hash> queued_;
  bool busy_ = false;  // an item taken from the queue is being admitted
  bool stop_ = false;

  std::mutex joinMu_;   // one Stop joins the thread
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace orvane::p2p
