#include "core/p2p/peer.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/net/listener.hpp"
#include "core/p2p/conn.hpp"
#include "core/p2p/server.hpp"

namespace orvane::p2p {

namespace {
std::string RemoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : net::EndpointText(ep);
}

std::string LocalText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.local_endpoint(ec);
  return ec ? std::string("unknown") : net::EndpointText(ep);
}

std::string HostOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->host : addr;
}
}  // namespace

Peer::Peer(std::unique_ptr<Conn> conn, bool inbound, const Limits& limits,
           std::shared_ptr<ByteBudget> budget)
    : conn_(std::move(conn)),
      remote_addr_(RemoteText(conn_->socket)),
      local_addr_(LocalText(conn_->socket)),
      remote_ip_(HostOf(remote_addr_)),
      inbound_(inbound),
      connected_at_(Clock::now()),
      limits_(limits),
      budget_(std::move(budget)),
      delivered_(connected_at_.time_since_epoch().count()) {}

Peer::~Peer() {
  // Frames still queued or read go with the peer; so does their share of the budget.
  std::lock_guard lock(mu_);
  releaseLocked(held_);
}

bool Peer::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Peer::Fault(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (fault_.empty()) fault_ = std::move(reason);
  }
  Close();
}

std::string Peer::FaultReason() const {
  std::lock_guard lock(mu_);
  return fault_;
}

void Peer::NoteDelivered() {
  delivered_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point Peer::LastDelivered() const {
  return Clock::time_point(Clock::duration(delivered_.load(std::memory_order_relaxed)));
}

void Peer::SetListenAddr(std::string addr) {
  std::lock_guard lock(mu_);
  listen_addr_ = std::move(addr);
}

std::string Peer::ListenAddr() const {
  std::lock_guard lock(mu_);
  return listen_addr_;
}

size_t Peer::pastAllowance(size_t held) const {
  return held > limits_.PeerAllowance ? held - limits_.PeerAllowance : 0;
}

bool Peer::holdLocked(size_t n) {
  const size_t drawn = pastAllowance(held_ + n) - pastAllowance(held_);
  if (drawn > 0 && !budget_->TryTake(drawn)) return false;
  held_ += n;
  return true;
}

void Peer::releaseLocked(size_t n) {
  const size_t returned = pastAllowance(held_) - pastAllowance(held_ - n);
  held_ -= n;
  if (returned > 0) budget_->Release(returned);
}

Error Peer::WriteMsg(const Message& msg) {
  if (msg.Payload.size() > kMaxPayloadSize) {
    return Errorf("payload too large: {} bytes", msg.Payload.size());
  }
  return enqueue(std::make_shared<const Bytes>(msg.Encode()), CarriesTxs(msg.Type));
}

Error Peer::enqueue(Frame frame, bool tx) {
  Error refused;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("connection closed");
    if (queued_bytes_ + frame->size() > kMaxQueuedBytes) {
      refused = ErrQueueFull;
    } else if (!holdLocked(frame->size())) {
      refused = Error::New("peer buffer budget exhausted");
    } else {
      queued_bytes_ += frame->size();
      if (tx) {
        queue_.push_back(std::move(frame));
      } else {
        queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(ahead_++), std::move(frame));
      }
      start = !writing_;
      writing_ = true;
    }
  }
  if (!refused) {
    if (start) asio::post(conn_->strand, [self = shared_from_this()] { self->doWrite(); });
    return {};
  }
  // The peer has stopped reading, or holds more than the node can spare; waiting for it
  // would hold up everyone who writes to it. Only the first is the peer's own doing.
  if (Is(refused, ErrQueueFull)) {
    Fault(refused.message());
  } else {
    Close();
  }
  return refused;
}

void Peer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& f : queue_) {
      queued_bytes_ -= f->size();
      releaseLocked(f->size());
    }
    queue_.clear();
    ahead_ = 0;
  }
  // The socket belongs to the strand; closing there cancels the pending read and write.
  asio::post(conn_->strand, [self = shared_from_this()] { self->closeSocket(); });
}

void Peer::closeSocket() {
  boost::system::error_code ec;
  conn_->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn_->socket.close(ec);  // nothing to do about a failed close of a dead connection
  // Pending deadlines would keep the peer, and the server's threads, alive for nothing.
  socket_closed_ = true;
  conn_->read_deadline.cancel();
  conn_->write_deadline.cancel();
}

