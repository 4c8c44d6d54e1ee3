#include "load/rpc_conn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>

namespace orvane::load {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// A block view with a hundred transactions is about 8 KiB; anything near this is broken.
constexpr uint64_t kMaxReplyBytes = 16 << 20;

std::string Snippet(std::string_view text) {
  constexpr size_t kMax = 200;
  return text.size() <= kMax ? std::string(text) : std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

struct RpcConn::Impl {
  Impl(uint16_t p, std::chrono::milliseconds t) : port(p), timeout(t), stream(ioc) {}

  // Runs the queued operations to completion; the stream's timer bounds them.
  void run() {
    ioc.restart();
    ioc.run();
  }

  void close() {
    beast::error_code ignored;  // the connection is being dropped either way
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    buffer.clear();
    open = false;
  }

  Error connect() {
    beast::error_code ec;
    stream.expires_after(timeout);
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [&ec](beast::error_code e) { ec = e; });
    run();
    if (ec) {
      close();
      return Errorf("connect: {}", ec.message());
    }
    stream.socket().set_option(tcp::no_delay(true), ec);  // only latency depends on it
    open = true;
    return {};
  }

  const uint16_t port;
  const std::chrono::milliseconds timeout;
  asio::io_context ioc;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool open = false;
  uint64_t nextId = 1;
};

RpcConn::RpcConn(uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(port, timeout)) {}

RpcConn::~RpcConn() {
  if (impl_->open) impl_->close();
}

Result<RpcReply> RpcConn::Call(std::string_view method, const json& params) {
  Impl& c = *impl_;
  if (!c.open) {
    if (auto err = c.connect()) return Fail(err);
  }
  const uint64_t id = c.nextId++;
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.keep_alive(true);
  req.body() = json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id}}.dump();
  req.prepare_payload();

  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBytes);
  beast::error_code ec;
  c.stream.expires_after(c.timeout);
  http::async_write(c.stream, req, [&](beast::error_code e, size_t) {
    ec = e;
    if (e) return;
    http::async_read(c.stream, c.buffer, parser, [&ec](beast::error_code e2, size_t) { ec = e2; });
  });
  c.run();
  if (ec) {
    c.close();
    return Fail(Errorf("http: {}", ec.message()));
  }

  const auto& res = parser.get();
  if (!res.keep_alive()) c.close();
  if (res.result_int() != 200) return Fail(Errorf("HTTP status {}", res.result_int()));

  json doc = json::parse(res.body(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.value("jsonrpc", json()) != "2.0" ||
      doc.value("id", json()) != id) {
    return Fail(Errorf("malformed reply: {}", Snippet(res.body())));
  }
  if (auto e = doc.find("error"); e != doc.end()) {
    if (!e->is_object() || !e->contains("message") || !(*e)["message"].is_string()) {
      return Fail(Errorf("malformed reply: {}", Snippet(res.body())));
    }
    return RpcReply{nullptr, (*e)["message"].get<std::string>()};
  }
  auto r = doc.find("result");
  if (r == doc.end()) return Fail(Errorf("malformed reply: {}", Snippet(res.body())));
  return RpcReply{std::move(*r), std::nullopt};
}

Result<json> RpcConn::CallResult(std::string_view method, const json& params) {
  auto reply = Call(method, params);
  if (!reply) return Fail(reply.error());
  if (reply->error) return Fail(Errorf("rpc error: {}", *reply->error));
  return std::move(reply->result);
}

std::optional<uint64_t> ParseQuantity(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || s[1] != 'x') return std::nullopt;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), out, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace orvane::load
