// The execution rules of a chain, part of its identity: a block valid under one is not under
// the other, so a data folder keeps the rules it was made with.
#pragma once

#include <cstdint>

namespace orvane::types {

enum class Rules : uint8_t {
  // The original machine: 1024-bit words, storage dropped after each run, the account trie's
  // root over every account.
  k0 = 0,
  // The Ethereum virtual machine at the Cancun revision, storage kept per contract, and a
  // sparse Merkle commitment to the accounts and their storage.
  k1 = 1,
};

}  // namespace orvane::types
