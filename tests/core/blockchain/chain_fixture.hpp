// Keys, a genesis funding them and signed transfers, shared by the tests that import and
// switch branches.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/blockchain/genesis.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/records.hpp"

namespace orvane::blockchain::fixture {

inline crypto::KeyPair Key(uint8_t seed) {
  std::array<uint8_t, 32> priv{};
  priv[0] = 0x51;
  priv[31] = seed;
  return *crypto::KeyPairFromPrivateKey(priv);
}
inline const crypto::KeyPair kValidatorKey = Key(1);
inline const crypto::KeyPair kSender = Key(2);

// The validator and the sender funded, at a fixed time.
inline Genesis TestGenesis() {
  Genesis gen;
  gen.Timestamp = 1'700'000'000;
  gen.Alloc[kValidatorKey.Address().Hex()] = {"1000000000", ""};
  gen.Alloc[kSender.Address().Hex()] = {"1000000000", ""};
  return gen;
}

// A transfer of value from the sender to the address filled with to.
inline std::shared_ptr<types::Transaction> Transfer(uint64_t nonce, uint8_t to, uint64_t value) {
  auto tx = std::make_shared<types::Transaction>();
  tx->From = kSender.Address();
  tx->To.bytes.fill(to);
  tx->Value = BigInt(value);
  tx->Nonce = nonce;
  tx->GasLimit = 21000;
  tx->GasPrice = 1;
  tx->Signature = crypto::Sign(kSender, types::TxHash(*tx));
  return tx;
}

}  // namespace orvane::blockchain::fixture
