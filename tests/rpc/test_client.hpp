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

struct HttpReply {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  bool keep_alive = false;
};

// One keep-alive HTTP/1.1 connection.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : stream_(ioc_) {
    stream_.expires_after(kTimeout);
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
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
    http::write(stream_, req, ec);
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
    net::write(stream_, net::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Reads one reply; status 0 when the connection ended first.
  HttpReply Read(std::chrono::steady_clock::duration timeout = kTimeout, bool head = false) {
    stream_.expires_after(timeout);
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::read(stream_, buffer_, parser, ec);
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
    stream_.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  net::io_context ioc_;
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
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", target);
    s.expires_never();
  }

  void Send(std::string_view text, bool binary = false) {
    ws_.binary(binary);
    ws_.write(net::buffer(text.data(), text.size()));
  }

  // The next message, or nullopt when none arrives within the time-out or the connection ends.
  std::optional<std::string> Read(std::chrono::steady_clock::duration timeout = kTimeout) {
    auto& s = beast::get_lowest_layer(ws_);
    s.expires_after(timeout);
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    s.expires_never();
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
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::error_code last_error_;
};

}  // namespace orvane::rpctest
