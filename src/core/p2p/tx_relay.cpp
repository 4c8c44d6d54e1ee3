#include "core/p2p/tx_relay.hpp"

#include <algorithm>
#include <span>
#include <tuple>
#include <utility>

#include "core/p2p/payload.hpp"
#include "core/types/codec.hpp"

namespace orvane::p2p {

namespace {

using Item = std::pair<TxRelay::TxRef, types::Hash>;

// Each sender's transactions in nonce order, so a receiver can admit them one after another.
void SortBySenderAndNonce(std::vector<Item>& txs) {
  std::sort(txs.begin(), txs.end(), [](const Item& a, const Item& b) {
    return std::tie(a.first->From, a.first->Nonce) < std::tie(b.first->From, b.first->Nonce);
  });
}

// What one transaction of n bytes takes in a batch.
size_t BatchEntrySize(size_t n) { return kBatchEntryOverhead + n; }

// Writes txs to peer in batches of at most kMaxBatchTxs and kMaxBatchBytes, in order; one too
// large for any batch goes as a NewTx between them. Stops at the first refused write: the peer
// is closed or closing.
void WriteBatches(Peer& peer, const std::vector<std::shared_ptr<const Bytes>>& txs) {
  std::vector<std::span<const uint8_t>> batch;
  size_t size = kBatchCountSize;
  auto flush = [&] {
    if (batch.empty()) return true;
    const bool ok = !peer.WriteMsg({MessageType::TxBatch, EncodeTxBatch(batch)});
    batch.clear();
    size = kBatchCountSize;
    return ok;
  };
  for (const auto& tx : txs) {
    const size_t entry = BatchEntrySize(tx->size());
    if (kBatchCountSize + entry > kMaxBatchBytes) {
      if (!flush() || peer.WriteMsg({MessageType::NewTx, *tx})) return;
      continue;
    }
    if ((size + entry > kMaxBatchBytes || batch.size() == kMaxBatchTxs) && !flush()) return;
    batch.emplace_back(*tx);
    size += entry;
  }
  (void)flush();  // a peer that cannot take it is closed or closing
}

}  // namespace

void TxRelay::Known::Add(const types::Hash& h) {
  if (newer.size() >= kKnownPerPeer / 2) {
    older = std::move(newer);
    newer.clear();
  }
  newer.insert(h);
}

TxRelay::TxRelay(mempool::Mempool& pool, std::chrono::milliseconds resendAfter, Now now)
    : pool_(pool),
      resendAfter_(resendAfter),
      now_(std::move(now)),
      batcher_([this] { runBatches(); }) {}

TxRelay::~TxRelay() { Stop(); }

void TxRelay::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    for (auto& [key, entry] : peers_) {
      entry.outbox.clear();
      entry.outboxBytes = 0;
    }
  }
  wake_.notify_all();
  std::lock_guard join(joinMu_);
  if (batcher_.joinable()) batcher_.join();
}

void TxRelay::Joined(const std::shared_ptr<Peer>& peer, bool batches) {
  {
    std::lock_guard lock(mu_);
    PeerEntry& entry = peers_[peer.get()];
    entry.peer = peer;
    entry.batches = batches;
  }
  std::vector<Item> txs;
  for (auto& tx : pool_.Peek(kMaxOnJoin)) {
    const types::Hash hash = types::TxHash(*tx);
    txs.emplace_back(std::move(tx), hash);
  }
  SortBySenderAndNonce(txs);
  sendTo(txs, peer.get(), /*again=*/false, /*atOnce=*/true);
}

void TxRelay::Left(const Peer& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(&peer);
}

void TxRelay::Seen(const Peer& peer, const types::Hash& hash) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(&peer); it != peers_.end()) it->second.sentUs.Add(hash);
}

void TxRelay::Announce(const TxRef& tx, const types::Hash& hash) {
  if (resendAfter_.count() > 0) {
    std::lock_guard lock(mu_);
    if (watched_.size() < kMaxWatched) watched_[hash] = Watched{tx, now()};
  }
  sendTo({{tx, hash}}, nullptr, /*again=*/false, /*atOnce=*/false);
}

