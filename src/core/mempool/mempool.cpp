#include "core/mempool/mempool.hpp"

#include <algorithm>
#include <mutex>
#include <queue>
#include <utility>

#include "core/crypto/tx_signature.hpp"
#include "core/state/state_db.hpp"
#include "core/types/codec.hpp"

namespace orvane::mempool {

namespace {

// What running tx may take from its sender at most: its value and all of its gas.
BigInt MaxCost(const types::Transaction& tx) {
  return *tx.Value + BigInt(tx.GasLimit) * BigInt(tx.GasPrice);
}

// Whether a replacement's gas price is at least 10 % above the pending one's (and above it
// at all, so that a price of 0 is not replaced by 0).
bool OutbidsByTenPercent(uint64_t next, uint64_t pending) {
  uint64_t want;
  if (__builtin_add_overflow(pending, pending / 10 + (pending % 10 != 0), &want)) return false;
  return next > pending && next >= want;
}

}  // namespace

uint64_t StateDBReader::GetNonce(const types::Address& addr) const { return sdb_.GetNonce(addr); }

BigInt StateDBReader::GetBalance(const types::Address& addr) const {
  return sdb_.GetBalance(addr);
}

Mempool::Mempool(const StateReader& state, Policy policy, Clock now)
    : state_(state), policy_(policy), now_(std::move(now)) {}

std::chrono::steady_clock::time_point Mempool::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

Error Mempool::Add(TxRef tx) {
  if (!tx) return Error::New("tx is missing");
  if (!tx->Value) return Error::New("tx value is missing");
  if (tx->Value->Sign() < 0) return Errorf("tx value is negative: {}", tx->Value->ToDecimal());
  // The data alone settles most oversized transactions before anything is encoded.
  if (tx->Data.size() > policy_.MaxTxBytes) return Error::New("transaction too large");
  auto encoded = types::Encode(*tx);
  if (!encoded) return Wrap(encoded.error(), "encode tx");
  const size_t bytes = encoded->size();
  if (bytes > policy_.MaxTxBytes) return Error::New("transaction too large");

  if (!crypto::SignedBySender(*tx)) return ErrInvalidSignature;
  const types::Hash hash = types::TxHash(*tx);
  // Read before the pool's lock: the state has its own, and a block may move it on at any
  // time anyway; selection checks again against the state it builds on.
  const uint64_t stateNonce = state_.GetNonce(tx->From);
  const BigInt balance = state_.GetBalance(tx->From);

  BigInt cost = MaxCost(*tx);

  {
    std::unique_lock lock(mu_);
    if (auto err = admitLocked(tx, hash, bytes, std::move(cost), stateNonce, balance)) return err;
  }
  if (onAdmit_) onAdmit_(tx, hash);
  return {};
}

Error Mempool::admitLocked(const TxRef& tx, const types::Hash& hash, size_t bytes, BigInt cost,
                           uint64_t stateNonce, const BigInt& balance) {
  if (txs_.contains(hash)) return Errorf("tx {} already in mempool", hash.Hex());
  if (tx->Nonce < stateNonce) return Error::New("nonce too low");
  if (tx->GasLimit < policy_.IntrinsicGas) return Error::New("intrinsic gas too low");
  if (tx->GasLimit > policy_.MaxTxGas) return Error::New("exceeds block gas limit");
  if (tx->GasPrice < policy_.MinGasPrice) return Error::New("transaction underpriced");

  auto& byNonce = bySender_[tx->From];
  // Only this function adds to byNonce; drop the sender's slot again if nothing is added.
  auto dropEmptySender = [&] {
    if (byNonce.empty()) bySender_.erase(tx->From);
  };
  BigInt need = cost;
  for (auto it = byNonce.lower_bound(stateNonce); it != byNonce.end() && it->first < tx->Nonce;
       ++it) {
    need += it->second->cost;
  }
  if (balance < need) {
    dropEmptySender();
    return Errorf("insufficient funds: have {}, need {}", balance.ToDecimal(), need.ToDecimal());
  }

  const Entry* replaced = nullptr;
  if (auto same = byNonce.find(tx->Nonce); same != byNonce.end()) {
    replaced = same->second;
    if (!OutbidsByTenPercent(tx->GasPrice, replaced->tx->GasPrice)) {
      return Error::New("replacement transaction underpriced");
    }
  } else {
    if (byNonce.size() >= policy_.MaxPerSender) {
      return Error::New("too many pending transactions for sender");
    }
    if (static_cast<int64_t>(txs_.size()) >= policy_.MaxSize) {
      dropEmptySender();
      return Errorf("mempool full ({})", policy_.MaxSize);
    }
  }
  const size_t freed = replaced != nullptr ? replaced->bytes : 0;
  if (bytes_ - freed + bytes > policy_.MaxBytes &&
      !makeRoomLocked(bytes_ - freed + bytes - policy_.MaxBytes, tx->GasPrice)) {
    dropEmptySender();
    return Errorf("mempool full ({} bytes)", policy_.MaxBytes);
  }
  // Eviction may have taken the replaced transaction or emptied the sender's slot.
  if (auto same = bySender_[tx->From].find(tx->Nonce); same != bySender_[tx->From].end()) {
    removeLocked(same->second->hash);
  }

  const uint64_t seq = nextSeq_++;
  auto [it, inserted] = txs_.try_emplace(hash, Entry{tx, hash, seq, bytes, std::move(cost), now()});
  const Entry* e = &it->second;
  byPrice_.emplace(PriceKey{tx->GasPrice, seq}, e);
  bySeq_.emplace(seq, e);
  bySender_[tx->From].emplace(tx->Nonce, e);
  bytes_ += bytes;
  return {};
}

bool Mempool::makeRoomLocked(size_t bytes, uint64_t gasPrice) {
  size_t room = 0;
  auto it = byPrice_.end();
  while (room < bytes && it != byPrice_.begin()) {
    --it;
    if (it->first.gas_price >= gasPrice) return false;
    room += it->second->bytes;
  }
  if (room < bytes) return false;
  std::vector<types::Hash> evict;
  for (; it != byPrice_.end(); ++it) evict.push_back(it->second->hash);
  for (const auto& hash : evict) removeLocked(hash);
  return true;
}

void Mempool::removeLocked(const types::Hash& hash) {
  auto it = txs_.find(hash);
  if (it == txs_.end()) return;
  const Entry& e = it->second;
  byPrice_.erase(PriceKey{e.tx->GasPrice, e.seq});
  bySeq_.erase(e.seq);
  auto s = bySender_.find(e.tx->From);
  s->second.erase(e.tx->Nonce);
  if (s->second.empty()) bySender_.erase(s);
  bytes_ -= e.bytes;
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

std::vector<Mempool::TxRef> Mempool::SelectRunnable(size_t limit) {
  // Copy what the selection needs, then work without the lock: the state is read below.
  struct Candidate {
    TxRef tx;
    types::Hash hash;
    uint64_t seq;
  };
  std::vector<std::pair<types::Address, std::vector<Candidate>>> senders;
  std::vector<types::Hash> stale;
  {
    std::shared_lock lock(mu_);
    const auto cutoff = now() - policy_.Lifetime;
    for (auto it = bySeq_.begin(); it != bySeq_.end() && it->second->added < cutoff; ++it) {
      stale.push_back(it->second->hash);
    }
    senders.reserve(bySender_.size());
    for (const auto& [addr, byNonce] : bySender_) {
      std::vector<Candidate> txs;
      txs.reserve(byNonce.size());
      for (const auto& [nonce, e] : byNonce) {
        if (e->added < cutoff) break;  // expired, and the sender's later nonces must wait
        txs.push_back({e->tx, e->hash, e->seq});
      }
      senders.emplace_back(addr, std::move(txs));
    }
  }

  // Each sender's runnable chain: nonces from its state nonce on, without gaps.
  std::vector<std::vector<const Candidate*>> chains(senders.size());
  for (size_t i = 0; i < senders.size(); ++i) {
    uint64_t next = state_.GetNonce(senders[i].first);
    const auto& txs = senders[i].second;
    size_t j = 0;
    for (; j < txs.size() && txs[j].tx->Nonce < next; ++j) stale.push_back(txs[j].hash);
    for (; j < txs.size() && txs[j].tx->Nonce == next; ++j) {
      chains[i].push_back(&txs[j]);
      if (++next == 0) break;  // the nonce wrapped: nothing can follow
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
  for (auto it = s->second.lower_bound(stateNonce); it != s->second.end(); ++it) {
    if (it->first != next) break;
    ++next;
  }
  return next;
}

size_t Mempool::Len() const {
  std::shared_lock lock(mu_);
  return txs_.size();
}

size_t Mempool::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

bool Mempool::Has(const types::Hash& hash) const {
  std::shared_lock lock(mu_);
  return txs_.contains(hash);
}

}  // namespace orvane::mempool
