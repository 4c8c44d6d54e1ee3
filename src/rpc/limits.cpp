/*
 * Settles a share by passing only its change to the budget.
 */
#include "rpc/limits.hpp"

namespace orvane::rpc {

bool Charge::Resize(size_t n) {
  if (n == held_) return true;
  if (n < held_) {
    budget_.Release(held_ - n);
    held_ = n;
    return true;
  }
  // The new total, not the growth, decides whether the reserve applies.
  if (!budget_.TryTake(n - held_, n <= kSmallHolding ? 0 : budget_.Limit() / 8)) return false;
  held_ = n;
  return true;
}

}  // namespace orvane::rpc
