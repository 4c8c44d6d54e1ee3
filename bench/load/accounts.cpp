/*
 * Prepares senders for a load run by creating keys, having the node's faucet fund them over one
 * connection, and building signed transfers from them. Funding asks for every payment first and
 * only then polls balances, so the waits for blocks overlap. The transfer helpers contact no node,
 * so the caller supplies each nonce.
 */
#include "load/accounts.hpp"

#include <chrono>
#include <thread>

#include "core/common/bigint.hpp"
#include "core/common/hex.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"

namespace orvane::load {

using namespace std::chrono_literals;
using nlohmann::json;

Result<std::vector<FundedKey>> FundFromFaucet(RpcConn& conn, size_t count) {
  std::vector<FundedKey> keys;
  for (size_t i = 0; i < count; ++i) {
    auto k = crypto::GenerateKeyPair();
    if (!k) return Fail(Wrap(k.error(), "generate key"));
    keys.push_back({*k, k->Address().Hex()});
    // A refusal (the faucet's own pending payments at their bound) passes with the next block.
    for (int tries = 0;; ++tries) {
      auto paid = conn.Call("orvane_faucet", json::array({keys.back().address}));
      if (!paid) return Fail(Wrap(paid.error(), "orvane_faucet"));
      if (!paid->error) break;
      // Tries counts refusals: 150 sleeps of 200 ms allow about 30 s per key, while a failed call
      // ends the funding at once.
      if (tries == 150) return Fail(Errorf("orvane_faucet: {}", *paid->error));
      std::this_thread::sleep_for(200ms);
    }
  }
  for (const FundedKey& k : keys) {
    for (int tries = 0;; ++tries) {
      auto balance = conn.CallResult("orvane_getBalance", json::array({k.address}));
      if (!balance) return Fail(Wrap(balance.error(), "orvane_getBalance"));
      auto wei = ParseQuantity(*balance);
      // A balance that does not parse is polled again like one too low, for up to 600 sleeps of
      // 100 ms, about 60 s per key.
      if (wei && *wei >= kOneTavik) break;
      if (tries == 600) return Fail(Errorf("faucet payment to {} not in a block", k.address));
      std::this_thread::sleep_for(100ms);
    }
  }
  return keys;
}

types::Transaction SignedTransfer(const crypto::KeyPair& key, uint64_t nonce, uint64_t gasPrice) {
  types::TypeRegistry signing;  // numbered as a wallet numbers its first hash
  signing.Ensure(types::TypeId::kAddress);
  types::Transaction tx;
  tx.From = key.Address();
  tx.To.bytes[19] = 0x5e;
  tx.Value = BigInt(1);
  tx.Nonce = nonce;
  tx.GasLimit = 21000;
  tx.GasPrice = gasPrice;
  // Signing comes last because the hash is computed from tx as it stands here.
  tx.Signature = crypto::Sign(key, types::TxHash(signing, tx));
  return tx;
}

std::string SignedTransferHex(const crypto::KeyPair& key, uint64_t nonce, uint64_t gasPrice) {
  auto encoded = types::Encode(SignedTransfer(key, nonce, gasPrice));
  // A failed encoding yields an empty string, which callers must check for.
  return encoded ? "0x" + HexEncode(*encoded) : std::string();
}

}  // namespace orvane::load
