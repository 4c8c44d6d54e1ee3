#include "rpc/server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/common/log.hpp"

namespace orvane::rpc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kWriteTimeout = std::chrono::minutes(1);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Go's and most servers' default; large enough for any sane request line and headers.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// After refusing a request we keep reading (and discarding) briefly, so that the client
// sees our reply instead of a reset caused by its unread upload.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 << 20;

constexpr std::string_view kCorsHeaders =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n";

// The path of a request target: the query is dropped and an absolute form loses its
// scheme and authority.
std::string_view requestPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find_first_of("?#");
  if (q != std::string_view::npos) target = target.substr(0, q);
  return target;
}

// Splits "host:port" (host possibly in brackets or empty). False when malformed.
bool splitHostPort(std::string_view addr, std::string* host, uint16_t* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || value > 65535) return false;
  *host = std::string(h);
  *port = static_cast<uint16_t>(value);
  return true;
}

void appendStatusLine(std::string& out, unsigned status) {
  switch (status) {
    case 200:
      out += "HTTP/1.1 200 OK\r\n";
      break;
    case 400:
      out += "HTTP/1.1 400 Bad Request\r\n";
      break;
    case 405:
      out += "HTTP/1.1 405 Method Not Allowed\r\n";
      break;
    case 413:
      out += "HTTP/1.1 413 Request Entity Too Large\r\n";
      break;
    case 431:
      out += "HTTP/1.1 431 Request Header Fields Too Large\r\n";
      break;
    default:
      out += fmt::format("HTTP/1.1 {} Error\r\n", status);
  }
}

// Opens, binds and listens; on failure the acceptor is left closed.
beast::error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dual_stack) {
  beast::error_code ec;
  beast::error_code ignored;
  acceptor.close(ignored);
  if (!acceptor.open(ep.protocol(), ec)) {
    if (ep.address().is_v6() && dual_stack) acceptor.set_option(net::ip::v6_only(false), ignored);
    acceptor.set_option(net::socket_base::reuse_address(true), ignored);
    if (!acceptor.bind(ep, ec)) acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) acceptor.close(ignored);
  return ec;
}

}  // namespace

// A connection the server can close at shutdown.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the socket. Called only while no I/O thread runs.
  virtual void ForceClose() = 0;
};

struct Server::Impl {
  Impl(Server& s, unsigned threads)
      : owner(s), iocs(makeLoops(threads + 1)), acceptor(*iocs[0]), retry(*iocs[0]) {}

  // One event loop per thread: loop 0 only accepts (so a slow method never delays new
  // connections), the others serve. A connection stays on the loop it was given, so its
  // operations never hop between threads and need no strand.
  static std::vector<std::unique_ptr<net::io_context>> makeLoops(unsigned n) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<net::io_context>());
    return loops;
  }
  void doAccept();
  void onAccept(beast::error_code ec, tcp::socket socket);

  void track(Conn* c) {
    std::lock_guard lock(conns_mu);
    conns.insert(c);
  }
  void untrack(Conn* c) {
    std::lock_guard lock(conns_mu);
    conns.erase(c);
  }

  Server& owner;
  // Sessions left at destruction go with their loops and untrack themselves, so the registry
  // is declared before the loops.
  std::mutex conns_mu;
  std::unordered_set<Conn*> conns;  // guarded by conns_mu
  std::atomic<uint16_t> port{0};
  std::chrono::steady_clock::duration idleTimeout = kDefaultIdleTimeout;  // set before Start
  bool started = false;  // touched only by Start and Stop, which the owner calls in order
  bool stopped = false;
  std::vector<std::thread> threads;

  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t nextLoop = 0;  // touched only by the accepting loop
  tcp::acceptor acceptor;
  net::steady_timer retry;  // pauses accepting after a failed accept (e.g. out of descriptors)
};

