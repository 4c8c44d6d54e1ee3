/*
 * Puts a bounded queue between the threads that call Push and the one thread that calls the pool.
 * Push adds to queue_ and queued_ together; run takes from both, then admits with mu_ released.
 * Drain follows run through busy_.
 */
#include "core/p2p/tx_intake.hpp"

#include <utility>

namespace orvane::p2p {

TxIntake::TxIntake(mempool::Mempool& pool, size_t maxQueued)
    : pool_(pool), maxQueued_(maxQueued), thread_([this] { run(); }) {}

TxIntake::~TxIntake() { Stop(); }

void TxIntake::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
    queued_.clear();
  }
  wake_.notify_all();
  std::lock_guard join(joinMu_);
  if (thread_.joinable()) thread_.join();
}

bool TxIntake::Push(mempool::Mempool::TxRef tx, const types::Hash& hash, Admitted admitted) {
  {
    std::lock_guard lock(mu_);
    // The insert comes last, so a push refused for another reason leaves no hash behind.
    if (stop_ || queue_.size() >= maxQueued_ || !queued_.insert(hash).second) return false;
    queue_.push_back({std::move(tx), hash, std::move(admitted)});
  }
  wake_.notify_one();
  return true;
}

void TxIntake::Drain() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return stop_ || (queue_.empty() && !busy_); });
}

void TxIntake::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    queued_.erase(item.hash);
    // Set under the same lock as the pop, so Drain can't take an emptied queue for finished work.
    busy_ = true;
    lock.unlock();
    // The pool may already hold it: another peer's copy came first.
    if (!pool_.Has(item.hash) && !pool_.Add(item.tx) && item.admitted) item.admitted();
    // Lets go of the transaction and callback while mu_ is still released.
    item = Item();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
  drained_.notify_all();
}

}  // namespace orvane::p2p
