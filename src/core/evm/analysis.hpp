// CodeAnalysis: a contract's code prepared once for execution: the bytes padded with zeros so
// an immediate never reads past the end, and the set of valid jump destinations (JUMPDEST
// bytes that are not PUSH data). Immutable once built; safe to share between threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane::evm {

struct CodeAnalysis {
  std::vector<uint8_t> padded;      // the code and 33 zero bytes (a PUSH32 at the end, then STOP)
  size_t size = 0;                  // the code's own length
  std::vector<uint64_t> jumpdests;  // one bit per code position

  bool IsJumpdest(uint64_t pos) const {
    return pos < size && ((jumpdests[pos / 64] >> (pos % 64)) & 1) != 0;
  }
  std::span<const uint8_t> code() const { return {padded.data(), size}; }
};

CodeAnalysis Analyze(std::span<const uint8_t> code);

}  // namespace orvane::evm
