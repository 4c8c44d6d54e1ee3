// Internal to the p2p package: the Asio side of a Peer. Address texts come from the listener's
// helpers (net::SplitHostPort, net::EndpointText).
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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

}  // namespace orvane::p2p
