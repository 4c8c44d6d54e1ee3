#include "core/p2p/peer.hpp"

#include <charconv>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/p2p/conn.hpp"
#include "core/p2p/server.hpp"

namespace orvane::p2p {

std::string EndpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("missing port in address"));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Error::New("too many colons in address"));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail(Error::New("invalid port"));
  }
  return HostPort{std::string(host), std::string(port)};
}

namespace {
std::string RemoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : EndpointText(ep);
}

std::string LocalText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.local_endpoint(ec);
  return ec ? std::string("unknown") : EndpointText(ep);
}
}  // namespace

Peer::Peer(std::unique_ptr<Conn> conn)
    : conn_(std::move(conn)), remote_addr_(RemoteText(conn_->socket)), local_addr_(LocalText(conn_->socket)) {}

Peer::~Peer() = default;

bool Peer::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error Peer::WriteMsg(const Message& msg) {
  if (msg.Payload.size() > kMaxPayloadSize) {
    return Errorf("payload too large: {} bytes", msg.Payload.size());
  }
  return enqueue(std::make_shared<const Bytes>(msg.Encode()));
}

Error Peer::enqueue(Frame frame) {
  bool queued = false;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("connection closed");
    if (queued_bytes_ + frame->size() <= kMaxQueuedBytes) {
      queued_bytes_ += frame->size();
      queue_.push_back(std::move(frame));
      queued = true;
      start = !writing_;
      writing_ = true;
    }
  }
  if (queued) {
    if (start) asio::post(conn_->strand, [self = shared_from_this()] { self->doWrite(); });
    return {};
  }
  // The peer has stopped reading; waiting for it would hold up everyone who writes to it.
  Close();
  return Error::New("write queue full");
}

void Peer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  // The socket belongs to the strand; closing there cancels the pending read and write.
  asio::post(conn_->strand, [self = shared_from_this()] { self->closeSocket(); });
}

void Peer::closeSocket() {
  boost::system::error_code ec;
  conn_->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn_->socket.close(ec);  // nothing to do about a failed close of a dead connection
}

void Peer::start(Handler* handler, std::function<void(const std::shared_ptr<Peer>&)> on_end) {
  asio::post(conn_->strand, [self = shared_from_this(), handler, on_end = std::move(on_end)]() mutable {
    self->handler_ = handler;
    self->on_end_ = std::move(on_end);
    if (self->handler_ != nullptr) self->handler_->HandlePeerConnected(self);
    self->readHeader();
  });
}

void Peer::readHeader() {
  if (IsClosed()) return endReading();
  asio::async_read(conn_->socket, asio::buffer(header_),
                   asio::bind_executor(conn_->strand, [self = shared_from_this()](
                                                          const boost::system::error_code& ec, size_t) {
                     self->onHeader(ec);
                   }));
}

void Peer::onHeader(const boost::system::error_code& ec) {
  if (ec) return endReading();
  auto header = ParseFrameHeader(header_);
  if (!header) return endReading();  // a frame every reader refuses ends the connection
  incoming_.Type = header->Type;
  incoming_.Payload.clear();
  if (header->Length == 0) return onPayload({});
  incoming_.Payload.resize(header->Length);
  asio::async_read(conn_->socket, asio::buffer(incoming_.Payload),
                   asio::bind_executor(conn_->strand, [self = shared_from_this()](
                                                          const boost::system::error_code& ec, size_t) {
                     self->onPayload(ec);
                   }));
}

void Peer::onPayload(const boost::system::error_code& ec) {
  if (ec) return endReading();
  // The handler runs here, on the connection's strand, and the next frame is read only
  // after it returns: messages from one peer are handled one at a time, in order.
  Message msg = std::move(incoming_);
  if (handler_ != nullptr) handler_->HandleMessage(shared_from_this(), msg);
  readHeader();
}

void Peer::endReading() {
  if (!on_end_) return;
  auto on_end = std::move(on_end_);
  on_end_ = nullptr;
  on_end(shared_from_this());
}

void Peer::doWrite() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    // Everything queued goes out in one gathered write; frames stay whole and in order.
    while (!queue_.empty()) {
      in_flight_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(in_flight_.size());
  for (const auto& f : in_flight_) buffers.emplace_back(f->data(), f->size());
  asio::async_write(conn_->socket, buffers,
                    asio::bind_executor(conn_->strand, [self = shared_from_this()](
                                                           const boost::system::error_code& ec, size_t) {
                      self->onWrite(ec);
                    }));
}

void Peer::onWrite(const boost::system::error_code& ec) {
  bool more = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : in_flight_) queued_bytes_ -= f->size();
    in_flight_.clear();
    if (!ec) {
      more = !closed_ && !queue_.empty();
      writing_ = more;
    } else {
      writing_ = false;
    }
  }
  if (ec) {
    // A frame may have gone out in part, so nothing more can be framed on this stream.
    Close();
    return;
  }
  if (more) doWrite();
}

}  // namespace orvane::p2p
