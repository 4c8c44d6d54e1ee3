/*
 * Counts the bytes taken against a fixed limit in one atomic counter, without locks.
 */
#include "core/common/byte_budget.hpp"

namespace orvane {

bool ByteBudget::TryTake(size_t n, size_t keepFree) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Compared by subtraction, since used + n + keepFree could wrap around.
    if (keepFree > limit_ - used || n > limit_ - used - keepFree) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void ByteBudget::Release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace orvane
