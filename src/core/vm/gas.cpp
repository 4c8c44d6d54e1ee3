#include "core/vm/gas.hpp"

#include <algorithm>

namespace orvane::vm {

Error Gas::Use(uint64_t amount) {
  // Compared against what is left, so used_ + amount never wraps.
  if (amount > Remaining()) return Errorf("out of gas: need {}, have {}", amount, Remaining());
  used_ += amount;
  return {};
}

uint64_t Gas::EffectiveUsed() const { return used_ - std::min(refund_, used_ / 2); }

void Gas::Refund(uint64_t amount) {
  refund_ = amount > UINT64_MAX - refund_ ? UINT64_MAX : refund_ + amount;
}

Gas NewGas(uint64_t limit) { return Gas(limit); }

}  // namespace orvane::vm
