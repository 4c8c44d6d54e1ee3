#include "core/mempool/mempool.hpp"

#include <algorithm>
#include <mutex>
#include <queue>
#include <utility>

#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"

namespace orvane::mempool {

namespace {

// The wallet signs its own hash of a transaction, and the first type it numbers is the
// Address of that hash's preimage (64). A registry of our own that numbers Address first
// yields the wallet's hash for the life of the process (the preimage holds no other
// program type).
types::TypeRegistry& WalletRegistry() {
  static types::TypeRegistry* reg = [] {
    auto* r = new types::TypeRegistry();  // never freed: used until the process ends
    r->Ensure(types::TypeId::kAddress);
    return r;
  }();
  return *reg;
}

bool SignedBy(const types::Hash& hash, const types::Transaction& tx) {
  auto signer = crypto::RecoverAddress(hash, tx.Signature);
  return signer && *signer == tx.From;
}

}  // namespace

Mempool::Mempool(int64_t maxSize) : maxSize_(maxSize) {}

Error Mempool::Add(TxRef tx) {
  if (!tx) return Error::New("tx is missing");
  if (!tx->Value) return Error::New("tx value is missing");
  if (tx->Value->Sign() < 0) return Errorf("tx value is negative: {}", tx->Value->ToDecimal());

  types::Hash hash = types::TxHash(*tx);
  if (!SignedBy(hash, *tx) && !SignedBy(types::TxHash(WalletRegistry(), *tx), *tx)) {
    return ErrInvalidSignature;
  }

  std::unique_lock lock(mu_);
  if (txs_.contains(hash)) return Errorf("tx {} already in mempool", hash.Hex());
  if (static_cast<int64_t>(txs_.size()) >= maxSize_) return Errorf("mempool full ({})", maxSize_);
  uint64_t seq = nextSeq_++;
  auto [it, inserted] = txs_.try_emplace(hash, Entry{std::move(tx), hash, seq});
  const Entry* e = &it->second;
  byPrice_.emplace(PriceKey{e->tx->GasPrice, seq}, e);
  bySender_[e->tx->From].emplace(NonceKey{e->tx->Nonce, seq}, e);
  lock.unlock();
  if (onAdmit_) onAdmit_(hash);
  return {};
}

void Mempool::removeLocked(const types::Hash& hash) {
  auto it = txs_.find(hash);
  if (it == txs_.end()) return;
  const Entry& e = it->second;
  byPrice_.erase(PriceKey{e.tx->GasPrice, e.seq});
  auto s = bySender_.find(e.tx->From);
  s->second.erase(NonceKey{e.tx->Nonce, e.seq});
  if (s->second.empty()) bySender_.erase(s);
  txs_.erase(it);
}

void Mempool::Remove(const types::Hash& hash) {
  std::unique_lock lock(mu_);
  removeLocked(hash);
}

std::vector<Mempool::TxRef> Mempool::Peek(size_t limit) const {
  std::shared_lock lock(mu_);
  std::vector<TxRef> out;
  out.reserve(std::min(limit, byPrice_.size()));
  for (auto it = byPrice_.begin(); it != byPrice_.end() && out.size() < limit; ++it) {
    out.push_back(it->second->tx);
  }
  return out;
}

std::vector<Mempool::TxRef> Mempool::SelectRunnable(size_t limit, const NonceReader& stateNonce) {
  struct Candidate {
    TxRef tx;
    types::Hash hash;
    uint64_t seq;
  };
  struct Sender {
    types::Address addr;
    std::vector<Candidate> txs;  // by nonce, then admission
  };

  // Copy what the selection needs, then work without the lock: the state is read below.
  std::vector<Sender> senders;
  {
    std::shared_lock lock(mu_);
    senders.reserve(bySender_.size());
    for (const auto& [addr, byNonce] : bySender_) {
      Sender s{addr, {}};
      s.txs.reserve(byNonce.size());
      for (const auto& [key, e] : byNonce) s.txs.push_back({e->tx, e->hash, e->seq});
      senders.push_back(std::move(s));
    }
  }

  // Each sender's runnable chain: nonces from its state nonce on, without gaps.
  std::vector<std::vector<const Candidate*>> chains(senders.size());
  std::vector<types::Hash> stale;
  for (size_t i = 0; i < senders.size(); ++i) {
    uint64_t next = stateNonce(senders[i].addr);
    const auto& txs = senders[i].txs;
    size_t j = 0;
    for (; j < txs.size() && txs[j].tx->Nonce < next; ++j) stale.push_back(txs[j].hash);
    while (j < txs.size() && txs[j].tx->Nonce == next) {
      const Candidate* best = &txs[j];
      for (++j; j < txs.size() && txs[j].tx->Nonce == next; ++j) {
        if (txs[j].tx->GasPrice > best->tx->GasPrice) best = &txs[j];
      }
      chains[i].push_back(best);
      ++next;
      if (next == 0) break;  // the nonce wrapped: nothing can follow
    }
  }

  // Repeatedly take the best head among the senders' chains.
  struct Head {
    uint64_t gas_price;
    uint64_t seq;
    size_t sender;
    size_t pos;
    bool operator<(const Head& o) const {  // max-heap: highest price, then earliest
      return gas_price != o.gas_price ? gas_price < o.gas_price : seq > o.seq;
    }
  };
  std::priority_queue<Head> heads;
  for (size_t i = 0; i < chains.size(); ++i) {
    if (!chains[i].empty()) heads.push({chains[i][0]->tx->GasPrice, chains[i][0]->seq, i, 0});
  }
  std::vector<TxRef> out;
  while (out.size() < limit && !heads.empty()) {
    Head h = heads.top();
    heads.pop();
    out.push_back(chains[h.sender][h.pos]->tx);
    if (size_t p = h.pos + 1; p < chains[h.sender].size()) {
      heads.push({chains[h.sender][p]->tx->GasPrice, chains[h.sender][p]->seq, h.sender, p});
    }
  }

  if (!stale.empty()) {
    std::unique_lock lock(mu_);
    for (const auto& hash : stale) removeLocked(hash);
  }
  return out;
}

uint64_t Mempool::PendingNonce(const types::Address& sender, uint64_t stateNonce) const {
  std::shared_lock lock(mu_);
  auto s = bySender_.find(sender);
  if (s == bySender_.end()) return stateNonce;
  uint64_t next = stateNonce;
  for (auto it = s->second.lower_bound(NonceKey{stateNonce, 0}); it != s->second.end(); ++it) {
    uint64_t nonce = it->first.first;
    if (nonce + 1 == next) continue;  // another transaction with the nonce just counted
    if (nonce != next) break;
    ++next;
  }
  return next;
}

size_t Mempool::Len() const {
  std::shared_lock lock(mu_);
  return txs_.size();
}

bool Mempool::Has(const types::Hash& hash) const {
  std::shared_lock lock(mu_);
  return txs_.contains(hash);
}

}  // namespace orvane::mempool
