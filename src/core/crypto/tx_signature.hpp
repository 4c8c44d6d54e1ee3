// Whether a transaction was signed by its sender. Wallets sign their own hash of a
// transaction (the wallet's type numbering), the node's own transactions are signed over the
// node's hash; either recovering to From is a valid signature. Pure functions.
#pragma once

#include "core/types/records.hpp"

namespace orvane::crypto {

// True when tx.Signature recovers to tx.From over the wallet's or the node's hash of tx.
// Recovery is the cost: the wallet's hash, which clients sign, is tried first.
bool SignedBySender(const types::Transaction& tx);

}  // namespace orvane::crypto
