// The contract ABI encoding: values as a tuple of types, the heads first and then the tails
// of the dynamic values, which the heads reach by offsets. Decoding takes data from anyone
// (a contract's return data, a log) and never trusts it: every offset and length is checked
// before it is followed or allocated. Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/abi/type.hpp"
#include "core/abi/value.hpp"
#include "core/common/error.hpp"

namespace orvane::abi {

// The encoding of values as the tuple of types. Errors name the value that does not fit:
// "want 2 values, got 1", "value 2 (uint8): 300 is out of range".
Result<std::vector<uint8_t>> Encode(std::span<const Type> types, std::span<const Value> values);

// The values that data encodes as the tuple of types; bytes past the encoding are ignored.
// Refused: offsets and lengths that point past the data ("data too short: ..."); words that
// no encoder writes for the type (high bits set in a uint8, a bool of 2, a bytes4 with
// non-zero padding); and offsets that make parts of the data serve several values, as far as
// the values would then take more bytes than the data holds ("overlapping offsets: ..."),
// which bounds what hostile data can make this allocate to a small multiple of its size.
Result<std::vector<Value>> Decode(std::span<const Type> types, std::span<const uint8_t> data);

}  // namespace orvane::abi
