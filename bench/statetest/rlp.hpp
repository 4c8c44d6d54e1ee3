// RLP, the encoding Ethereum hashes accounts, trie nodes and logs with (encoding only: the
// runner never decodes). Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/evm/uint256.hpp"

namespace orvane::statetest::rlp {

using Bytes = std::vector<uint8_t>;

// A byte string: one byte below 0x80 as itself, otherwise a length header and the bytes.
Bytes EncodeBytes(std::span<const uint8_t> data);
// An unsigned integer as its big-endian bytes without leading zeros (zero is the empty string).
Bytes EncodeUint(const evm::Uint256& value);
// A list of items that are already encoded.
Bytes EncodeList(const std::vector<Bytes>& items);

}  // namespace orvane::statetest::rlp
