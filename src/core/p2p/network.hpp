// Network: the node's peer-to-peer service in one piece — the NodeHandler and the Server
// listening on the configured address, linked to each other, with the peer side's parts: the
// discouraged addresses, the address book and its exchange, the transaction relay, and one
// housekeeping thread that announces long-pending transactions again and, on a node of a
// network, keeps the outbound places filled from the address book (one dial a second at most,
// room kept for every seed not connected). The node owns one; the importer and the mempool
// must outlive it. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.hpp"
#include "core/p2p/address_book.hpp"
#include "core/p2p/discouragement.hpp"
#include "core/p2p/node_handler.hpp"
#include "core/p2p/peer_exchange.hpp"
#include "core/p2p/seeds.hpp"
#include "core/p2p/server.hpp"
#include "core/p2p/tx_relay.hpp"

namespace orvane::p2p {

// One connected peer as the node reports it.
struct PeerInfo {
  std::string Address;  // the connection's remote "ip:port"
  bool Inbound = false;
  std::string Listen;   // where it listens, when its handshake said (a network's nodes)
  bool Joined = false;  // its handshake was accepted
  uint64_t Height = 0;  // the highest block it is known to hold
  bool Seed = false;    // its address is one of the seeds'
  std::chrono::seconds Connected{0};  // how long ago it connected
  std::chrono::seconds Delivered{0};  // how long since it last delivered a block or transaction
  bool HasDelivered = false;
};

class Network {
 public:
  // A pending transaction is announced again after this many slots of a network.
  static constexpr int kResendSlots = 3;

  // limits bounds what peers may take (the defaults suit a small node).
  Network(blockchain::Importer& importer, mempool::Mempool& mp, uint64_t chainID, std::string listenAddr,
          const Limits& limits = {})
      : Network(importer, mp, NodeHandler::Options(chainID), std::move(listenAddr), limits) {}
  // slotSeconds: the network's slot length, for the announcements of pending transactions;
  // 0 for a node of its own chain.
  Network(blockchain::Importer& importer, mempool::Mempool& mp, NodeHandler::Options options,
          std::string listenAddr, const Limits& limits = {}, int64_t slotSeconds = 0);
  // Stops the server if it still runs.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Starts listening and the housekeeping; "listen: %w" when the address cannot be taken.
  Error Start();
  // The bound address, for "P2P server on %s".
  std::string Addr() const { return server_.Addr(); }
  // Dials one seed; "connect to %s: %w" when it cannot be reached.
  Error Connect(const std::string& seed) { return server_.Connect(seed); }
  // Dials each seed now and keeps it connected while the network runs (SeedDialer). The seeds'
  // IP addresses take the reserved inbound places and are never discouraged.
  void KeepSeedsConnected(std::vector<std::string> seeds);
  // Announces a block this node produced to every connected peer.
  void BroadcastBlock(const types::Block& block) { handler_.BroadcastBlock(block); }
  // Announces a transaction the pool admitted.
  void AnnounceTx(const mempool::Mempool::TxRef& tx, const types::Hash& hash) {
    handler_.AnnounceTx(tx, hash);
  }
  size_t PeerCount() const { return server_.PeerCount(); }
  std::vector<PeerInfo> Peers() const;
  // Closes every connection and waits for the connection tasks to end; after it returns
  // no peer touches the chain or the mempool.
  void Stop();

  NodeHandler& Handler() { return handler_; }
  p2p::Server& Server() { return server_; }
  AddressBook& Book() { return book_; }
  Discouragement& Discouraged() { return discouragement_; }

 private:
  void housekeep();
  // Dials one address of the book when an outbound place is free.
  void dialFromBook();

  const Limits limits_;
  const bool network_;
  Discouragement discouragement_;
  AddressBook book_;
  PeerExchange exchange_;
  TxRelay relay_;
  NodeHandler handler_;
  p2p::Server server_;
  std::unique_ptr<SeedDialer> seeds_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread housekeeping_;
};

}  // namespace orvane::p2p
