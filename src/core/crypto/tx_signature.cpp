/*
 * Recovers the signer's address from each of two hashes of a transaction and accepts it if either
 * address equals From.
 */
#include "core/crypto/tx_signature.hpp"

#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"

namespace orvane::crypto {
namespace {

bool RecoversTo(const types::Hash& hash, const types::Transaction& tx) {
  auto signer = RecoverAddress(hash, tx.Signature);
  // A failed recovery counts as a mismatch rather than an error.
  return signer && *signer == tx.From;
}

}  // namespace

bool SignedBySender(const types::Transaction& tx) {
  using types::Numbering;
  using types::TypeRegistry;
  return RecoversTo(types::TxHash(TypeRegistry::For(Numbering::kWallet), tx), tx) ||
         RecoversTo(types::TxHash(TypeRegistry::For(Numbering::kNode), tx), tx);
}

}  // namespace orvane::crypto
