// Addresses and constants shared by the executor's test files.
#pragma once

#include <cstdint>

#include "core/types/address.hpp"

namespace orvane::blockchain::fixture {

inline constexpr uint64_t kBaseGas = 21000;

inline types::Address Addr(uint8_t fill) {
  types::Address a;
  a.bytes.fill(fill);
  return a;
}

inline const types::Address kAlice = Addr(0xa1);
inline const types::Address kBob = Addr(0xb0);
inline const types::Address kValidator = Addr(0x7a);

}  // namespace orvane::blockchain::fixture