void Peer::start(Handler* handler, std::function<void(const std::shared_ptr<Peer>&)> on_end) {
  asio::post(conn_->strand, [self = shared_from_this(), handler, on_end = std::move(on_end)]() mutable {
    self->handler_ = handler;
    self->on_end_ = std::move(on_end);
    self->heard_ = Clock::now();
    self->handshake_by_ = self->heard_ + self->limits_.HandshakeTimeout;
    self->armReadDeadline();
    if (self->handler_ != nullptr) self->handler_->HandlePeerConnected(self);
    self->read_buf_.resize(kReadBufferSize);
    self->readMore();
  });
}

// The deadline timers are set lazily: a new deadline re-arms a timer only when it falls before
// the pending expiry, and a timer that fires early for what is now due waits again. Frames
// in quick succession then cost no timer operation at all.
Peer::Clock::time_point Peer::readDue() const {
  auto due = pong_by_ ? *pong_by_ : heard_ + limits_.IdleTimeout;
  if (handshake_by_) due = std::min(due, *handshake_by_);
  if (frame_by_) due = std::min(due, *frame_by_);
  return due;
}

void Peer::armReadDeadline() {
  const auto due = readDue();
  if (due == Clock::time_point::max() || socket_closed_) return;
  if (read_armed_ && conn_->read_deadline.expiry() <= due) return;
  read_armed_ = true;
  conn_->read_deadline.expires_at(due);  // cancels the wait for a later expiry
  conn_->read_deadline.async_wait(asio::bind_executor(
      conn_->strand, [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadDeadline(ec); }));
}

void Peer::onReadDeadline(const boost::system::error_code& ec) {
  // Cancelled, or set again after this wait had already completed.
  if (ec || conn_->read_deadline.expiry() > Clock::now()) return;
  read_armed_ = false;
  const auto now = Clock::now();
  if (readDue() <= now) {
    // Silence alone is answered with a Ping; every other deadline, and a Ping left
    // unanswered, ends the connection.
    const bool idle = !pong_by_ && heard_ + limits_.IdleTimeout <= now &&
                      !(handshake_by_ && *handshake_by_ <= now) &&
                      !(frame_by_ && *frame_by_ <= now);
    if (!idle) return Close();
    pong_by_ = now + limits_.PongTimeout;
    (void)WriteMsg({MessageType::Ping, {}});  // a peer that cannot take it is closed by now
  }
  armReadDeadline();
}

void Peer::readMore() {
  if (IsClosed()) return endReading();
  if (into_payload_) {
    // The buffer grows only as bytes arrive, and only while the peer's allowance or the budget
    // covers it: a header announcing 10 MiB costs nothing until they come.
    if (!reservePayload()) return endReading();
    conn_->socket.async_read_some(
        payload_.Room(), asio::bind_executor(conn_->strand, [self = shared_from_this()](
                                                                const boost::system::error_code& ec, size_t n) {
          self->onPayload(ec, n);
        }));
    return;
  }
  // What is left is part of one frame that fits the buffer: moved to the front, it leaves room
  // for the rest of that frame and the frames after it.
  if (read_begin_ > 0) {
    std::memmove(read_buf_.data(), read_buf_.data() + read_begin_, read_end_ - read_begin_);
    read_end_ -= read_begin_;
    read_begin_ = 0;
  }
  conn_->socket.async_read_some(
      asio::buffer(read_buf_.data() + read_end_, read_buf_.size() - read_end_),
      asio::bind_executor(conn_->strand, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                     size_t n) { self->onRead(ec, n); }));
}

void Peer::onRead(const boost::system::error_code& ec, size_t n) {
  if (ec) return endReading();
  read_end_ += n;
  takeFrames();
}

void Peer::takeFrames() {
  const auto now = Clock::now();
  for (;;) {
    const size_t have = read_end_ - read_begin_;
    if (!incoming_) {
      if (have < kHeaderSize) break;
      heard_ = now;
      pong_by_.reset();
      auto header = ParseFrameHeader(std::span<const uint8_t, kHeaderSize>(read_buf_.data() + read_begin_, kHeaderSize));
      if (!header) {
        // A frame every reader refuses ends the connection; no honest peer sends one.
        {
          std::lock_guard lock(mu_);
          if (fault_.empty()) fault_ = header.error().message();
        }
        return endReading();
      }
      read_begin_ += kHeaderSize;
      incoming_ = *header;
      continue;
    }
    if (incoming_->Length > read_buf_.size()) return startPayload();
    if (have < incoming_->Length) {
      if (!frame_by_) {
        frame_by_ = now + limits_.FrameTimeout;
        armReadDeadline();
      }
      break;
    }
    const uint8_t* at = read_buf_.data() + read_begin_;
    read_begin_ += incoming_->Length;
    if (!onFrame(Bytes(at, at + incoming_->Length))) return endReading();
    if (read_begin_ < read_end_ && writing()) {
      // The writes queued so far, and their completions, get their turn on the strand before
      // the next frame is handled, as when each frame came in a read of its own: a reply to the
      // next (a Pong) does not pass what the last one queued.
      asio::post(conn_->strand, [self = shared_from_this()] {
        if (self->IsClosed()) return self->endReading();
        self->takeFrames();
      });
      return;
    }
  }
  readMore();
}

