#include "rpc/ws_session.hpp"

#include "rpc/contracts.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace orvane::rpc {

namespace websocket = beast::websocket;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxReadChunk = 64 << 10;
constexpr size_t kKeepBuffer = 16 << 10;

// The first element of params when it is a list of text values; empty otherwise.
std::string firstTopic(const std::string& params) {
  json list = json::parse(params, nullptr, false);
  if (!list.is_array() || list.empty()) return {};
  for (const json& t : list) {
    if (!t.is_string()) return {};
  }
  return list[0].get<std::string>();
}

// The filter of ["logs", {...}]; nullopt for params of another shape.
std::optional<json> logsFilter(const std::string& params) {
  json list = json::parse(params, nullptr, false);
  if (!list.is_array() || list.size() != 2 || list[0] != kTopicLogs) return std::nullopt;
  return list[1];
}

}  // namespace

void Loop::Deliver(std::weak_ptr<WsSession> session, const Notification& n) {
  {
    std::lock_guard lock(mailMu);
    mail.emplace_back(std::move(session), n);
    if (mailPosted) return;
    mailPosted = true;
  }
  asio::post(io, [this] {
    std::vector<std::pair<std::weak_ptr<WsSession>, Notification>> batch;
    {
      std::lock_guard lock(mailMu);
      batch.swap(mail);
      mailPosted = false;
    }
    for (auto& [weak, note] : batch) {
      if (auto s = weak.lock()) s->Notify(note);
    }
  });
}

WsSession::WsSession(ServerCore& core, Loop& loop, tcp::socket socket, ConnSlot slot,
                     ConnSlot wsSlot)
    : core_(core),
      loop_(loop),
      ws_(std::move(socket)),
      slot_(std::move(slot)),
      wsSlot_(std::move(wsSlot)),
      charge_(*core.budget) {}

WsSession::~WsSession() {
  if (!id_.empty()) core_.subs.RemoveConnection(id_);
  loop_.sessions.erase(this);
}

void WsSession::Start(HttpRequest upgrade) {
  loop_.sessions.insert(this);
  websocket::stream_base::timeout opt;
  opt.handshake_timeout = kHandshakeTimeout;
  opt.idle_timeout = core_.limits.idle_timeout;
  opt.keep_alive_pings = true;
  ws_.set_option(opt);
  ws_.read_message_max(kMaxRequestBytes);
  // The upgrade request is answered now; its memory goes with this call.
  ws_.async_accept(upgrade, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
}

void WsSession::Sweep(Clock::time_point now) {
  if (now >= messageDeadline_) drop();
}

void WsSession::ForceClose() {
  boost::system::error_code ignored;
  ws_.next_layer().close(ignored);  // nothing to report at shutdown
}

void WsSession::Evict() {
  slot_.Release();
  wsSlot_.Release();
  asio::post(loop_.io, [self = shared_from_this()] { self->drop(); });
}

void WsSession::onAccept(const boost::system::error_code& ec) {
  if (ec) return;  // the handshake step has already answered with an error status
  // Notifications go through this session's loop; the publisher never touches the session.
  id_ = core_.subs.AddConnection(
      [weak = weak_from_this(), &loop = loop_](const Notification& n) { loop.Deliver(weak, n); });
  doRead();
}

void WsSession::doRead() {
  if (closing_) return;
  size_t chunk = std::clamp<size_t>(buffer_.size(), kReadChunk, kMaxReadChunk);
  if (!charge_.Resize(CapacityAfterPrepare(buffer_, chunk))) {
    // Closing with "try again later" and reading no further.
    closing_ = true;
    releaseBuffer();
    ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later),
                    [self = shared_from_this()](const boost::system::error_code&) {});
    return;
  }
  ws_.async_read_some(buffer_, chunk,
                      beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
}

void WsSession::onRead(const boost::system::error_code& ec, size_t) {
  if (ec) return;  // closed, failed, too large, timed out or dropped: the connection ends
  if (!ws_.is_message_done()) {
    if (messageDeadline_ == Clock::time_point::max()) {
      messageDeadline_ = Clock::now() + core_.limits.body_timeout;
    }
    return doRead();
  }
  messageDeadline_ = Clock::time_point::max();
  handleMessage();
}

