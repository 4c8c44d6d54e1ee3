// Lower-case hex encoding and a strict hex decoder. Pure functions, safe anywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"

namespace orvane {

// Two lower-case hex digits per byte, most significant nibble first, no prefix.
std::string HexEncode(std::span<const uint8_t> bytes);

// Decodes hex digits of either case. Errors: "odd length hex string" or
// "invalid byte: U+0047 'G'" naming the first character that is not a hex digit.
Result<std::vector<uint8_t>> HexDecode(std::string_view digits);

// Drops a leading lower-case "0x" when present.
std::string_view StripHexPrefix(std::string_view text);

}  // namespace orvane
