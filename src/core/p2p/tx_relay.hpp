// TxRelay: how pending transactions travel between peers. A peer whose handshake was accepted
// gets the pool's pending transactions at once (at most kMaxOnJoin, each sender's in nonce
// order); every transaction the pool admits goes to each joined peer not known to have it;
// and on a network node one still pending resendAfter after it last went out goes again to
// every peer that did not send it here — one that was sent it may have refused it then (its
// state behind, its pool full). A peer is known to have what it sent and what it was sent
// (the newest kKnownPerPeer hashes of each), so in normal running, where a transaction is in
// a block within a slot or two, it crosses each link once.
//
// A peer that takes batches (one whose handshake named this node's genesis) gets its
// transactions in TxBatch frames (payload.hpp): those the pool admits within kBatchWindow of
// the first go out together, sooner once they fill a batch, and those sent at joining or again
// go at once, in as few batches as they fit; a transaction too large for a batch goes as a
// NewTx. Every other peer gets one NewTx frame per transaction at once, as it always has. One
// thread of the relay's own writes the batches, so a peer's batches leave in the order their
// transactions were queued.
//
// Safe for concurrent use: one lock guards the peers' sets, the batches waiting and the pending
// list, and no write to a peer happens under it. The pool is shared, not owned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

  // How long an admitted transaction waits for others to share its batch: short beside a slot,
  // long beside the few microseconds in which a loaded pool admits the next one.
  static constexpr std::chrono::milliseconds kBatchWindow{5};

  // resendAfter of zero announces each transaction once only (a node of its own chain). now
  // stands in for the clock of the announcements again (tests); batches keep the real one.
  TxRelay(mempool::Mempool& pool, std::chrono::milliseconds resendAfter, Now now = nullptr);
  ~TxRelay();  // Stop()s
  TxRelay(const TxRelay&) = delete;
  TxRelay& operator=(const TxRelay&) = delete;

  // The peer's handshake was accepted: it is sent the pool's pending transactions, and from
  // then on gets its transactions in batches when batches is set.
  void Joined(const std::shared_ptr<Peer>& peer, bool batches = false);
  void Left(const Peer& peer);
  // The peer sent the transaction with this hash.
  void Seen(const Peer& peer, const types::Hash& hash);
  // The pool admitted tx: sent to every joined peer not known to have it.
  void Announce(const TxRef& tx, const types::Hash& hash);
  // Announces again what has been pending for resendAfter, and forgets what left the pool.
  void Resend();
  // Stops the thread that writes batches; what waits in them is dropped, and later ones are
  // not sent. Before the server stops. Idempotent.
  void Stop();

 private:
  // Hashes: two generations, the older dropped when the newer fills.
  struct Known {
    std::unordered_set<types::Hash> newer, older;
    bool Has(const types::Hash& h) const { return newer.count(h) != 0 || older.count(h) != 0; }
    void Add(const types::Hash& h);
  };
  using Encoded = std::shared_ptr<const Bytes>;  // one transaction, as a NewTx carries it
  struct PeerEntry {
    std::weak_ptr<Peer> peer;
    bool batches = false;
    Known sentUs;    // what the peer sent
    Known sentThem;  // what it was sent
    std::vector<Encoded> outbox;  // a batching peer's transactions not yet written, in order
    size_t outboxBytes = 0;       // what they take in batches
  };
  struct Watched {
    TxRef tx;
    Clock::time_point sent;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // Sends each transaction to the joined peers (only the one given, when not null) not known
  // to have it, marking it as sent: NewTx frames at once, or into the peer's outbox. again:
  // only what a peer sent counts as known. atOnce: the outboxes are written without waiting
  // out the batch window. Takes mu_.
  void sendTo(const std::vector<std::pair<TxRef, types::Hash>>& txs, const Peer* only,
              bool again, bool atOnce);
  // The batch thread: writes the outboxes once the window has passed or one is full.
  void runBatches();

  mempool::Mempool& pool_;
  const std::chrono::milliseconds resendAfter_;
  const Now now_;

  std::mutex mu_;
  std::condition_variable wake_;  // the batch thread's: something to write, or stop
  // Guarded by mu_.
  std::unordered_map<const Peer*, PeerEntry> peers_;
  std::unordered_map<types::Hash, Watched> watched_;
  std::optional<Clock::time_point> flushBy_;  // the window of the oldest waiting transaction
  bool flushNow_ = false;                     // an outbox is full, or holds what goes at once
  bool stop_ = false;

  std::mutex joinMu_;    // one Stop joins the thread
  std::thread batcher_;  // last: started once the rest is ready
};

}  // namespace orvane::p2p
