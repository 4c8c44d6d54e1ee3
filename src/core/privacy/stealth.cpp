/*
 * Draws two key pairs into one value, wipes that value's private halves when it is destroyed, and
 * writes keys as hex.
 */
#include "core/privacy/stealth.hpp"

#include "core/common/hex.hpp"
#include "core/crypto/secure.hpp"

namespace orvane::privacy {

StealthKeyPair::~StealthKeyPair() {
  crypto::Wipe(ViewPrivateKey);
  crypto::Wipe(SpendPrivateKey);
}

Result<StealthKeyPair> GenerateStealthKeyPair() {
  auto view = crypto::GenerateKeyPair();
  if (!view) return Fail(view.error());
  auto spend = crypto::GenerateKeyPair();
  if (!spend) return Fail(spend.error());
  // Reached only when both draws succeeded, so no half-filled pair is returned.
  StealthKeyPair out;
  out.ViewPrivateKey = view->PrivateKeyBytes();
  out.ViewPublicKey = view->CompressedPublicKeyBytes();
  out.SpendPrivateKey = spend->PrivateKeyBytes();
  out.SpendPublicKey = spend->CompressedPublicKeyBytes();
  // The Result holds its own copy; this local's destructor then wipes the private keys here.
  return out;
}

std::string PrivateKeyText(const crypto::PrivateKey& key) { return HexEncode(key); }
std::string PublicKeyText(const crypto::CompressedPublicKey& key) { return HexEncode(key); }

}  // namespace orvane::privacy
