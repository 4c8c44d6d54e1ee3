// Listener: one listening TCP socket and its accept loop, shared by the JSON-RPC server, the web
// listener and the peer-to-peer server. Listen binds at once, so a taken address is the
// caller's error to report; Accept then hands every connection to a callback. Safe for
// concurrent use: Close may come from any thread while connections are being accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/error.hpp"

namespace orvane::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HostPort {
  std::string host;  // brackets removed; empty means every interface
  uint16_t port = 0;
};

// Splits "host:port", "[v6]:port" or ":port". Errors: "missing port in address", "too many
// colons in address", "invalid port".
Result<HostPort> SplitHostPort(std::string_view addr);

// "host:port"; IPv6 hosts in brackets, IPv4-mapped IPv6 hosts in their IPv4 form.
std::string EndpointText(const tcp::endpoint& ep);

class Listener {
 public:
  // Receives each accepted socket, on a thread that runs the socket's io_context.
  using AcceptFn = std::function<void(tcp::socket socket)>;
  // Chooses the io_context each accepted socket will live on.
  using LoopFn = std::function<asio::io_context&()>;

  // Opens, binds and listens on addr ("host:port"; an empty host is every interface, through
  // one dual-stack IPv6 socket where the system has IPv6; port 0 lets the system choose).
  // Errors: "address %s: %w", "lookup %s: %s", "open socket: %s", "bind %s: %s".
  static Result<std::unique_ptr<Listener>> Listen(asio::io_context& io, const std::string& addr);
  // Closes the socket.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts accepting; call once. Sockets live on the listener's io_context unless pick_loop
  // chooses another one for each. A failed accept (out of descriptors, say) is logged once
  // per run of failures and retried shortly after.
  void Accept(AcceptFn on_accept, LoopFn pick_loop = {});

  // Stops accepting and closes the socket. Later calls do nothing.
  void Close();

  // The bound endpoint and its text form ("127.0.0.1:40123", "[::]:30303").
  tcp::endpoint Endpoint() const { return endpoint_; }
  std::string Addr() const { return EndpointText(endpoint_); }

  struct State;

 private:
  Listener(std::shared_ptr<State> state, tcp::endpoint endpoint);

  // Shared with the pending accept, which may complete after the listener is gone.
  const std::shared_ptr<State> state_;
  const tcp::endpoint endpoint_;
};

}  // namespace orvane::net