void WsSession::handleMessage() {
  std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  std::optional<Request> req = ParseRequest(text);
  releaseBuffer();

  Response resp;
  if (!req) {
    resp = ParseErrorResponse();  // as over HTTP
  } else if (req->Method == "orvane_subscribe" && logsFilter(req->Params)) {
    // ["logs", filter]: the filter decides which logs of new blocks come.
    auto filter = ParseLogSubscription(*logsFilter(req->Params));
    if (filter) {
      core_.subs.SubscribeLogs(id_, std::move(*filter));
      resp.Result = id_;
      resp.ID = std::move(req->ID);
    } else {
      resp = ErrorResponse(std::move(req->ID), kCodeServerError, filter.error().message());
    }
  } else if (req->Method == "orvane_subscribe") {
    std::string topic = firstTopic(req->Params);
    if (core_.subs.Subscribe(id_, topic)) {
      resp.Result = id_;
      resp.ID = std::move(req->ID);
    } else {
      // A kind that never notifies would leave the subscriber waiting for nothing.
      resp = ErrorResponse(
          std::move(req->ID), kCodeServerError,
          fmt::format("unknown subscription kind \"{}\": want \"{}\", \"{}\" or \"{}\"",
                      topic.substr(0, 64), kTopicNewBlocks, kTopicPendingTransactions, kTopicLogs));
    }
  } else if (req->Method == "orvane_unsubscribe") {
    // Only this connection's own id stops its notifications.
    resp.Result = firstTopic(req->Params) == id_ && core_.subs.Unsubscribe(id_);
    resp.ID = std::move(req->ID);
  } else {
    resp = core_.methods.ProcessRequest(*req);
  }
  auto out = std::make_shared<std::string>();
  AppendResponse(*out, resp);
  awaitingReply_ = true;
  enqueue(Frame{std::move(out), false});
}

void WsSession::releaseBuffer() {
  if (buffer_.capacity() > kKeepBuffer) {
    buffer_ = beast::flat_buffer();
  } else {
    buffer_.clear();
  }
  (void)charge_.Resize(buffer_.capacity());  // shrinking always succeeds
}

void WsSession::Notify(const Notification& n) {
  if (id_.empty() || closing_) return;
  Frame f{n.head, true};
  if (queued_ + frameBytes(f) > core_.limits.ws_queue_bytes) return drop();
  enqueue(std::move(f));
}

size_t WsSession::frameBytes(const Frame& f) const {
  return f.text->size() + (f.notification ? id_.size() + kNotificationTail.size() : 0);
}

void WsSession::enqueue(Frame frame) {
  queued_ += frameBytes(frame);
  queue_.push_back(std::move(frame));
  if (!writing_) doWrite();
}

void WsSession::doWrite() {
  writing_ = true;
  const Frame& f = queue_.front();
  ws_.text(true);
  auto done = beast::bind_front_handler(&WsSession::onWrite, shared_from_this());
  if (!f.notification) {
    ws_.async_write(asio::buffer(*f.text), std::move(done));
    return;
  }
  std::array<asio::const_buffer, 3> parts = {
      asio::buffer(*f.text), asio::buffer(id_),
      asio::buffer(kNotificationTail.data(), kNotificationTail.size())};
  ws_.async_write(parts, std::move(done));
}

void WsSession::onWrite(const boost::system::error_code& ec, size_t) {
  writing_ = false;
  if (ec) {
    closing_ = true;  // the connection is failing; its read ends it
    return;
  }
  const bool reply = !queue_.front().notification;
  queued_ -= frameBytes(queue_.front());
  queue_.pop_front();
  if (!queue_.empty()) doWrite();
  if (reply && awaitingReply_) {
    awaitingReply_ = false;
    doRead();
  }
}

void WsSession::drop() {
  // A subscriber too slow to take its notifications, or a message past its deadline: closed
  // at once, as a close frame would wait behind what it has not read.
  closing_ = true;
  boost::system::error_code ignored;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

}  // namespace orvane::rpc
