// Services: the node's application surface around its core — the JSON-RPC server with its
// method set, the WebSocket notifications, the Prometheus metrics and the web listener
// (metrics, health and the block explorer). Built after the core and the peer-to-peer network, which it reads and
// must outlive it. Start and Stop run on the main thread; BlockCommitted and TickStarted on
// the production loop. It relays every transaction the pool admits to the peers.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "cmd/orvane-node/node.hpp"
#include "config/config.hpp"
#include "core/common/error.hpp"
#include "core/p2p/network.hpp"
#include "core/storage/chain_db.hpp"
#include "metrics/metrics.hpp"
#include "core/blockchain/calls.hpp"
#include "core/storage/log_index.hpp"
#include "rpc/api.hpp"
#include "rpc/call_pool.hpp"
#include "rpc/notifier.hpp"
#include "rpc/server.hpp"

namespace orvane::node {

class Services {
 public:
  Services(Node& node, p2p::Network& net, const config::Config& cfg);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Binds the JSON-RPC address and starts serving; "listen: %w" when it cannot be bound.
  Error StartRPC();
  // Starts the web listener when its address is not empty, logging "Web server on %s"; an
  // address that cannot be bound is logged as "Web server error: %v" and the node runs on
  // without it. An address that is not "host:port" is the one error: "listen: address %s: %w".
  Error StartWeb();

  // Marks the start of a production tick, for the production time of the block it makes.
  void TickStarted() { tickStart_ = std::chrono::steady_clock::now(); }
  // A block this node made: announces it to the peers and counts it. Subscribers hear of
  // every new head, made here or received, from the node's head listener.
  void BlockCommitted(const types::Block& block);

  // Stops the JSON-RPC server, then the web listener.
  void Stop();

 private:
  Node& node_;
  p2p::Network& net_;
  const config::Config& cfg_;
  metrics::Metrics metrics_;
  // Read by the contract methods; declared before the server, whose threads use them.
  storage::LogIndex logIndex_;
  blockchain::Calls calls_;
  rpc::CallPool callPool_;
  rpc::Server rpc_;
  rpc::API api_;
  rpc::Notifier notifier_;
  std::unique_ptr<rpc::Server> web_;
  std::chrono::steady_clock::time_point tickStart_;
};

}  // namespace orvane::node
