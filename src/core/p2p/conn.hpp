// Internal to the p2p package: the Asio side of a Peer, and address text helpers shared by
// the peer and the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/common/error.hpp"
#include "core/p2p/peer.hpp"

namespace orvane::p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct Peer::Conn {
  Conn(std::shared_ptr<asio::io_context> io_context, Strand s, tcp::socket sock)
      : io(std::move(io_context)), strand(std::move(s)), socket(std::move(sock)) {}

  // Declared first so it is destroyed last: the strand and the socket need its services,
  // and a handler may keep a Peer after its Server is gone.
  std::shared_ptr<asio::io_context> io;
  Strand strand;  // every operation on socket runs here
  tcp::socket socket;
  asio::steady_timer read_deadline{strand};   // the handshake's and the current frame's
  asio::steady_timer write_deadline{strand};  // the write in flight's
};

// "host:port"; IPv6 hosts in brackets, IPv4-mapped IPv6 hosts in their IPv4 form.
std::string EndpointText(const tcp::endpoint& ep);

struct HostPort {
  std::string host;  // brackets removed; empty means every interface
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Errors: "missing port in address",
// "invalid port".
Result<HostPort> SplitHostPort(std::string_view addr);

}  // namespace orvane::p2p
