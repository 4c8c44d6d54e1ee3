// Values from the text people type as command-line arguments. Pure functions, safe anywhere.
//
// Integers are decimal or 0x-hex, with a leading '-' for negative ones, and must fit the width
// and sign of the type; addresses are 0x and 40 hex digits (mixed case must pass its EIP-55
// checksum); bool is true or false; bytes and bytesN are hex with or without 0x (bytesN exactly
// N bytes); a string is the text as it is. Arrays are written [a, b] and tuples (a, b); inside
// them a string may be quoted with JSON escapes ("a, b") and must be when it holds , ] or ).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/abi/type.hpp"
#include "core/abi/value.hpp"
#include "core/common/error.hpp"

namespace orvane::abi {

// The value of type t that text spells. Errors say what is wrong with the text and, inside an
// array or tuple, where: "300 is out of range", "at [1]: 0x12 has 1 bytes, want 4".
Result<Value> ParseValue(const Type& t, std::string_view text);

// One value per parameter from one text each. Errors name the argument, counting from 1:
// "want 2 arguments (address,uint256), got 1", "argument 2 (uint8 amount): 300 is out of range".
Result<std::vector<Value>> ParseArguments(const std::vector<Param>& params,
                                          std::span<const std::string> texts);

}  // namespace orvane::abi
