// Helpers shared by the benchmark programs.
#pragma once

#include <cstdint>

#include "core/types/address.hpp"

namespace orvane::bench {

// Addresses spread over the key space like real ones (splitmix64 of the index).
inline types::Address AccountAddress(uint32_t i) {
  types::Address a;
  uint64_t x = i;
  for (size_t b = 0; b < a.bytes.size(); b += 8) {
    x += 0x9e3779b97f4a7c15;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && b + k < a.bytes.size(); ++k) {
      a.bytes[b + k] = static_cast<uint8_t>(z >> (8 * k));
    }
  }
  return a;
}

}  // namespace orvane::bench
