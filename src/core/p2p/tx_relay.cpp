#include "core/p2p/tx_relay.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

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

}  // namespace

void TxRelay::Known::Add(const types::Hash& h) {
  if (newer.size() >= kKnownPerPeer / 2) {
    older = std::move(newer);
    newer.clear();
  }
  newer.insert(h);
}

TxRelay::TxRelay(mempool::Mempool& pool, std::chrono::milliseconds resendAfter, Now now)
    : pool_(pool), resendAfter_(resendAfter), now_(std::move(now)) {}

void TxRelay::Joined(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(mu_);
    peers_[peer.get()].peer = peer;
  }
  std::vector<Item> txs;
  for (auto& tx : pool_.Peek(kMaxOnJoin)) {
    const types::Hash hash = types::TxHash(*tx);
    txs.emplace_back(std::move(tx), hash);
  }
  SortBySenderAndNonce(txs);
  sendTo(txs, peer.get());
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
  sendTo({{tx, hash}}, nullptr);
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
  sendTo(pending, nullptr, /*again=*/true);
}

void TxRelay::sendTo(const std::vector<Item>& txs, const Peer* only, bool again) {
  if (txs.empty()) return;
  std::vector<std::pair<std::shared_ptr<Peer>, std::vector<size_t>>> plan;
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
      if (!picked.empty()) plan.emplace_back(std::move(peer), std::move(picked));
    }
  }
  std::vector<std::optional<Bytes>> encoded(txs.size());
  for (auto& [peer, picked] : plan) {
    for (size_t i : picked) {
      if (!encoded[i]) {
        auto bytes = types::Encode(*txs[i].first);
        encoded[i] = bytes ? std::move(*bytes) : Bytes();
      }
      if (encoded[i]->empty()) continue;
      // A peer that cannot take it is closed or closing; the rest still go to the others.
      if (peer->WriteMsg({MessageType::NewTx, *encoded[i]})) break;
    }
  }
}

}  // namespace orvane::p2p
