// The precompiled contracts of the contract machine: 0x01 ecrecover, 0x02 SHA-256, 0x03
// RIPEMD-160, 0x04 identity, 0x05 modexp and 0x09 BLAKE2 F. The other Cancun addresses
// (0x06-0x08 alt_bn128, 0x0a point evaluation) are reserved but absent: a call to one fails
// and consumes its gas, so a caller that checks only the success flag cannot be fooled.
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>

#include "core/evm/host.hpp"

namespace orvane::evm {

// The highest precompile address at Cancun; 0x01 through it are warm from the start.
inline constexpr uint8_t kLastPrecompile = 0x0a;

// True for 0x01..0x0a, present or not.
bool IsPrecompile(const Address& addr);
// True for the addresses this machine implements.
bool IsPresentPrecompile(const Address& addr);

// Runs the precompile at addr with gas; success leaves gas minus its cost, anything else (too
// little gas, malformed input, an absent precompile) leaves nothing.
ExecutionResult RunPrecompile(const Address& addr, std::span<const uint8_t> input, int64_t gas);

// The gas the modexp precompile charges for input (exposed for tests); saturates at INT64_MAX.
int64_t ModexpGas(std::span<const uint8_t> input);

// The BLAKE2b compression function F with `rounds` rounds over state h, message block m,
// offset counters t and final-block flag.
void Blake2bCompress(uint32_t rounds, uint64_t h[8], const uint64_t m[16], const uint64_t t[2],
                     bool final_block);

}  // namespace orvane::evm
