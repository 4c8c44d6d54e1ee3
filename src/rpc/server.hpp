// Server: one HTTP/1.1 and WebSocket listener. The JSON-RPC server answers JSON-RPC 2.0 on
// every path but "/ws" and over WebSocket at "/ws"; a second listener (the web listener) can
// share its methods, subscriptions and request budget and serve routes of its own beside
// them. Add routes and methods before Start; after that every operation is safe for
// concurrent use. Methods and route handlers run on the server's I/O threads, outside any
// server lock, concurrently with one another.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/limits.hpp"
#include "rpc/router.hpp"
#include "rpc/subscription.hpp"
#include "rpc/types.hpp"

namespace orvane::rpc {

class Server {
 public:
  // A JSON-RPC server on addr ("host:port"; an empty host listens on every interface, port 0
  // picks a free port) with its own methods, subscriptions and request budget. threads is
  // the number of serving threads (0: the number of cores, at least 2); one more accepts.
  explicit Server(std::string addr, unsigned threads = 0);
  // A listener with no routes yet that shares primary's methods, subscriptions and budget;
  // primary must outlive it.
  Server(std::string addr, Server& primary, unsigned threads);
  ~Server();  // stops the server if it is still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // JSON-RPC over HTTP POST on path ("*" for every path), the CORS preflight there, and
  // JSON-RPC over WebSocket at "/ws".
  void ServeJsonRpc(std::string path);

  // The routes, to add to before Start.
  Router& Routes();
  Dispatcher& Methods();
  SubscriptionManager& Subscriptions();
  ByteBudget& Budget();

  // Shorthand for Methods().Register.
  void Register(const std::string& method, HandlerFunc handler);
  // Shorthand for Methods().ProcessRequest.
  Response ProcessRequest(const Request& req) const;

  // Replace the defaults; call before Start. The request budget is shared with the listeners
  // made from this one afterwards (those made before keep the one they had).
  void SetLimits(const Limits& limits);
  void SetIdleTimeout(std::chrono::steady_clock::duration d);
  void SetRequestBudget(size_t bytes);

  // Binds the address and starts serving on background threads. Fails with "listen: %w"
  // when the address cannot be taken. A server is started once.
  Error Start();

  // Closes the listener and every open connection and joins the I/O threads. Requests in
  // progress are abandoned. Safe to call more than once, or without Start.
  void Stop();

  // The bound port once Start has succeeded; 0 otherwise.
  uint16_t Port() const;
  const std::string& Addr() const { return addr_; }

  struct Shared;
  struct Impl;

 private:
  const std::string addr_;
  const std::shared_ptr<Shared> shared_;
  // Declared last: destroyed first, so connections that outlive Stop are gone before the
  // methods and subscriptions they use.
  const std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::rpc
