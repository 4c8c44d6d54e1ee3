// Address (20 bytes) and Hash (32 bytes): plain values naming accounts, blocks,
// transactions and state roots, with their "0x" hex text forms.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::types {

template <size_t N>
struct FixedBytes {
  static constexpr size_t kSize = N;
  std::array<uint8_t, N> bytes{};

  // "0x" followed by two lower-case hex digits per byte.
  std::string Hex() const;
  bool IsZero() const {
    for (uint8_t b : bytes) {
      if (b != 0) return false;
    }
    return true;
  }
  std::vector<uint8_t> Bytes() const { return {bytes.begin(), bytes.end()}; }
  const uint8_t* data() const { return bytes.data(); }
  uint8_t* data() { return bytes.data(); }
  static constexpr size_t size() { return N; }

  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
};

struct Address : FixedBytes<20> {};
struct Hash : FixedBytes<32> {};

// Parse "0x"-prefixed (or bare) hex of exactly 20 / 32 bytes. Errors:
// "invalid hex: %w" and "invalid address length: got %d, want %d" (or "hash").
Result<Address> HexToAddress(std::string_view text);
Result<Hash> HexToHash(std::string_view text);

// Copy the leading min(len, size) bytes to the front of a zero value; never fails.
Address BytesToAddress(std::span<const uint8_t> bytes);
Hash BytesToHash(std::span<const uint8_t> bytes);

}  // namespace orvane::types

template <size_t N>
struct FixedBytesHasher {
  size_t operator()(const orvane::types::FixedBytes<N>& v) const noexcept {
    // Addresses and hashes are uniformly distributed (digests), so their leading bytes hash well.
    size_t h;
    std::memcpy(&h, v.bytes.data(), sizeof h);
    return h;
  }
};

template <>
struct std::hash<orvane::types::Address> : FixedBytesHasher<20> {};
template <>
struct std::hash<orvane::types::Hash> : FixedBytesHasher<32> {};
