// Funded keys and signed transfers for drivers and tests that send transactions to a node:
// keys paid one TAVIK each by the node's faucet, and transfers signed as the wallet signs
// them, hex-encoded for "orvane_sendRawTransaction". Not safe for concurrent use of one
// RpcConn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/records.hpp"
#include "load/rpc_conn.hpp"

namespace orvane::load {

inline constexpr uint64_t kOneTavik = 1'000'000'000'000'000'000ull;

struct FundedKey {
  crypto::KeyPair key;
  std::string address;  // "0x" and 40 hex digits
};

// Makes count keys and has the faucet pay each one TAVIK, waiting while the faucet has as many
// payments pending as one sender may, then until every payment is in a block.
Result<std::vector<FundedKey>> FundFromFaucet(RpcConn& conn, size_t count);

// A transfer of 1 wei from key to a fixed address, gas limit 21000, signed as a wallet signs.
types::Transaction SignedTransfer(const crypto::KeyPair& key, uint64_t nonce, uint64_t gasPrice);
// "0x" and the encoding of SignedTransfer.
std::string SignedTransferHex(const crypto::KeyPair& key, uint64_t nonce, uint64_t gasPrice);

}  // namespace orvane::load
