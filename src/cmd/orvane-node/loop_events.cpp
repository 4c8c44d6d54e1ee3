#include "cmd/orvane-node/loop_events.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace orvane::node {

namespace {

// The descriptor the signal handler writes to; -1 when no queue is registered.
std::atomic<int> gSignalFd{-1};

void OnSignal(int) {
  int saved = errno;
  int fd = gSignalFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);  // async-signal-safe; a full counter is fine
    (void)n;
  }
  errno = saved;
}

Error Errno(const char* what) { return Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

Result<Ticker> Ticker::Start(std::chrono::milliseconds period) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return Fail(Errno("timerfd_create"));
  itimerspec timer{};
  timer.it_interval.tv_sec = period.count() / 1000;
  timer.it_interval.tv_nsec = (period.count() % 1000) * 1000000;
  timer.it_value = timer.it_interval;
  if (timerfd_settime(fd, 0, &timer, nullptr) != 0) {
    Error err = Errno("timerfd_settime");
    close(fd);
    return Fail(err);
  }
  return Ticker(fd);
}

Result<Ticker> Ticker::StartAligned(std::chrono::seconds period) {
  // The wall clock, as slots are cut from it; a clock step moves the ticks with it.
  int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return Fail(Errno("timerfd_create"));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec timer{};
  timer.it_interval.tv_sec = period.count();
  timer.it_value.tv_sec = (now.tv_sec / period.count() + 1) * period.count();
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &timer, nullptr) != 0) {
    Error err = Errno("timerfd_settime");
    close(fd);
    return Fail(err);
  }
  return Ticker(fd);
}

void Ticker::Stop() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

Result<SignalQueue> SignalQueue::Register(std::initializer_list<int> signals) {
  // Semaphore-less eventfd: one read takes every queued signal, so the queue holds one entry.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Errno("eventfd"));
  gSignalFd.store(fd);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (sigaction(sig, &sa, nullptr) != 0) return Fail(Errno("sigaction"));
  }
  return SignalQueue(fd);
}

SignalQueue::~SignalQueue() {
  // The handler stays installed so that later signals remain without effect; it only sees
  // that no queue is left.
  if (fd_ >= 0) {
    gSignalFd.store(-1);
    close(fd_);
  }
}

LoopEvent WaitLoopEvent(Ticker& ticker, SignalQueue& quit) {
  for (;;) {
    pollfd fds[2] = {{quit.fd(), POLLIN, 0}, {ticker.fd(), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) continue;  // EINTR: a signal handler ran; its event is on the descriptor
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      if (read(quit.fd(), &count, sizeof count) == sizeof count) return LoopEvent::kSignal;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t expirations;  // ticks missed during a long tick collapse into this one
      if (read(ticker.fd(), &expirations, sizeof expirations) == sizeof expirations) {
        return LoopEvent::kTick;
      }
    }
  }
}

}  // namespace orvane::node
