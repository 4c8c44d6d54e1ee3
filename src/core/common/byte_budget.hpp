// ByteBudget: one limit on the bytes that many holders may keep at once, such as the buffers of
// every connection of a server. Holders take bytes before they allocate and give them back when
// they free them. Safe for concurrent use; lock-free.
#pragma once

#include <atomic>
#include <cstddef>

namespace orvane {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes when they fit under the limit with keepFree bytes of it still left over;
  // otherwise takes nothing and returns false.
  bool TryTake(size_t n, size_t keepFree = 0);
  // Gives back n bytes taken earlier.
  void Release(size_t n);

  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace orvane
