// Keys made from one seed byte and plain transfers signed with them, for tests that need a
// pool or a peer to take a transaction. Header-only: its users link crypto and types.
#pragma once

#include <array>
#include <cstdint>

#include "core/crypto/keys.hpp"
#include "core/types/records.hpp"

namespace orvane::testutil {

inline crypto::KeyPair KeyFromSeed(uint8_t seed) {
  std::array<uint8_t, 32> priv{};
  priv[0] = 0x42;
  priv[31] = seed;
  return *crypto::KeyPairFromPrivateKey(priv);
}

// A transfer of 1 wei to 0x22…22, signed by key over the node's hash, which a pool admits once
// key is funded.
inline types::Transaction SignedTx(const crypto::KeyPair& key, uint64_t nonce) {
  types::Transaction tx;
  tx.From = key.Address();
  tx.To.bytes.fill(0x22);
  tx.Value = BigInt(1);
  tx.Nonce = nonce;
  tx.GasLimit = 21000;
  tx.GasPrice = 1;
  tx.Signature = crypto::Sign(key, types::TxHash(tx));
  return tx;
}

}  // namespace orvane::testutil
