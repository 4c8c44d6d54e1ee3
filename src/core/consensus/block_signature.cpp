/*
 * Signs header hashes and checks a signature by recovering the signer's address, so the check
 * needs no public key.
 */
#include "core/consensus/block_signature.hpp"

namespace orvane::consensus {

void SignBlockHeader(types::BlockHeader& header, const crypto::KeyPair& key) {
  header.Signature = crypto::Sign(key, types::HeaderHash(header));
}

Error VerifyBlockSignature(const types::BlockHeader& header) {
  auto signer = crypto::RecoverAddress(types::HeaderHash(header), header.Signature);
  if (!signer) return Wrap(signer.error(), "invalid block signature");
  // Another key's signature also recovers to an address; this comparison ties it to the validator.
  if (*signer != header.ValidatorAddr) {
    return Errorf("block signed by {}, not by validator {}", signer->Hex(), header.ValidatorAddr.Hex());
  }
  return {};
}

}  // namespace orvane::consensus
