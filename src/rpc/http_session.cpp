#include "rpc/http_session.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "rpc/ws_session.hpp"

namespace orvane::rpc {

namespace {

// Reads are this large; a body with a known length is read in pieces of up to kMaxReadChunk.
constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxReadChunk = 64 << 10;
// A read buffer grown past this by a large request is given back once it is answered.
constexpr size_t kKeepBuffer = 16 << 10;
// After refusing a request we keep reading (and discarding) briefly, so that the client sees
// our reply instead of a reset caused by its unread upload.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 << 20;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void StartHttpSession(ServerCore& core, Loop& loop, tcp::socket socket, ConnSlot slot) {
  auto session = std::make_shared<HttpSession>(core, loop, std::move(socket), std::move(slot));
  asio::post(loop.io, [session] { session->Start(); });
}

HttpSession::HttpSession(ServerCore& core, Loop& loop, tcp::socket socket, ConnSlot slot)
    : core_(core),
      loop_(loop),
      socket_(std::move(socket)),
      slot_(std::move(slot)),
      charge_(*core.budget) {}

HttpSession::~HttpSession() {
  core_.idle.Unlink(idleHook_);
  loop_.sessions.erase(this);
}

void HttpSession::Start() {
  loop_.sessions.insert(this);
  idleHook_.session = weak_from_this();
  newRequest();
  // The first header is due within the header time-out of the accept, not of its first byte,
  // so a connection that sends nothing is gone as soon as a slow one. Until its first byte it
  // is idle, and makes room for a new connection when the listener is full.
  enter(Phase::kIdle, core_.limits.header_timeout);
  core_.idle.Link(idleHook_);
  doRead();
}

void HttpSession::enter(Phase phase, Clock::duration timeout) {
  phase_ = phase;
  deadline_ = Clock::now() + timeout;
}

void HttpSession::Sweep(Clock::time_point now) {
  if (now >= deadline_ && socket_.is_open()) close();
}

void HttpSession::ForceClose() {
  boost::system::error_code ignored;
  socket_.close(ignored);  // nothing to report at shutdown
}

void HttpSession::Evict() {
  slot_.Release();
  asio::post(loop_.io, [self = shared_from_this()] { self->close(); });
}

void HttpSession::newRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(kMaxRequestBytes);
  parser_->eager(false);  // stop after the header: it is checked before the body is taken
}

bool HttpSession::charge(size_t prepare) {
  size_t body = parser_ ? parser_->get().body().capacity() : 0;
  return charge_.Resize(CapacityAfterPrepare(buffer_, prepare) + body);
}

void HttpSession::doRead() {
  size_t chunk = kReadChunk;
  if (phase_ == Phase::kBody && parser_->content_length_remaining()) {
    chunk = std::clamp<size_t>(*parser_->content_length_remaining(), kReadChunk, kMaxReadChunk);
  }
  if (!charge(chunk)) return refuse(http::status::service_unavailable, "server busy\n");
  socket_.async_read_some(buffer_.prepare(chunk),
                          beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

void HttpSession::onRead(const boost::system::error_code& ec, size_t n) {
  if (ec) return close();  // end of stream, reset, time-out or stop: nothing to answer
  buffer_.commit(n);
  if (phase_ == Phase::kIdle) {
    core_.idle.Unlink(idleHook_);
    if (fresh_) {
      phase_ = Phase::kHeader;  // still due by the deadline set at the accept
    } else {
      enter(Phase::kHeader, core_.limits.header_timeout);
    }
  }
  fresh_ = false;
  parse();
}

void HttpSession::parse() {
  while (buffer_.size() != 0) {
    boost::system::error_code ec;
    const bool header_before = parser_->is_header_done();
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return onParseError(ec);
    if (!header_before && parser_->is_header_done()) return onHeader();
    if (parser_->is_done()) return serve();
    if (phase_ == Phase::kBody && !charge(0)) {
      return refuse(http::status::service_unavailable, "server busy\n");
    }
  }
  doRead();
}

void HttpSession::onHeader() {
  HttpRequest& req = parser_->get();
  match_ = core_.routes.Find(req.method(), RequestPath(req.target()));
  if (match_.route != nullptr && match_.route->websocket) {
    const size_t n = core_.webSockets.fetch_add(1, std::memory_order_relaxed) + 1;
    ConnSlot wsSlot(&core_.webSockets);
    if (n > core_.limits.MaxWebSockets()) {
      return refuse(
          http::status::service_unavailable,
          fmt::format("too many WebSocket connections ({})\n", core_.limits.MaxWebSockets()));
    }
    // The WebSocket session answers the handshake itself, a refused one included.
    auto ws = std::make_shared<WsSession>(core_, loop_, std::move(socket_), std::move(slot_),
                                          std::move(wsSlot));
    ws->Start(parser_->release());
    return;
  }
  if (parser_->is_done()) return serve();
  // The body is about to be taken in whole: a declared length is charged up front.
  if (auto len = parser_->content_length()) {
    if (!charge_.Resize(buffer_.capacity() + *len)) {
      return refuse(http::status::service_unavailable, "server busy\n");
    }
  }
  enter(Phase::kBody, core_.limits.body_timeout);
  parser_->eager(true);
  if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      beast::bind_front_handler(&HttpSession::onContinue, shared_from_this()));
    return;
  }
  parse();
}

