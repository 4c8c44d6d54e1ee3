#include "core/mempool/mempool.hpp"

#include <algorithm>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <utility>

#include "core/crypto/tx_signature.hpp"
#include "core/evm/executor.hpp"
#include "core/evm/transaction.hpp"
#include "core/state/state_db.hpp"
#include "core/types/codec.hpp"

namespace orvane::mempool {

namespace {

// The least gas limit tx may carry under the pool's rules.
uint64_t LeastGas(const types::Transaction& tx, const Policy& policy) {
  if (policy.Rules == types::Rules::k1) return evm::IntrinsicGas(tx.Data, tx.IsContractCreation());
  // Rules 0 charge the intrinsic gas of plain transfers only; contract runs pay what they use.
  const bool transfer = !tx.IsContractCreation() && tx.Data.empty();
  return transfer ? policy.IntrinsicGas : 1;
}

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

// The committed state only: a block being imported may yet be refused or abandoned, and the
// pool must not drop or refuse what it holds for nonces that block moved on.
uint64_t StateDBReader::GetNonce(const types::Address& addr) const {
  auto a = sdb_.GetCommittedAccount(addr);
  return a ? a->Nonce : 0;
}

BigInt StateDBReader::GetBalance(const types::Address& addr) const {
  auto a = sdb_.GetCommittedAccount(addr);
  return a && a->Balance ? *a->Balance : BigInt();
}

Mempool::Mempool(const StateReader& state, Policy policy, Clock now)
    : state_(state), policy_(policy), now_(std::move(now)) {}

std::chrono::steady_clock::time_point Mempool::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

Error Mempool::Add(TxRef tx) { return admit(std::move(tx), /*takenBack=*/false); }

size_t Mempool::TakeBack(const std::vector<TxRef>& txs) {
  size_t n = 0;
  for (const auto& tx : txs) {
    if (!admit(tx, /*takenBack=*/true)) ++n;
  }
  return n;
}

Error Mempool::admit(TxRef tx, bool takenBack) {
  if (!tx) return Error::New("tx is missing");
  if (!tx->Value) return Error::New("tx value is missing");
  if (tx->Value->Sign() < 0) return Errorf("tx value is negative: {}", tx->Value->ToDecimal());
  // The data alone settles most oversized transactions before anything is encoded.
  if (tx->Data.size() > policy_.MaxTxBytes) return Error::New("transaction too large");
  auto encoded = types::Encode(*tx);
  if (!encoded) return Wrap(encoded.error(), "encode tx");
  const size_t bytes = encoded->size();
  if (bytes > policy_.MaxTxBytes) return Error::New("transaction too large");

  if (!takenBack && !crypto::SignedBySender(*tx)) return ErrInvalidSignature;
  const types::Hash hash = types::TxHash(*tx);
  // Read before the pool's lock: the state has its own, and a block may move it on at any
  // time anyway; selection checks again against the state it builds on.
  const uint64_t stateNonce = state_.GetNonce(tx->From);
  const BigInt balance = state_.GetBalance(tx->From);

  BigInt cost = MaxCost(*tx);

  {
    std::unique_lock lock(mu_);
    if (auto err = admitLocked(tx, hash, bytes, std::move(cost), stateNonce, balance, takenBack))
      return err;
  }
  if (onAdmit_) onAdmit_(tx, hash);
  return {};
}

Error Mempool::admitLocked(const TxRef& tx, const types::Hash& hash, size_t bytes, BigInt cost,
                           uint64_t stateNonce, const BigInt& balance, bool takenBack) {
  if (txs_.contains(hash)) return Errorf("tx {} already in mempool", hash.Hex());
  if (tx->Nonce < stateNonce) return Error::New("nonce too low");
  if (tx->GasLimit < LeastGas(*tx, policy_)) return Error::New("intrinsic gas too low");
  if (policy_.Rules == types::Rules::k1 && tx->IsContractCreation() &&
      tx->Data.size() > evm::kMaxInitcodeSize) {
    return Error::New("max initcode size exceeded");
  }
  if (tx->GasLimit > policy_.MaxTxGas) return Error::New("exceeds block gas limit");
  if (tx->GasPrice < policy_.MinGasPrice) return Error::New("transaction underpriced");

  Sender& sender = bySender_[tx->From];
  // Only this function adds a sender; drop its slot again if nothing is added.
  auto refuse = [&](Error err) {
    if (sender.byNonce.empty()) bySender_.erase(tx->From);
    return err;
  };
  if (stateNonce > sender.base) {
    sender.base = stateNonce;
    refreshLocked(sender);
  }
  auto& byNonce = sender.byNonce;
  BigInt need = cost;
  for (auto it = byNonce.lower_bound(stateNonce); it != byNonce.end() && it->first < tx->Nonce;
       ++it) {
    need += it->second->cost;
  }
  if (balance < need) {
    return refuse(
        Errorf("insufficient funds: have {}, need {}", balance.ToDecimal(), need.ToDecimal()));
  }

  const Entry* replaced = nullptr;
  const bool gapped = tx->Nonce > runEnd(sender);
  if (auto same = byNonce.find(tx->Nonce); same != byNonce.end()) {
    replaced = same->second;
    if (!OutbidsByTenPercent(tx->GasPrice, replaced->tx->GasPrice)) {
      return Error::New("replacement transaction underpriced");
    }
  } else if (!takenBack) {
    if (byNonce.size() >= policy_.MaxPerSender) {
      return Error::New("too many pending transactions for sender");
    }
    if (gapped && sender.gapped >= policy_.MaxGappedPerSender) {
      return refuse(Errorf("too many transactions with a nonce gap for sender ({})",
                           policy_.MaxGappedPerSender));
    }
  }
  if (auto err = makeRoomLocked(*tx, bytes, gapped, replaced)) return refuse(err);
  // Eviction spares the replaced transaction, but may have taken the sender's later ones
  // and, with its last, its slot: look it up again.
  if (replaced != nullptr) removeLocked(replaced->hash);
  Sender& owner = bySender_[tx->From];
  owner.base = std::max(owner.base, stateNonce);

  const uint64_t seq = nextSeq_++;
  auto [it, inserted] = txs_.try_emplace(hash, Entry{tx, hash, seq, bytes, std::move(cost), now()});
  Entry* e = &it->second;
  byPrice_.emplace(PriceKey{tx->GasPrice, seq}, e);
  bySeq_.emplace(seq, e);
  owner.byNonce.emplace(tx->Nonce, e);
  bytes_ += bytes;
  refreshLocked(owner);
  return {};
}

Error Mempool::makeRoomLocked(const types::Transaction& tx, size_t bytes, bool gapped,
                              const Entry* replaced) {
  const size_t count = txs_.size() - (replaced != nullptr ? 1 : 0) + 1;
  const size_t total = bytes_ - (replaced != nullptr ? replaced->bytes : 0) + bytes;
  size_t gappedCount = gappedByPrice_.size() + (gapped ? 1 : 0);
  size_t gappedTotal = gappedBytes_ + (gapped ? bytes : 0);
  if (replaced != nullptr && replaced->gapped) {
    --gappedCount;
    gappedTotal -= replaced->bytes;
  }
  const size_t maxSize = static_cast<size_t>(std::max<int64_t>(policy_.MaxSize, 0));
  const size_t needCount = count > maxSize ? count - maxSize : 0;
  const size_t needBytes = total > policy_.MaxBytes ? total - policy_.MaxBytes : 0;
  const size_t needGapped = gapped && gappedCount > maxGapped() ? gappedCount - maxGapped() : 0;
  const size_t needGappedBytes =
      gapped && gappedTotal > maxGappedBytes() ? gappedTotal - maxGappedBytes() : 0;

  std::vector<const Entry*> victims;
  size_t gotCount = 0, gotBytes = 0, gotGapped = 0, gotGappedBytes = 0;
  auto met = [&] {
    return gotCount >= needCount && gotBytes >= needBytes && gotGapped >= needGapped &&
           gotGappedBytes >= needGappedBytes;
  };
  // Never the transaction tx replaces, nor the lower nonces of its sender it builds on.
  auto spared = [&](const Entry* e) {
    return e == replaced || (e->tx->From == tx.From && e->tx->Nonce < tx.Nonce);
  };
  auto take = [&](const Entry* e) {
    victims.push_back(e);
    ++gotCount;
    gotBytes += e->bytes;
    if (e->gapped) {
      ++gotGapped;
      gotGappedBytes += e->bytes;
    }
  };
  // Those past a gap first, the cheapest first: any of them for a transaction that can run,
  // only cheaper ones for one past a gap itself.
  for (auto it = gappedByPrice_.rbegin(); !met() && it != gappedByPrice_.rend(); ++it) {
    if (gapped && it->first.gas_price >= tx.GasPrice) break;
    if (!spared(it->second)) take(it->second);
  }
  // Then, for one that can run, the cheapest of the rest, priced below it.
  for (auto it = byPrice_.rbegin(); !gapped && !met() && it != byPrice_.rend(); ++it) {
    if (it->first.gas_price >= tx.GasPrice) break;
    if (!it->second->gapped && !spared(it->second)) take(it->second);
  }
  if (!met()) {
    if (gotGapped < needGapped || gotGappedBytes < needGappedBytes) {
      return Errorf("mempool full of transactions with a nonce gap ({})", maxGapped());
    }
    if (gotCount < needCount) return Errorf("mempool full ({})", policy_.MaxSize);
    return Errorf("mempool full ({} bytes)", policy_.MaxBytes);
  }
  std::vector<types::Hash> evict;
  evict.reserve(victims.size());
  for (const Entry* e : victims) evict.push_back(e->hash);
  for (const auto& hash : evict) removeLocked(hash);
  return {};
}

size_t Mempool::maxGapped() const {
  return static_cast<size_t>(std::max<int64_t>(policy_.MaxSize, 0)) * policy_.GappedPercent / 100;
}

size_t Mempool::maxGappedBytes() const { return policy_.MaxBytes / 100 * policy_.GappedPercent; }

uint64_t Mempool::runEnd(const Sender& s) {
  uint64_t next = s.base;
  for (auto it = s.byNonce.lower_bound(s.base); it != s.byNonce.end() && it->first == next; ++it) {
    if (++next == 0) return UINT64_MAX;  // the nonce wrapped: nothing can follow
  }
  return next;
}

void Mempool::refreshLocked(Sender& s) {
  const uint64_t end = runEnd(s);
  for (auto& [nonce, e] : s.byNonce) setGappedLocked(s, *e, nonce > end);
}

void Mempool::setGappedLocked(Sender& s, Entry& e, bool gapped) {
  if (e.gapped == gapped) return;
  e.gapped = gapped;
  const PriceKey key{e.tx->GasPrice, e.seq};
  if (gapped) {
    gappedByPrice_.emplace(key, &e);
    gappedBytes_ += e.bytes;
    ++s.gapped;
  } else {
    gappedByPrice_.erase(key);
    gappedBytes_ -= e.bytes;
    --s.gapped;
  }
}

void Mempool::removeLocked(const types::Hash& hash) {
  auto it = txs_.find(hash);
  if (it == txs_.end()) return;
  Entry& e = it->second;
  auto s = bySender_.find(e.tx->From);
  setGappedLocked(s->second, e, false);
  byPrice_.erase(PriceKey{e.tx->GasPrice, e.seq});
  bySeq_.erase(e.seq);
  s->second.byNonce.erase(e.tx->Nonce);
  bytes_ -= e.bytes;
  txs_.erase(it);
  if (s->second.byNonce.empty()) {
    bySender_.erase(s);
  } else {
    refreshLocked(s->second);
  }
}

void Mempool::Remove(const types::Hash& hash) {
  std::unique_lock lock(mu_);
  auto it = txs_.find(hash);
  if (it == txs_.end()) return;
  // Mostly a transaction a block took: its sender's state nonce is past it now.
  Sender& s = bySender_.find(it->second.tx->From)->second;
  if (it->second.tx->Nonce == s.base && s.base != UINT64_MAX) ++s.base;
  removeLocked(hash);
}

void Mempool::RemoveSpent(const std::vector<TxRef>& txs) {
  // The state is read before the pool's lock, as at admission; a sender's nonce is read once.
  std::unordered_map<types::Address, uint64_t> nonces;
  std::vector<types::Hash> spent;
  spent.reserve(txs.size());
  for (const auto& tx : txs) {
    if (!tx) continue;
    auto [it, fresh] = nonces.try_emplace(tx->From, 0);
    if (fresh) it->second = state_.GetNonce(tx->From);
    if (tx->Nonce < it->second) spent.push_back(types::TxHash(*tx));
  }
  for (const auto& hash : spent) Remove(hash);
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
    for (const auto& [addr, sender] : bySender_) {
      std::vector<Candidate> txs;
      txs.reserve(sender.byNonce.size());
      for (const auto& [nonce, e] : sender.byNonce) {
        if (e->added < cutoff) break;  // expired, and the sender's later nonces must wait
        txs.push_back({e->tx, e->hash, e->seq});
      }
      senders.emplace_back(addr, std::move(txs));
    }
  }

