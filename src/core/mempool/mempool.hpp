// Mempool: the public transactions that wait for a block, keyed by the node's transaction
// hash, up to a fixed number. Safe for concurrent use: JSON-RPC and peer tasks add while the
// block loop peeks, selects and removes; one reader-writer lock guards everything, and no
// call leaves the pool while it is held. The pool shares the transactions it is given;
// nothing changes a transaction after it was added.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/common/error.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"

namespace orvane::mempool {

// Add's refusal of a transaction whose signature was not made by its sender.
inline const Error ErrInvalidSignature = Error::New("invalid signature");

class Mempool {
 public:
  using TxRef = std::shared_ptr<types::Transaction>;
  // Reads a sender's nonce in the current state.
  using NonceReader = std::function<uint64_t(const types::Address&)>;

  explicit Mempool(int64_t maxSize);
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Admits tx, checking in this order: its value is present and not negative; its
  // signature recovers to From, over the node's hash of tx or the hash the wallet signs
  // (ErrInvalidSignature); it is not pending yet ("tx %s already in mempool"); the pool has
  // room ("mempool full (%d)").
  Error Add(TxRef tx);

  // Called with the hash of every transaction Add admits, after the pool's lock is released,
  // on the caller of Add. Set once, before the pool is shared.
  void SetAdmitListener(std::function<void(const types::Hash&)> listener) {
    onAdmit_ = std::move(listener);
  }

  // Drops the transaction with that hash; nothing happens when there is none.
  void Remove(const types::Hash& hash);

  // At most limit pending transactions, highest gas price first (earliest added first among
  // equal prices). Nothing is removed.
  std::vector<TxRef> Peek(size_t limit) const;

  // At most limit transactions that can run in this order on the current state, highest gas
  // price first: a sender's transactions come only in nonce order starting at its state
  // nonce (of several with one nonce, the highest gas price). Transactions whose nonce is
  // below their sender's state nonce can never run and are removed from the pool; those
  // ahead of it wait. stateNonce is called without the pool's lock held.
  std::vector<TxRef> SelectRunnable(size_t limit, const NonceReader& stateNonce);

  // The nonce a sender's next transaction should carry: one past the run of its pending
  // nonces that starts at stateNonce, or stateNonce when it has none pending there.
  uint64_t PendingNonce(const types::Address& sender, uint64_t stateNonce) const;

  size_t Len() const;
  bool Has(const types::Hash& hash) const;

 private:
  struct Entry {
    TxRef tx;
    types::Hash hash;
    uint64_t seq = 0;  // order of admission
  };
  // Highest gas price first, then the earliest admitted.
  struct PriceKey {
    uint64_t gas_price;
    uint64_t seq;
    friend bool operator<(const PriceKey& a, const PriceKey& b) {
      return a.gas_price != b.gas_price ? a.gas_price > b.gas_price : a.seq < b.seq;
    }
  };
  // A sender's transactions by nonce, then admission.
  using NonceKey = std::pair<uint64_t, uint64_t>;

  void removeLocked(const types::Hash& hash);

  const int64_t maxSize_;
  std::function<void(const types::Hash&)> onAdmit_;  // set before the pool is shared

  mutable std::shared_mutex mu_;
  // Guarded by mu_. Entries live in txs_; the two indexes point into it.
  std::unordered_map<types::Hash, Entry> txs_;
  std::map<PriceKey, const Entry*> byPrice_;
  std::unordered_map<types::Address, std::map<NonceKey, const Entry*>> bySender_;
  uint64_t nextSeq_ = 0;
};

}  // namespace orvane::mempool
