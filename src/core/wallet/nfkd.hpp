// Unicode NFKD (compatibility decomposition followed by the canonical ordering of combining
// marks) of UTF-8 text, so that seed phrases typed with full-width letters, ligatures or
// unusual spaces read as the words they show. The tables are generated once from Unicode
// data by scripts/gen_nfkd_table.py into nfkd_table.cpp. Pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::wallet {

// NFKD of text. A byte that does not start a valid UTF-8 sequence reads as U+FFFD.
std::string Nfkd(std::string_view utf8);

// The generated tables, for Nfkd alone and its tests.
struct NfkdDecomposition {
  char32_t code;    // sorted ascending
  uint16_t offset;  // of its decomposition in NfkdPool()
  uint8_t length;
};
struct CombiningClassRange {
  char32_t first;  // sorted ascending, not overlapping
  char32_t last;
  uint8_t ccc;  // canonical combining class, never 0
};
std::span<const char32_t> NfkdPool();
std::span<const NfkdDecomposition> NfkdDecompositions();
std::span<const CombiningClassRange> CombiningClasses();

}  // namespace orvane::wallet
