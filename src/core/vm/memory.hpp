// Memory: the byte-addressed scratch memory of one run. It only grows, in 32-byte words that
// are priced linearly (3 gas each), and never past kMaxMemorySize whatever the gas could pay.
// The price of an access is offered before the access grows anything, so the interpreter can
// charge it first. Belongs to one run; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/error.hpp"
#include "core/vm/word.hpp"

namespace orvane::vm {

// Bound on one frame's memory, well beyond what ordinary gas limits can pay for.
inline constexpr uint64_t kMaxMemorySize = uint64_t{32} << 20;
inline constexpr uint64_t kMemoryWordGas = 3;

// Returned, before anything is allocated, by an access that would pass kMaxMemorySize.
inline const Error ErrMemoryLimit = Errorf("memory exceeds {} bytes", kMaxMemorySize);

class Memory {
 public:
  // Gas price of growing so that the size bytes at offset are inside; 0 when they already are
  // and for size 0. offset + size is taken without 64-bit wrap-around.
  uint64_t ExpansionCost(uint64_t offset, uint64_t size) const;

  // Each access grows memory as needed and returns the price of that growth.
  Result<uint64_t> MStore(uint64_t offset, const Word& value);  // 32-byte form of value
  Result<uint64_t> MStore8(uint64_t offset, uint8_t value);
  Result<Word> MLoad(uint64_t offset, uint64_t* cost = nullptr);
  // A copy of size bytes at offset; size 0 gives nothing and never looks at offset.
  Result<std::vector<uint8_t>> GetRange(uint64_t offset, uint64_t size, uint64_t* cost = nullptr);

  uint64_t MSize() const { return data_.size(); }

 private:
  // Grows to hold the size bytes at offset (size > 0) and returns the price.
  Result<uint64_t> ensureCapacity(uint64_t offset, uint64_t size);

  std::vector<uint8_t> data_;  // length always a multiple of 32
};

Memory NewMemory();

}  // namespace orvane::vm
