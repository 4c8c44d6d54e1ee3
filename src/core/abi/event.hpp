// Logs decoded by their event: the indexed inputs from the topics, the others from the data.
// Pure functions, safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/abi/abi_json.hpp"
#include "core/abi/signature.hpp"
#include "core/abi/value.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"

namespace orvane::abi {

struct LogField {
  Param param;
  Value value;
  // An indexed input of a type that a topic holds only as its Keccak-256 (string, bytes,
  // arrays, tuples): value is then that hash, as a bytes32.
  bool hashed = false;
};

struct DecodedLog {
  std::string name;              // the event's
  std::vector<LogField> fields;  // in the order of the event's inputs
};

// Decodes a log of event e. The first topic must be e's (unless e is anonymous) and the
// topics must match the indexed inputs in number. When e's indexed flags are unknown (a
// signature that marks none), the topics decide: a log with k topics after the event's own
// has its first k inputs indexed, the shape of the common events (Transfer(address indexed,
// address indexed, uint256)); a signature marks them when another shape is meant.
Result<DecodedLog> DecodeLog(const Event& e, std::span<const types::Hash> topics,
                             std::span<const uint8_t> data);

// Decodes a log by the event of abi whose topic comes first in it. Error when none has it:
// "no event of the ABI has the topic 0x...".
Result<DecodedLog> DecodeLog(const Abi& abi, std::span<const types::Hash> topics,
                             std::span<const uint8_t> data);

// One line: "Transfer(from: 0x.., to: 0x.., value: 5)"; inputs without a name show the value
// alone, a hashed one "0x.. (hash)", strings are quoted.
std::string FormatLog(const DecodedLog& log);

}  // namespace orvane::abi
