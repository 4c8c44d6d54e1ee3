#include "rpc/limits.hpp"

namespace orvane::rpc {

bool ByteBudget::TryTake(size_t n, size_t holding) {
  const size_t cap = holding <= kSmallHolding ? limit_ : limit_ - limit_ / 8;
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > cap || used + n < used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool Charge::Resize(size_t n) {
  if (n == held_) return true;
  if (n < held_) {
    budget_.Give(held_ - n);
    held_ = n;
    return true;
  }
  if (!budget_.TryTake(n - held_, n)) return false;
  held_ = n;
  return true;
}

}  // namespace orvane::rpc
