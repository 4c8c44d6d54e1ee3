// The two event sources of the block production loop: a periodic ticker that keeps at most
// one undelivered tick, and a queue of the interrupt and terminate signals. Both are file
// descriptors so the loop waits on them together. Used by the main thread only.
#pragma once

#include <chrono>
#include <initializer_list>

#include "core/common/error.hpp"

namespace orvane::node {

class Ticker {
 public:
  // Starts firing every period from now.
  static Result<Ticker> Start(std::chrono::milliseconds period);
  // Starts firing at every whole multiple of period on the wall clock: the starts of a
  // network's slots.
  static Result<Ticker> StartAligned(std::chrono::seconds period);
  Ticker(Ticker&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Ticker& operator=(Ticker&&) = delete;
  ~Ticker() { Stop(); }
  // No tick is delivered after this.
  void Stop();
  int fd() const { return fd_; }

 private:
  explicit Ticker(int fd) : fd_(fd) {}
  int fd_;
};

// Receives the listed signals from the moment it is made; the handler only writes to a
// descriptor, so any thread may take the signal. A signal that arrives while one is already
// queued is dropped (room for one entry).
class SignalQueue {
 public:
  static Result<SignalQueue> Register(std::initializer_list<int> signals);
  SignalQueue(SignalQueue&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SignalQueue& operator=(SignalQueue&&) = delete;
  ~SignalQueue();
  int fd() const { return fd_; }

 private:
  explicit SignalQueue(int fd) : fd_(fd) {}
  int fd_;
};

enum class LoopEvent { kTick, kSignal };

// Waits until the ticker fires or a signal is queued and consumes that event. When both are
// ready, either may be returned. Missed ticks collapse into one.
LoopEvent WaitLoopEvent(Ticker& ticker, SignalQueue& quit);

}  // namespace orvane::node
