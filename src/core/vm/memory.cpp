/*
 * Prices and grows a run's memory in whole 32-byte words. Each access except an empty GetRange
 * passes through ensureCapacity, which fails before changing anything or leaves the bytes in
 * bounds. A caller that wants to charge first must ask ExpansionCost before the access, since
 * afterwards it gives 0.
 */
#include "core/vm/memory.hpp"

#include <algorithm>

namespace orvane::vm {

namespace {

// ⌈(offset + size) / 32⌉ without forming the possibly wrapping sum; below 2^60.
uint64_t wordsToCover(uint64_t offset, uint64_t size) {
  // Offset 30 and size 4 give 0 + 0 + (30 + 4 + 31) / 32 = 2 words.
  return offset / 32 + size / 32 + (offset % 32 + size % 32 + 31) / 32;
}

}  // namespace

uint64_t Memory::ExpansionCost(uint64_t offset, uint64_t size) const {
  if (size == 0) return 0;
  uint64_t words = wordsToCover(offset, size);
  uint64_t old_words = data_.size() / 32;
  return words > old_words ? (words - old_words) * kMemoryWordGas : 0;
}

Result<uint64_t> Memory::ensureCapacity(uint64_t offset, uint64_t size) {
  uint64_t cost = ExpansionCost(offset, size);
  // Zero means the bytes are already inside, as each new word has a price.
  if (cost == 0) return 0;
  uint64_t words = wordsToCover(offset, size);
  // Comparing in words also keeps words * 32 below from wrapping.
  if (words > kMaxMemorySize / 32) return Fail(ErrMemoryLimit);
  data_.resize(words * 32);
  return cost;
}

Result<uint64_t> Memory::MStore(uint64_t offset, const Word& value) {
  auto cost = ensureCapacity(offset, 32);
  if (cost) value.FillBytes(std::span<uint8_t>(data_.data() + offset, 32));
  return cost;
}

Result<uint64_t> Memory::MStore8(uint64_t offset, uint8_t value) {
  auto cost = ensureCapacity(offset, 1);
  if (cost) data_[offset] = value;
  return cost;
}

Result<Word> Memory::MLoad(uint64_t offset, uint64_t* cost) {
  auto grown = ensureCapacity(offset, 32);
  if (!grown) return Fail(grown.error());
  if (cost != nullptr) *cost = *grown;
  return Word::FromBytes(std::span<const uint8_t>(data_.data() + offset, 32));
}

Result<std::vector<uint8_t>> Memory::GetRange(uint64_t offset, uint64_t size, uint64_t* cost) {
  if (cost != nullptr) *cost = 0;
  if (size == 0) return std::vector<uint8_t>();
  auto grown = ensureCapacity(offset, size);
  if (!grown) return Fail(grown.error());
  if (cost != nullptr) *cost = *grown;
  return std::vector<uint8_t>(data_.begin() + offset, data_.begin() + offset + size);
}

Memory NewMemory() { return Memory(); }

}  // namespace orvane::vm
