// Gas: the meter of one contract frame, counting gas used against the frame's limit.
// Belongs to one frame and one run; not safe for concurrent use.
#pragma once

#include <cstdint>

#include "core/common/error.hpp"

namespace orvane::vm {

class Gas {
 public:
  explicit Gas(uint64_t limit = 0) : initial_(limit) {}

  // Adds amount to the gas used, or fails with "out of gas: need %d, have %d" and changes
  // nothing when that would pass the limit.
  Error Use(uint64_t amount);

  uint64_t Remaining() const { return initial_ - used_; }
  uint64_t Used() const { return used_; }
  // Used() less the refund, which never gives back more than half of the gas used.
  uint64_t EffectiveUsed() const;

  // Records a refund; saturates rather than wrapping.
  void Refund(uint64_t amount);
  uint64_t TotalRefund() const { return refund_; }

 private:
  uint64_t initial_ = 0;
  uint64_t used_ = 0;
  uint64_t refund_ = 0;
};

Gas NewGas(uint64_t limit);

}  // namespace orvane::vm
