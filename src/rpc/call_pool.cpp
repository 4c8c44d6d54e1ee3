/*
 * Runs jobs on a fixed set of worker threads while the submitting thread blocks until its job is
 * done. A task goes from the queue to the running list to done under one mutex, which is dropped
 * while the job itself runs. The watchdog only sets a cancel flag past the deadline, so a job ends
 * when it notices the flag and returns.
 */
#include "rpc/call_pool.hpp"

#include <algorithm>

namespace orvane::rpc {
namespace {

// How often the watchdog looks at the running jobs: the budget is kept to about this.
constexpr std::chrono::milliseconds kWatchInterval{10};

}  // namespace

CallPool::CallPool(size_t threads, size_t maxQueued, std::chrono::milliseconds budget)
    : maxQueued_(maxQueued), budget_(budget) {
  // At least one worker, since with none a queued job would leave its caller waiting forever.
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) workers_.emplace_back([this] { work(); });
  watchdog_ = std::thread([this] { watch(); });
}

CallPool::~CallPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& t : running_) t->cancel.store(true);
    for (auto& t : queue_) {
      // These tasks will never run, so done is set here to release their callers, which then see
      // refused.
      t->refused = true;
      t->done = true;
    }
    queue_.clear();
  }
  wake_.notify_all();
  tick_.notify_all();
  finished_.notify_all();
  for (auto& w : workers_) w.join();
  watchdog_.join();
}

Error CallPool::Run(Job job) {
  auto task = std::make_shared<Task>();
  task->job = std::move(job);
  std::unique_lock lock(mu_);
  if (stopping_) return ErrCallsStopped;
  if (queue_.size() >= maxQueued_) return ErrCallsBusy;
  queue_.push_back(task);
  wake_.notify_one();
  finished_.wait(lock, [&] { return task->done; });
  return task->refused ? ErrCallsStopped : Error();
}

void CallPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    // The budget counts from the start of the run, not the wait in the queue.
    task->deadline = std::chrono::steady_clock::now() + budget_;
    // Listed with its deadline already set, so that the watchdog and the destructor can reach its
    // flag.
    running_.push_back(task);
    lock.unlock();
    task->job(&task->cancel);
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), task));
    task->done = true;
    finished_.notify_all();
  }
}

void CallPool::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    tick_.wait_for(lock, kWatchInterval, [&] { return stopping_; });
    const auto now = std::chrono::steady_clock::now();
    for (auto& t : running_) {
      if (now >= t->deadline) t->cancel.store(true, std::memory_order_relaxed);
    }
  }
}

}  // namespace orvane::rpc
