// EpochManager: the epoch length and the arithmetic of epochs over block heights. Immutable
// after construction, so safe for concurrent use.
#pragma once

#include <cstdint>

namespace orvane::consensus {

class EpochManager {
 public:
  explicit EpochManager(uint64_t epochLength) : epochLength_(epochLength) {}

  uint64_t EpochLength() const { return epochLength_; }
  // height / epochLength; 0 for every height when the length is 0.
  uint64_t EpochForHeight(uint64_t height) const {
    return epochLength_ == 0 ? 0 : height / epochLength_;
  }
  // Whether height starts an epoch (genesis included); never when the length is 0.
  bool IsEpochBoundary(uint64_t height) const {
    return epochLength_ != 0 && height % epochLength_ == 0;
  }

 private:
  const uint64_t epochLength_;
};

}  // namespace orvane::consensus
