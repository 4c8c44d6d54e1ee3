// TxRelay: how pending transactions travel between peers. A peer whose handshake was accepted
// gets the pool's pending transactions at once (at most kMaxOnJoin, each sender's in nonce
// order); every transaction the pool admits goes to each joined peer not known to have it;
// and on a network node one still pending resendAfter after it last went out goes again to
// every peer that did not send it here — one that was sent it may have refused it then (its
// state behind, its pool full). A peer is known to have what it sent and what it was sent
// (the newest kKnownPerPeer hashes of each), so in normal running, where a transaction is in
// a block within a slot or two, it crosses each link once. Safe for concurrent use: one lock guards
// the peers' sets and the pending list, and no write to a peer happens under it. The pool is
// shared, not owned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/mempool/mempool.hpp"
#include "core/p2p/peer.hpp"
#include "core/types/records.hpp"

namespace orvane::p2p {

class TxRelay {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using TxRef = mempool::Mempool::TxRef;

  static constexpr size_t kMaxOnJoin = 1000;
  static constexpr size_t kKnownPerPeer = 4096;  // of each kind
  // The most pending transactions watched for another announcement: the pool's own bound.
  static constexpr size_t kMaxWatched = 10000;

  // resendAfter of zero announces each transaction once only (a node of its own chain).
  TxRelay(mempool::Mempool& pool, std::chrono::milliseconds resendAfter, Now now = nullptr);
  TxRelay(const TxRelay&) = delete;
  TxRelay& operator=(const TxRelay&) = delete;

  // The peer's handshake was accepted: it is sent the pool's pending transactions.
  void Joined(const std::shared_ptr<Peer>& peer);
  void Left(const Peer& peer);
  // The peer sent the transaction with this hash.
  void Seen(const Peer& peer, const types::Hash& hash);
  // The pool admitted tx: sent to every joined peer not known to have it.
  void Announce(const TxRef& tx, const types::Hash& hash);
  // Announces again what has been pending for resendAfter, and forgets what left the pool.
  void Resend();

 private:
  // Hashes: two generations, the older dropped when the newer fills.
  struct Known {
    std::unordered_set<types::Hash> newer, older;
    bool Has(const types::Hash& h) const { return newer.count(h) != 0 || older.count(h) != 0; }
    void Add(const types::Hash& h);
  };
  struct PeerEntry {
    std::weak_ptr<Peer> peer;
    Known sentUs;    // what the peer sent
    Known sentThem;  // what it was sent
  };
  struct Watched {
    TxRef tx;
    Clock::time_point sent;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // Sends each transaction to the joined peers (only the one given, when not null) not known
  // to have it, marking it as sent. again: only what a peer sent counts as known. Takes mu_.
  void sendTo(const std::vector<std::pair<TxRef, types::Hash>>& txs, const Peer* only,
              bool again = false);

  mempool::Mempool& pool_;
  const std::chrono::milliseconds resendAfter_;
  const Now now_;

  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<const Peer*, PeerEntry> peers_;
  std::unordered_map<types::Hash, Watched> watched_;
};

}  // namespace orvane::p2p
