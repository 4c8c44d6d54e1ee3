// Network: the node's peer-to-peer service in one piece — the NodeHandler and the Server
// listening on the configured address, linked to each other. The node owns one; the
// importer and the mempool must outlive it. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.hpp"
#include "core/p2p/node_handler.hpp"
#include "core/p2p/seeds.hpp"
#include "core/p2p/server.hpp"

namespace orvane::p2p {

class Network {
 public:
  // limits bounds what peers may take (the defaults suit a small node).
  Network(blockchain::Importer& importer, mempool::Mempool& mp, uint64_t chainID, std::string listenAddr,
          const Limits& limits = {})
      : Network(importer, mp, NodeHandler::Options(chainID), std::move(listenAddr), limits) {}
  Network(blockchain::Importer& importer, mempool::Mempool& mp, NodeHandler::Options options,
          std::string listenAddr, const Limits& limits = {});
  // Stops the server if it still runs.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Starts listening; "listen: %w" when the address cannot be taken.
  Error Start() { return server_.Start(); }
  // The bound address, for "P2P server on %s".
  std::string Addr() const { return server_.Addr(); }
  // Dials one seed; "connect to %s: %w" when it cannot be reached.
  Error Connect(const std::string& seed) { return server_.Connect(seed); }
  // Dials each seed now and keeps it connected while the network runs (SeedDialer).
  void KeepSeedsConnected(std::vector<std::string> seeds);
  // Announces a block this node produced to every connected peer.
  void BroadcastBlock(const types::Block& block) { handler_.BroadcastBlock(block); }
  size_t PeerCount() const { return server_.PeerCount(); }
  // Closes every connection and waits for the connection tasks to end; after it returns
  // no peer touches the chain or the mempool.
  void Stop();

  NodeHandler& Handler() { return handler_; }
  p2p::Server& Server() { return server_; }

 private:
  NodeHandler handler_;
  p2p::Server server_;
  std::unique_ptr<SeedDialer> seeds_;
};

}  // namespace orvane::p2p
