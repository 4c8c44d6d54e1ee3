// Block signatures: the producer signs the header hash (which does not cover Signature, so
// signing leaves the block's hash unchanged) with its validator key; anyone can check that
// the signature recovers to the header's ValidatorAddr. Pure functions, safe anywhere.
#pragma once

#include "core/common/error.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/records.hpp"

namespace orvane::consensus {

// Writes the signature of the header's hash by key into header.Signature.
void SignBlockHeader(types::BlockHeader& header, const crypto::KeyPair& key);

// Checks that header.Signature was made over the header's hash by the key of
// header.ValidatorAddr. Errors: "invalid block signature: %w" when no signer recovers,
// "block signed by %s, not by validator %s" when another key signed.
Error VerifyBlockSignature(const types::BlockHeader& header);

}  // namespace orvane::consensus
