// Server: JSON-RPC 2.0 over HTTP/1.1 (every path but "/ws") and WebSocket ("/ws") on one
// listening address. It keeps a table of named methods and knows nothing of the chain.
// Register methods before Start; after that every operation is safe for concurrent use.
// Methods run on the server's I/O threads, outside any server lock, concurrently with one
// another.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/common/error.hpp"
#include "rpc/subscription.hpp"
#include "rpc/types.hpp"

namespace orvane::rpc {

// Limits on what one client may send: a larger HTTP body is answered with 413 without being
// read, a larger WebSocket message closes that connection.
inline constexpr size_t kMaxRequestBytes = 10 << 20;
// Idle keep-alive connections and stalled reads are dropped after this long; WebSocket
// connections are pinged at half of it and closed when nothing at all arrives.
inline constexpr std::chrono::steady_clock::duration kDefaultIdleTimeout = std::chrono::minutes(5);

class Server {
 public:
  // addr is "host:port"; an empty host (":8545") listens on every interface and port 0
  // picks a free port. threads is the number of serving threads (0: the number of cores, at
  // least 2); one more thread accepts connections.
  explicit Server(std::string addr, unsigned threads = 0);
  ~Server();  // stops the server if it is still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Maps a method name (exact, case-sensitive) to its handler, replacing an earlier one.
  void Register(const std::string& method, HandlerFunc handler);

  // Starts serving on background threads and returns success at once. A listen failure is
  // not returned: it is logged as "RPC server error: <cause>" and the server answers nothing.
  Error Start();

  // Closes the listener and every open connection and joins the I/O threads. Requests in
  // progress are abandoned. Safe to call more than once, or without Start.
  void Stop();

  // Replaces kDefaultIdleTimeout; call before Start.
  void SetIdleTimeout(std::chrono::steady_clock::duration d);

  // The bound port once Start has succeeded in listening; 0 otherwise.
  uint16_t Port() const;

  // Dispatch shared by both transports: looks the method up and calls it.
  Response ProcessRequest(const Request& req) const;

  SubscriptionManager& Subscriptions() { return subs_; }
  const std::string& Addr() const { return addr_; }

 // The transport's own state, defined beside the sessions that share it.
  struct Impl;

 private:
  // Constant after construction.
  const std::string addr_;
  const unsigned threads_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const HandlerFunc>> handlers_;  // guarded by mu_

  SubscriptionManager subs_;

  // Declared last: destroyed first, so connections that outlive Stop are gone before the
  // handler table and the subscription registry they use.
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::rpc