bool Peer::writing() const {
  std::lock_guard lock(mu_);
  return writing_;
}

void Peer::startPayload() {
  payload_ = PayloadBuffer(incoming_->Length);
  into_payload_ = true;
  // Everything buffered belongs to this frame: the buffer holds less than its payload.
  while (read_begin_ < read_end_) {
    if (!reservePayload()) return endReading();
    auto room = payload_.Room();
    const size_t n = std::min(room.size(), read_end_ - read_begin_);
    std::memcpy(room.data(), read_buf_.data() + read_begin_, n);
    payload_.Filled(n);
    read_begin_ += n;
  }
  read_begin_ = read_end_ = 0;
  if (!frame_by_) {
    frame_by_ = Clock::now() + limits_.FrameTimeout;
    armReadDeadline();
  }
  readMore();
}

void Peer::onPayload(const boost::system::error_code& ec, size_t n) {
  if (ec) return endReading();
  payload_.Filled(n);
  if (!payload_.Complete()) return readMore();
  into_payload_ = false;
  const bool open = onFrame(payload_.Take());
  freePayload();
  if (!open) return endReading();
  takeFrames();
}

bool Peer::onFrame(Bytes payload) {
  const MessageType type = incoming_->Type;
  incoming_.reset();
  frame_by_.reset();
  if (type == MessageType::Handshake) handshake_by_.reset();
  {
    // The handler runs here, on the connection's strand, and the next frame is taken only
    // after it returns: messages from one peer are handled one at a time, in order.
    const Message msg{type, std::move(payload)};
    if (handler_ != nullptr) handler_->HandleMessage(shared_from_this(), msg);
  }
  return !IsClosed();
}

bool Peer::reservePayload() {
  const size_t grow = payload_.NextGrowth();
  if (grow == 0) return true;
  {
    std::lock_guard lock(mu_);
    if (!holdLocked(grow)) return false;
  }
  payload_held_ += grow;
  return true;
}

void Peer::freePayload() {
  payload_ = PayloadBuffer();
  std::lock_guard lock(mu_);
  releaseLocked(std::exchange(payload_held_, 0));
}

void Peer::endReading() {
  handshake_by_.reset();
  frame_by_.reset();
  conn_->read_deadline.cancel();
  incoming_.reset();
  into_payload_ = false;
  freePayload();  // a frame cut short is never finished
  read_buf_ = Bytes();
  read_begin_ = read_end_ = 0;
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
    // Queued frames go out whole and in order, gathered into writes of at most one full
    // frame's size (or one frame), so that each write can be held to the frame deadline.
    size_t batch = 0;
    while (!queue_.empty() && (in_flight_.empty() || batch + queue_.front()->size() <= kHeaderSize + kMaxPayloadSize)) {
      batch += queue_.front()->size();
      in_flight_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (ahead_ > 0) --ahead_;
    }
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(in_flight_.size());
  for (const auto& f : in_flight_) buffers.emplace_back(f->data(), f->size());
  write_by_ = Clock::now() + limits_.FrameTimeout;
  armWriteDeadline();
  asio::async_write(conn_->socket, buffers,
                    asio::bind_executor(conn_->strand, [self = shared_from_this()](
                                                           const boost::system::error_code& ec, size_t) {
                      self->onWrite(ec);
                    }));
}

void Peer::armWriteDeadline() {
  if (!write_by_ || socket_closed_) return;
  if (write_armed_ && conn_->write_deadline.expiry() <= *write_by_) return;
  write_armed_ = true;
  conn_->write_deadline.expires_at(*write_by_);
  conn_->write_deadline.async_wait(asio::bind_executor(
      conn_->strand, [self = shared_from_this()](const boost::system::error_code& ec) { self->onWriteDeadline(ec); }));
}

void Peer::onWriteDeadline(const boost::system::error_code& ec) {
  if (ec || conn_->write_deadline.expiry() > Clock::now()) return;
  write_armed_ = false;
  // A peer that takes nothing in would keep its frames, and their memory, for ever.
  if (write_by_ && *write_by_ <= Clock::now()) return Close();
  armWriteDeadline();
}

void Peer::onWrite(const boost::system::error_code& ec) {
  write_by_.reset();
  bool more = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : in_flight_) {
      queued_bytes_ -= f->size();
      releaseLocked(f->size());
    }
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
