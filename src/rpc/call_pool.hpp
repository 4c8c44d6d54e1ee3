// CallPool: the few threads that run read-only contract calls and gas estimates, apart from
// the server's threads and from block production, so that no client can slow the chain with
// them. Each job gets a cancel flag that a watchdog sets once the job has run for the time
// budget (wall time on a dedicated worker, which bounds the CPU time it can take); a full
// queue refuses new jobs at once. Safe for concurrent use; the destructor stops the workers
// after cancelling what runs and refusing what waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::rpc {

inline const Error ErrCallsBusy = Error::New("too many calls waiting; try again later");
inline const Error ErrCallsStopped = Error::New("calls stopped");

class CallPool {
 public:
  CallPool(size_t threads, size_t maxQueued, std::chrono::milliseconds budget);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  using Job = std::function<void(const std::atomic<bool>* cancel)>;

  // Runs job on a worker and returns once it has run; ErrCallsBusy (without running it)
  // when maxQueued jobs already wait, ErrCallsStopped after shutdown began.
  Error Run(Job job);

 private:
  struct Task {
    Job job;
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point deadline;
    bool done = false;  // guarded by mu_
    bool refused = false;
  };

  void work();
  void watch();

  const size_t maxQueued_;
  const std::chrono::milliseconds budget_;

  std::mutex mu_;
  std::condition_variable wake_;      // workers: a task or the stop
  std::condition_variable finished_;  // callers: their task is done
  std::condition_variable tick_;      // the watchdog: the stop
  // Guarded by mu_.
  std::deque<std::shared_ptr<Task>> queue_;
  std::vector<std::shared_ptr<Task>> running_;
  bool stopping_ = false;

  std::vector<std::thread> workers_;
  std::thread watchdog_;
};

}  // namespace orvane::rpc