void HttpSession::onContinue(const boost::system::error_code& ec, size_t) {
  if (ec) return close();
  parse();
}

void HttpSession::onParseError(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit)
    return refuse(http::status::payload_too_large, "request body too large\n");
  if (ec == http::error::header_limit) {
    return refuse(http::status::request_header_fields_too_large,
                  "request header fields too large\n");
  }
  refuse(http::status::bad_request, "bad request\n");
}

void HttpSession::serve() {
  const HttpRequest& req = parser_->get();
  const bool keep_alive = req.keep_alive();
  const bool head = req.method() == http::verb::head;
  res_ = HttpResponse(http::status::ok, req.version());
  SetCommonFields(res_);
  if (match_.route != nullptr) {
    match_.route->handler(req, res_);
  } else if (match_.status == 405) {
    SetTextReply(res_, http::status::method_not_allowed, "method not allowed\n");
  } else {
    SetTextReply(res_, http::status::not_found, "404 page not found\n");
  }
  res_.keep_alive(keep_alive);
  res_.prepare_payload();
  if (head) {
    // The same fields as for GET, without the body.
    auto length = res_.body().size();
    res_.body().clear();
    res_.content_length(length);
  }
  // The request is answered: give back what it took before the reply goes out.
  parser_.reset();
  if (buffer_.capacity() > kKeepBuffer) {
    beast::flat_buffer rest;
    rest.commit(asio::buffer_copy(rest.prepare(buffer_.size()), buffer_.data()));
    buffer_ = std::move(rest);
  }
  (void)charge_.Resize(buffer_.capacity());  // shrinking always succeeds
  closeAfter_ = !keep_alive;
  write();
}

void HttpSession::refuse(http::status status, std::string text) {
  const unsigned version = parser_ ? parser_->get().version() : 11;
  res_ = HttpResponse(status, version);
  SetCommonFields(res_);
  SetTextReply(res_, status, std::move(text));
  if (status == http::status::service_unavailable) res_.set(http::field::retry_after, "1");
  res_.keep_alive(false);
  res_.prepare_payload();
  parser_.reset();
  buffer_ = beast::flat_buffer();
  (void)charge_.Resize(0);
  closeAfter_ = true;
  write();
}

void HttpSession::write() {
  enter(Phase::kWrite, core_.limits.write_timeout);
  // Written as one prepared piece: the general serializer costs a small reply more than its
  // parsing and answering together.
  wire_.clear();
  AppendWireText(wire_, res_);
  asio::async_write(socket_, asio::buffer(wire_),
                    beast::bind_front_handler(&HttpSession::onWrite, shared_from_this()));
}

void HttpSession::onWrite(const boost::system::error_code& ec, size_t) {
  if (ec) return close();
  if (closeAfter_) return linger();
  res_ = HttpResponse();
  if (wire_.capacity() > kKeepBuffer) wire_ = std::string();
  newRequest();
  if (buffer_.size() != 0) {
    // A pipelined request is already here.
    enter(Phase::kHeader, core_.limits.header_timeout);
    return parse();
  }
  enter(Phase::kIdle, core_.limits.idle_timeout);
  core_.idle.Link(idleHook_);
  doRead();
}

void HttpSession::linger() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  res_ = HttpResponse();
  wire_ = std::string();
  enter(Phase::kLinger, kLingerTime);
  drained_ = 0;
  doDrain();
}

void HttpSession::doDrain() {
  buffer_.clear();
  if (!charge(kReadChunk)) return close();
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&HttpSession::onDrain, shared_from_this()));
}

void HttpSession::onDrain(const boost::system::error_code& ec, size_t n) {
  drained_ += n;
  if (ec || drained_ >= kLingerBytes) return close();
  doDrain();
}

void HttpSession::close() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace orvane::rpc
