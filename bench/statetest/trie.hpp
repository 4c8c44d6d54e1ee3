// The root hash of a Merkle-Patricia trie as Ethereum computes it, built in one pass from a set
// of key/value pairs (the state-test runner hashes whole states, never updates one).
// Pure functions; safe for concurrent use.
#pragma once

#include <utility>
#include <vector>

#include "core/types/address.hpp"
#include "statetest/rlp.hpp"

namespace orvane::statetest {

// Keccak-256 of the RLP empty string: the root of a trie with nothing in it.
types::Hash EmptyTrieRoot();

// The root of the trie holding every (key, value) pair; keys must be distinct. Values are
// stored as given (callers pass RLP-encoded values).
types::Hash TrieRoot(std::vector<std::pair<rlp::Bytes, rlp::Bytes>> entries);

}  // namespace orvane::statetest
