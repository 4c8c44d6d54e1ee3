// Server: listens for peers, dials peers on request, keeps the live connections keyed by
// remote address and hands every message, connect and disconnect to a Handler. One
// io_context run by a small pool of threads; each connection reads on its own strand, one
// message at a time. It keeps its peers within Limits and every peer draws on one buffer
// budget. Inbound places: MaxInbound for anyone; ReservedForSeeds more for the seeds'
// addresses; and MaxNewcomers more for peers that arrive while the others are full — a
// newcomer whose handshake the handler accepts (Settle) evicts the inbound peer that delivered
// the least, discouraged addresses first, or leaves. A discouraged address (Discouragement) is
// taken only into a free place, at most once a second, without a log line. Other refusals are
// logged, at most once a second. Safe for concurrent use; its lock guards only the peer
// registry and is never held while calling the handler or a peer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/error.hpp"
#include "core/p2p/discouragement.hpp"
#include "core/p2p/limits.hpp"
#include "core/p2p/message.hpp"
#include "core/p2p/peer.hpp"

namespace orvane::p2p {

// Receives what the server reads. All calls for one connection run one at a time, in
// order, on that connection's task: HandlePeerConnected first, HandlePeerDisconnected
// last and exactly once. Calls for different connections run concurrently. A handler
// that blocks delays its own connection and occupies one of the server's I/O threads.
// A peer that has not sent a Handshake frame within Limits::HandshakeTimeout is closed;
// what the handshake holds is the handler's to judge.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void HandleMessage(const std::shared_ptr<Peer>& peer, const Message& msg) = 0;
  virtual void HandlePeerConnected(const std::shared_ptr<Peer>& peer) = 0;
  virtual void HandlePeerDisconnected(const std::shared_ptr<Peer>& peer) = 0;
};

class Server {
 public:
  // listen_addr is "host:port"; an empty host (":30303") means every interface and port 0
  // lets the system choose. handler may be null: messages are then read and dropped. The
  // handler must outlive the server.
  Server(std::string listen_addr, Handler* handler, const Limits& limits = {});
  // Stops the server if it is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Consults d before taking a connection; set once, before Start. d must outlive the server.
  void SetDiscouragement(Discouragement* d);
  // The IP addresses of the node's seeds, replacing the earlier list: peers from them may take
  // the reserved places and are never evicted.
  void SetSeedIPs(const std::vector<std::string>& ips);
  bool IsSeedIP(const std::string& ip) const;

  // Opens the listener and starts accepting; returns at once. Fails with "listen: %w".
  // A server is started once.
  Error Start();

  // The listener's local address ("127.0.0.1:40123", "[::]:30303"); empty before Start.
  std::string Addr() const;

  // Dials addr ("host:port") and starts its connection task; returns once the connection
  // is made, before any message is exchanged. Fails with "connect to %s: %w", for example
  // "connect to 10.0.0.7:30303: too many outbound peers (8)". Needs a started server; must
  // not be called from a handler (it waits on the I/O threads).
  Error Connect(const std::string& addr);
  // As Connect, giving the peer made.
  Result<std::shared_ptr<Peer>> Dial(const std::string& addr);

  // Queues the message for every registered peer, encoded once. Failures are ignored: a
  // peer that cannot take it is closed or already closing.
  void Broadcast(const Message& msg);

  // Called by the handler once it has accepted the peer's handshake. A newcomer (an inbound
  // peer that came while the places were full) then evicts the inbound peer that delivered the
  // least ("[P2P] Evicted ADDR, nothing delivered for Ns, for ADDR"), or is closed when every
  // other one is a seed's; false when the peer was closed.
  bool Settle(const std::shared_ptr<Peer>& peer);

  // The outbound peer whose end of its connection is peer's remote address: this node dialled
  // itself. Null when there is none.
  std::shared_ptr<Peer> OwnOutbound(const Peer& peer) const;

  size_t PeerCount() const;
  size_t OutboundCount() const;
  // The part of the buffer budget in use: bytes peers hold beyond their own allowance.
  size_t BufferBudgetUsed() const;
  // The registered peers at this moment.
  std::vector<std::shared_ptr<Peer>> Peers() const;

  // Stops accepting, closes every connection and waits until each connection task has
  // reported its disconnect; then no handler call is running or will start. Later calls
  // do nothing. Must not be called from a handler. Always succeeds.
  void Stop();

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::p2p