  // Each sender's runnable chain: nonces from its state nonce on, without gaps.
  std::vector<std::vector<const Candidate*>> chains(senders.size());
  std::vector<uint64_t> stateNonces(senders.size());
  for (size_t i = 0; i < senders.size(); ++i) {
    uint64_t next = stateNonces[i] = state_.GetNonce(senders[i].first);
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

  std::unique_lock lock(mu_);
  for (const auto& hash : stale) removeLocked(hash);
  // Which transactions wait past a gap, against the state nonces just read.
  for (size_t i = 0; i < senders.size(); ++i) {
    auto s = bySender_.find(senders[i].first);
    if (s == bySender_.end() || s->second.base == stateNonces[i]) continue;
    s->second.base = stateNonces[i];
    refreshLocked(s->second);
  }
  return out;
}

uint64_t Mempool::PendingNonce(const types::Address& sender, uint64_t stateNonce) const {
  std::shared_lock lock(mu_);
  auto s = bySender_.find(sender);
  if (s == bySender_.end()) return stateNonce;
  const auto& byNonce = s->second.byNonce;
  uint64_t next = stateNonce;
  for (auto it = byNonce.lower_bound(stateNonce); it != byNonce.end(); ++it) {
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

size_t Mempool::Gapped() const {
  std::shared_lock lock(mu_);
  return gappedByPrice_.size();
}

bool Mempool::Has(const types::Hash& hash) const {
  std::shared_lock lock(mu_);
  return txs_.contains(hash);
}

bool Mempool::Admitted(const types::Hash& hash, const types::Transaction& tx) const {
  std::shared_lock lock(mu_);
  auto it = txs_.find(hash);
  // The hash leaves the signature out: the pending transaction must match in every field.
  return it != txs_.end() && (it->second.tx.get() == &tx || *it->second.tx == tx);
}

}  // namespace orvane::mempool