namespace {

// One WebSocket connection for its whole life. Requests are answered one at a time, in order.
class WsSession : public Conn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl& impl, tcp::socket&& socket) : impl_(impl), ws_(std::move(socket)) {
    impl_.track(this);
  }
  ~WsSession() override {
    if (!id_.empty()) impl_.owner.Subscriptions().RemoveConnection(id_);
    impl_.untrack(this);
  }

  void ForceClose() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);  // nothing to report at shutdown
  }

  void Run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout opt;
    opt.handshake_timeout = kHandshakeTimeout;
    opt.idle_timeout = impl_.idleTimeout;
    opt.keep_alive_pings = true;
    ws_.set_option(opt);
    ws_.read_message_max(kMaxRequestBytes);
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return;  // the handshake step has already answered with an error status
    id_ = impl_.owner.Subscriptions().AddConnection();
    doRead();
  }

  void doRead() {
    buffer_.clear();
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return;  // closed, failed, too large or timed out: the connection ends
    std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::optional<Request> req = ParseRequest(text);
    if (!req) {
      doRead();  // not a request: dropped without a reply
      return;
    }
    Response resp;
    if (req->Method == "orvane_subscribe") {
      json topics = json::parse(req->Params, nullptr, false);
      if (topics.is_array() && !topics.empty() && topics[0].is_string() &&
          std::all_of(topics.begin(), topics.end(), [](const json& t) { return t.is_string(); })) {
        impl_.owner.Subscriptions().Subscribe(id_, topics[0].get<std::string>());
      }
      resp.Result = id_;
      resp.ID = std::move(req->ID);
    } else {
      resp = impl_.owner.ProcessRequest(*req);
    }
    out_.clear();
    AppendResponse(out_, resp);
    ws_.text(true);
    ws_.async_write(net::buffer(out_),
                    beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code, size_t) {
    // A failed write is not acted on: the next read fails the same way and ends the loop.
    doRead();
  }

  Server::Impl& impl_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string out_;
  std::string id_;  // empty until the handshake succeeded
};

// One HTTP connection: requests are read one after another (keep-alive) until the client
// closes, an error occurs or the connection upgrades to WebSocket.
class HttpSession : public Conn, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& impl, tcp::socket&& socket)
      : impl_(impl), stream_(std::move(socket)) {
    impl_.track(this);
  }
  ~HttpSession() override { impl_.untrack(this); }

  void ForceClose() override {
    beast::error_code ec;
    stream_.socket().close(ec);  // nothing to report at shutdown
  }

  void Run() { doRead(); }

 private:
  void doRead() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxRequestBytes);
    stream_.expires_after(impl_.idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, size_t) {
    if (ec) return onReadError(ec);
    auto& req = parser_->get();
    if (requestPath(req.target()) == "/ws") {
      // The WebSocket session answers the handshake itself, including a refused one.
      std::make_shared<WsSession>(impl_, stream_.release_socket())->Run(parser_->release());
      return;
    }
    if (parser_->is_done()) return onRequest();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kWriteTimeout);
      net::async_write(stream_, net::buffer(out_),
                       beast::bind_front_handler(&HttpSession::onContinue, shared_from_this()));
      return;
    }
    readBody();
  }

  void onContinue(beast::error_code ec, size_t) {
    if (ec) return close();
    readBody();
  }

  void readBody() {
    stream_.expires_after(impl_.idleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::onBody, shared_from_this()));
  }

  void onBody(beast::error_code ec, size_t) {
    if (ec) return onReadError(ec);
    onRequest();
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return refuse(413, "request body too large\n");
    }
    if (ec == http::error::header_limit) {
      return refuse(431, "request header fields too large\n");
    }
    if (ec.category() == http::make_error_code(http::error::body_limit).category() &&
        ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return refuse(400, "bad request\n");
    }
    close();  // end of stream, time-out or network failure: nothing to answer
  }

  void onRequest() {
    auto& req = parser_->get();
    bool keep_alive = req.keep_alive();
    bool head = req.method() == http::verb::head;
    out_.clear();
    switch (req.method()) {
      case http::verb::options:
        startResponse(200, keep_alive, req.version());
        out_ += "Content-Length: 0\r\n\r\n";
        break;
      case http::verb::post: {
        body_.clear();
        std::optional<Request> rpc = ParseRequest(req.body());
        if (rpc) {
          AppendResponse(body_, impl_.owner.ProcessRequest(*rpc));
        } else {
          AppendResponse(body_, ErrorResponse(nullptr, kCodeParseError, "parse error"));
        }
        body_ += '\n';
        startResponse(200, keep_alive, req.version());
        out_ += "Content-Type: application/json\r\n";
        finishResponse(false);
        break;
      }
      default:
        body_ = "method not allowed\n";
        startResponse(405, keep_alive, req.version());
        out_ += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
        finishResponse(head);
    }
    write(!keep_alive);
  }

  void startResponse(unsigned status, bool keep_alive, unsigned version) {
    appendStatusLine(out_, status);
    out_ += kCorsHeaders;
    if (!keep_alive) {
      out_ += "Connection: close\r\n";
    } else if (version < 11) {
      out_ += "Connection: keep-alive\r\n";
    }
  }

  void finishResponse(bool omit_body) {
    out_ += "Content-Length: ";
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, body_.size());
    out_.append(buf, r.ptr);
    out_ += "\r\n\r\n";
    if (!omit_body) out_ += body_;
  }

  // Answers a request we will not serve and closes the connection.
  void refuse(unsigned status, std::string_view text) {
    out_.clear();
    body_ = text;
    appendStatusLine(out_, status);
    out_ += kCorsHeaders;
    out_ += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
    finishResponse(false);
    write(true);
  }

  void write(bool close_after) {
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(out_),
                     beast::bind_front_handler(&HttpSession::onWrite, shared_from_this(),
                                               close_after));
  }

  void onWrite(bool close_after, beast::error_code ec, size_t) {
    if (ec) return close();
    if (close_after) return linger();
    doRead();
  }

  // Half-closes and drains what the client is still sending, for a short while.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drained_ = 0;
    doDrain();
  }

  void doDrain() {
    drain_.resize(64 << 10);
    stream_.async_read_some(net::buffer(drain_),
                            beast::bind_front_handler(&HttpSession::onDrain, shared_from_this()));
  }

  void onDrain(beast::error_code ec, size_t n) {
    drained_ += n;
    if (ec || drained_ >= kLingerBytes) return close();
    doDrain();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Server::Impl& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;   // the response being written
  std::string body_;  // scratch for its body
  std::vector<char> drain_;
  size_t drained_ = 0;
};

}  // namespace

