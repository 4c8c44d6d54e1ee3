// API: the node's JSON-RPC method set. It reads the chain, the world state and the validator
// set, hands transactions to the mempool and runs a faucet paying 1 TAVIK from a key the node
// holds. It owns nothing: every object it is given must outlive it. Methods run concurrently
// on the server's threads and rely on the locking of the objects they call; the faucet alone
// serialises its own calls, so that each payment gets its own nonce.
#pragma once

#include <mutex>
#include <set>

#include "core/blockchain/chain.hpp"
#include "core/consensus/pos.hpp"
#include "core/crypto/keys.hpp"
#include "core/mempool/mempool.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/types/records.hpp"
#include "rpc/json.hpp"
#include "rpc/dispatch.hpp"

namespace orvane::rpc {

// Views of the chain records as the methods show them.
json BlockToJSON(const types::Block& block);
json TxToJSON(const types::Transaction& tx);
json ReceiptToJSON(const types::Receipt& receipt);

// "0x" and lower-case hex digits without leading zeros; "0x0" for zero.
std::string Quantity(uint64_t v);
std::string Quantity(const BigInt& v);

// The proposers (in slot order: slot s is proposers[s % n]'s) that made no block in any of
// their last `slots` slots from first to now; made holds the (slot, validator) of every
// block in that span. A proposer with no slot in the span yet is not judged.
std::set<types::Address> OfflineProposers(const std::vector<types::Address>& proposers,
                                          uint64_t first, uint64_t now,
                                          const std::set<std::pair<uint64_t, types::Address>>& made,
                                          uint64_t slots);

class API {
 public:
  // txIndex and faucetKey may be null: the methods that need them then fail.
  API(blockchain::Blockchain& chain, state::StateDB& sdb, mempool::Mempool& mp,
      const storage::TxIndex* txIndex, consensus::PoSEngine& engine,
      const crypto::KeyPair* faucetKey);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Registers the "orvane_" methods.
  void RegisterAll(Dispatcher& table);

 private:
  Result<json> blockNumber(std::string_view params);
  Result<json> getBlockByNumber(std::string_view params);
  Result<json> getBlockByHash(std::string_view params);
  Result<json> getBalance(std::string_view params);
  Result<json> getTransactionCount(std::string_view params);
  Result<json> getTransactionByHash(std::string_view params);
  Result<json> getReceipt(std::string_view params);
  Result<json> gasPrice(std::string_view params);
  Result<json> getCode(std::string_view params);
  Result<json> sendRawTransaction(std::string_view params);
  Result<json> getValidators(std::string_view params);
  Result<json> faucet(std::string_view params);
  Result<json> sendPrivateTransaction(std::string_view params);
  Result<json> getPrivacyInfo(std::string_view params);
  Result<json> getTransactionsByAddress(std::string_view params);

  // A validator is online when it made a block in one of its last kOnlineSlots slots.
  static constexpr uint64_t kOnlineSlots = 3;
  // Transactions per page of an address's history, by default and at most.
  static constexpr uint64_t kDefaultHistory = 25;
  static constexpr uint64_t kMaxHistory = 1000;
  // The proposers that made no block in any of their last kOnlineSlots slots since genesis;
  // none on a chain without slots.
  std::set<types::Address> offlineValidators() const;

  // The nonce after the sender's pending transactions, read consistently with the state.
  uint64_t pendingNonce(const types::Address& sender) const;

  // Constant after construction.
  blockchain::Blockchain& chain_;
  state::StateDB& stateDB_;
  mempool::Mempool& mempool_;
  const storage::TxIndex* txIndex_;
  consensus::PoSEngine& consensus_;
  const crypto::KeyPair* faucetKey_;

  // Held across one faucet payment (nonce read to mempool admission), so that concurrent
  // payments never share a nonce. Taken before the state's and the pool's own locks only.
  std::mutex faucetMu_;
};

}  // namespace orvane::rpc