void TxRelay::Resend() {
  if (resendAfter_.count() == 0) return;
  const auto t = now();
  std::vector<Item> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [hash, w] : watched_) {
      if (t - w.sent >= resendAfter_) due.emplace_back(w.tx, hash);
    }
  }
  std::vector<Item> pending;
  std::vector<types::Hash> gone;
  for (auto& item : due) {
    if (pool_.Has(item.second)) {
      pending.push_back(std::move(item));
    } else {
      gone.push_back(item.second);
    }
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& hash : gone) watched_.erase(hash);
    for (const auto& [tx, hash] : pending) {
      if (auto it = watched_.find(hash); it != watched_.end()) it->second.sent = t;
    }
  }
  SortBySenderAndNonce(pending);
  sendTo(pending, nullptr, /*again=*/true, /*atOnce=*/true);
}

void TxRelay::sendTo(const std::vector<Item>& txs, const Peer* only, bool again, bool atOnce) {
  if (txs.empty()) return;
  struct Planned {
    const Peer* key;
    std::shared_ptr<Peer> peer;  // null for a batching peer: its outbox takes them
    std::vector<size_t> picked;
  };
  std::vector<Planned> plan;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : peers_) {
      if (only != nullptr && key != only) continue;
      auto peer = entry.peer.lock();
      if (!peer) continue;
      std::vector<size_t> picked;
      for (size_t i = 0; i < txs.size(); ++i) {
        const types::Hash& hash = txs[i].second;
        if (entry.sentUs.Has(hash) || (!again && entry.sentThem.Has(hash))) continue;
        if (!entry.sentThem.Has(hash)) entry.sentThem.Add(hash);
        picked.push_back(i);
      }
      if (picked.empty()) continue;
      if (entry.batches) peer.reset();
      plan.push_back({key, std::move(peer), std::move(picked)});
    }
  }
  if (plan.empty()) return;
  // Each transaction is encoded once, for every peer that takes it, outside the lock.
  std::vector<Encoded> encoded(txs.size());
  for (const auto& p : plan) {
    for (size_t i : p.picked) {
      if (encoded[i]) continue;
      auto bytes = types::Encode(*txs[i].first);
      encoded[i] = std::make_shared<const Bytes>(bytes ? std::move(*bytes) : Bytes());
    }
  }
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : plan) {
      if (p.peer || stop_) continue;
      auto it = peers_.find(p.key);
      if (it == peers_.end()) continue;  // it left meanwhile
      PeerEntry& entry = it->second;
      for (size_t i : p.picked) {
        if (encoded[i]->empty()) continue;
        entry.outboxBytes += BatchEntrySize(encoded[i]->size());
        entry.outbox.push_back(encoded[i]);
      }
      if (entry.outbox.empty()) continue;
      if (atOnce || entry.outbox.size() >= kMaxBatchTxs ||
          kBatchCountSize + entry.outboxBytes >= kMaxBatchBytes) {
        wake = wake || !flushNow_;
        flushNow_ = true;
      } else if (!flushBy_) {
        flushBy_ = Clock::now() + kBatchWindow;
        wake = true;
      }
    }
  }
  if (wake) wake_.notify_all();
  for (const auto& p : plan) {
    if (!p.peer) continue;
    for (size_t i : p.picked) {
      if (encoded[i]->empty()) continue;
      // A peer that cannot take it is closed or closing; the rest still go to the others.
      if (p.peer->WriteMsg({MessageType::NewTx, *encoded[i]})) break;
    }
  }
}

void TxRelay::runBatches() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!flushNow_ && !(flushBy_ && *flushBy_ <= Clock::now())) {
      if (flushBy_) {
        const auto due = *flushBy_;  // the optional may change while the lock is let go
        wake_.wait_until(lock, due);
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    flushNow_ = false;
    flushBy_.reset();
    std::vector<std::pair<std::shared_ptr<Peer>, std::vector<Encoded>>> due;
    for (auto& [key, entry] : peers_) {
      if (entry.outbox.empty()) continue;
      auto peer = entry.peer.lock();
      if (peer) due.emplace_back(std::move(peer), std::move(entry.outbox));
      entry.outbox.clear();
      entry.outboxBytes = 0;
    }
    lock.unlock();
    for (const auto& [peer, txs] : due) WriteBatches(*peer, txs);
    due.clear();  // the peers go before the lock is taken again
    lock.lock();
  }
}

}  // namespace orvane::p2p