void Server::Impl::doAccept() {
  net::io_context& loop = *iocs[1 + nextLoop];
  nextLoop = (nextLoop + 1) % (iocs.size() - 1);
  acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Usually out of descriptors: wait a little instead of spinning on the error.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) doAccept();
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // small replies must not wait for Nagle
  std::make_shared<HttpSession>(*this, std::move(socket))->Run();
  doAccept();
}

Server::Server(std::string addr, unsigned threads)
    : addr_(std::move(addr)),
      threads_(threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency())),
      impl_(std::make_unique<Impl>(*this, threads_)) {}

Server::~Server() { Stop(); }

void Server::Register(const std::string& method, HandlerFunc handler) {
  auto h = std::make_shared<const HandlerFunc>(std::move(handler));
  std::unique_lock lock(mu_);
  handlers_[method] = std::move(h);
}

Response Server::ProcessRequest(const Request& req) const {
  std::shared_ptr<const HandlerFunc> handler;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(req.Method);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) return ErrorResponse(req.ID, kCodeMethodNotFound, "method not found: " + req.Method);
  Result<json> result;
  try {
    result = (*handler)(req.Params);
  } catch (const std::exception& e) {
    // A method must not take an I/O thread (and so the process) down with it.
    result = Fail(Errorf("internal error: {}", e.what()));
  }
  if (!result) return ErrorResponse(req.ID, kCodeServerError, result.error().message());
  Response resp;
  resp.Result = std::move(*result);
  resp.ID = req.ID;
  return resp;
}

Error Server::Start() {
  Impl& im = *impl_;
  if (im.started) return {};
  im.started = true;
  log::Printf("RPC server listening on {}", addr_);

  auto fail = [this](const std::string& cause) {
    log::Printf("RPC server error: listen tcp {}: {}", addr_, cause);
    return Error();
  };
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(addr_, &host, &port)) return fail("invalid address");

  std::vector<tcp::endpoint> endpoints;
  beast::error_code ec;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in where the system has IPv6, else IPv4.
    endpoints = {tcp::endpoint(net::ip::address_v6::any(), port),
                 tcp::endpoint(net::ip::address_v4::any(), port)};
  } else {
    tcp::resolver resolver(*im.iocs[0]);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  for (const auto& ep : endpoints) {
    ec = listenOn(im.acceptor, ep, host.empty());
    // Another family is worth trying only when this one is missing; address in use is final.
    if (ec != net::error::address_family_not_supported &&
        ec != boost::system::errc::address_not_available) {
      break;
    }
  }
  if (ec) return fail(ec.message());
  im.port = im.acceptor.local_endpoint(ec).port();
  im.doAccept();
  for (auto& loop : im.iocs) {
    // A loop without connections yet must keep running for the ones it will be given.
    im.work.push_back(net::make_work_guard(*loop));
    im.threads.emplace_back([&l = *loop] { l.run(); });
  }
  return {};
}

void Server::Stop() {
  Impl& im = *impl_;
  if (!im.started || im.stopped) return;
  im.stopped = true;
  im.work.clear();
  for (auto& loop : im.iocs) loop->stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  // No I/O thread runs now, so sockets can be closed from here.
  beast::error_code ignored;
  im.acceptor.close(ignored);
  im.retry.cancel();
  {
    std::lock_guard lock(im.conns_mu);
    for (Conn* c : im.conns) c->ForceClose();
  }
  // Let the aborted operations finish so that the sessions are released now.
  for (auto& loop : im.iocs) {
    loop->restart();
    while (loop->poll() > 0) {
    }
  }
  im.port = 0;
}

uint16_t Server::Port() const { return impl_->port; }

void Server::SetIdleTimeout(std::chrono::steady_clock::duration d) { impl_->idleTimeout = d; }

}  // namespace orvane::rpc
