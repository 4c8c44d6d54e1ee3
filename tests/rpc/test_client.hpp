// Small blocking HTTP and WebSocket clients for tests that talk to a running JSON-RPC server
// over loopback. Every operation has a time-out, so a broken server fails a test instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace orvane::rpctest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline constexpr auto kTimeout = std::chrono::seconds(10);

// Runs ioc until done is set by a completion handler (other pending work, such as timers,
// does not keep it running), then clears done for the next operation.
inline void RunUntilDone(net::io_context& ioc, bool& done) {
  ioc.restart();
  while (!done && ioc.run_one() != 0) {
  }
  done = false;
}

struct HttpReply {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  bool keep_alive = false;
};

// One keep-alive HTTP/1.1 connection.
class HttpClient {
 public:
  // Throws boost::system::system_error when the connection is refused.
  explicit HttpClient(uint16_t port) : stream_(ioc_) {
    stream_.expires_after(kTimeout);
    beast::error_code ec;
    stream_.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                          [&](beast::error_code e) { ec = e, done_ = true; });
    run();
    if (ec) throw boost::system::system_error(ec);
  }

  // Sends one request and reads its reply; status 0 when the server closed instead.
  HttpReply Send(http::verb method, std::string target, std::string body = {},
                 std::string content_type = "application/json") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty() || method == http::verb::post) {
      req.set(http::field::content_type, content_type);
      req.body() = std::move(body);
      req.prepare_payload();
    }
    stream_.expires_after(kTimeout);
    beast::error_code ec;
    http::async_write(stream_, req, [&](beast::error_code e, size_t) { ec = e, done_ = true; });
    run();
    if (ec) return {};
    return Read(kTimeout, method == http::verb::head);
  }

  HttpReply Post(std::string body, std::string target = "/") {
    return Send(http::verb::post, std::move(target), std::move(body));
  }

  // Writes raw bytes as they are.
  bool WriteRaw(std::string_view bytes) {
    stream_.expires_after(kTimeout);
    beast::error_code ec;
    net::async_write(stream_, net::buffer(bytes.data(), bytes.size()),
                     [&](beast::error_code e, size_t) { ec = e, done_ = true; });
    run();
    return !ec;
  }

  // Reads one reply; status 0 when the connection ended first.
  HttpReply Read(std::chrono::steady_clock::duration timeout = kTimeout, bool head = false) {
    stream_.expires_after(timeout);
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::async_read(stream_, buffer_, parser, [&](beast::error_code e, size_t) { ec = e, done_ = true; });
    run();
    if (ec) return {};
    HttpReply r;
    auto& res = parser.get();
    r.status = res.result_int();
    r.keep_alive = res.keep_alive();
    r.headers = res.base();
    r.body = std::move(res.body());
    return r;
  }

  // True when the server has closed the connection (reads end of stream within the time-out).
  bool ClosedByPeer(std::chrono::steady_clock::duration timeout = kTimeout) {
    stream_.expires_after(timeout);
    char c;
    beast::error_code ec;
    stream_.async_read_some(net::buffer(&c, 1), [&](beast::error_code e, size_t) { ec = e, done_ = true; });
    run();
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  // Runs handlers until the operation under way has completed; the stream's expiry bounds it.
  void run() { RunUntilDone(ioc_, done_); }

  net::io_context ioc_;
  bool done_ = false;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// One-shot POST on a fresh connection.
inline HttpReply PostOnce(uint16_t port, std::string body, std::string target = "/") {
  HttpClient c(port);
  return c.Post(std::move(body), std::move(target));
}

class WsClient {
 public:
  explicit WsClient(uint16_t port, std::string target = "/ws") : ws_(ioc_) {
    auto& s = beast::get_lowest_layer(ws_);
    s.expires_after(kTimeout);
    beast::error_code ec;
    s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                    [&](beast::error_code e) { ec = e, done_ = true; });
    run();
    if (!ec) {
      ws_.async_handshake("127.0.0.1", target, [&](beast::error_code e) { ec = e, done_ = true; });
      run();
    }
    if (ec) throw boost::system::system_error(ec);
    s.expires_never();
    // Reads give up when nothing at all arrives for kTimeout.
    ws_.set_option(websocket::stream_base::timeout{kTimeout, kTimeout, false});
  }

  void Send(std::string_view text, bool binary = false) {
    ws_.binary(binary);
    beast::error_code ec;
    ws_.async_write(net::buffer(text.data(), text.size()),
                    [&](beast::error_code e, size_t) { ec = e, done_ = true; });
    run();
    if (ec) last_error_ = ec;
  }

  // The next message, or nullopt when none arrives within the time-out or the connection ends.
  std::optional<std::string> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.async_read(buf, [&](beast::error_code e, size_t) { ec = e, done_ = true; });
    run();
    if (ec) {
      last_error_ = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }

  // Sends a request and returns the reply text ("<no reply>" when none came).
  std::string Call(std::string_view text) {
    Send(text);
    return Read().value_or("<no reply>");
  }

  beast::error_code LastError() const { return last_error_; }
  websocket::stream<beast::tcp_stream>& Stream() { return ws_; }

 private:
  void run() { RunUntilDone(ioc_, done_); }

  net::io_context ioc_;
  bool done_ = false;
  websocket::stream<beast::tcp_stream> ws_;
  beast::error_code last_error_;
};

}  // namespace orvane::rpctest
