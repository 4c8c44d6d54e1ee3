// Peer: one TCP connection to another node, inbound or outbound. Writes are queued as whole
// frames and sent in order by the connection itself, so callers never wait on the network
// and frames never interleave; a peer whose queue passes kMaxQueuedBytes (it does not read)
// is disconnected. The connection is also closed when the peer's handshake, a frame it has
// started, or a write to it outlasts its deadline (Limits), when a peer silent for
// Limits::IdleTimeout does not answer a Ping within Limits::PongTimeout, and when what it holds
// in frames read and queued would pass its allowance and the budget it shares with every other
// peer. A peer also carries what the protocol learnt of it: its listen address, when it last
// delivered something useful, and the fault it was closed for. Frames are read kReadBufferSize
// at a time, so a receive call takes in many small frames at once; a frame larger than that has
// its payload read into a buffer of its own that grows with the bytes that arrive. Safe for
// concurrent use. Peers are made and read by the Server only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/common/byte_budget.hpp"
#include "core/common/error.hpp"
#include "core/p2p/limits.hpp"
#include "core/p2p/message.hpp"

namespace orvane::p2p {

class Handler;

// What one receive call may take in: many relayed transactions, a block of a few thousand. The
// buffer is each connection's fixed cost, like its kernel buffers, and not drawn on the budget.
inline constexpr size_t kReadBufferSize = 64 * 1024;

// The most bytes of frames waiting to be sent to one peer; two full-size answers fit.
inline constexpr size_t kMaxQueuedBytes = 2 * (kHeaderSize + kMaxPayloadSize) + (1 << 20);

// WriteMsg's refusal when the peer's queue would pass kMaxQueuedBytes: it asks for more than it
// reads, a fault of its own.
inline const Error ErrQueueFull = Error::New("write queue full");

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  struct Conn;  // the socket and its strand; defined where Asio is used

  // inbound tells whether the other side dialled. Limits gives the deadlines and the allowance;
  // budget is shared by every peer of one server and lives as long as the last of them.
  Peer(std::unique_ptr<Conn> conn, bool inbound, const Limits& limits, std::shared_ptr<ByteBudget> budget);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Queues the message's frame and returns at once. Fails when the peer is closed, when
  // the payload exceeds kMaxPayloadSize (every receiver would refuse it) and when the queue
  // is full, which also closes the peer.
  Error WriteMsg(const Message& msg);

  // Closes the connection once; later calls do nothing and succeed. Frames still queued are
  // dropped. The connection's reader then ends and the disconnect is reported.
  void Close();

  // Closes the connection for a breach of the protocol; the first reason given is kept.
  void Fault(std::string reason);
  // The reason of the first Fault, or empty.
  std::string FaultReason() const;

  // Records that the peer delivered a valid block or transaction this node did not have.
  void NoteDelivered();
  // When it last did; the time of connecting while it never has.
  std::chrono::steady_clock::time_point LastDelivered() const;
  std::chrono::steady_clock::time_point ConnectedAt() const { return connected_at_; }

  // Records that the handler accepted the peer's handshake.
  void MarkJoined() { joined_.store(true); }
  bool Joined() const { return joined_.load(); }

  // The address the peer listens on, once its handshake named it ("ip:port"); empty before.
  void SetListenAddr(std::string addr);
  std::string ListenAddr() const;

  // The remote address, "host:port" ("[v6]:port" for IPv6), fixed when the peer was made.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // This side's address of the connection, in the same form.
  const std::string& LocalAddr() const { return local_addr_; }
  // The host part of RemoteAddr, without brackets ("127.0.0.2", "::1").
  const std::string& RemoteIP() const { return remote_ip_; }

  // Whether Close has been called (or the connection failed to write).
  bool IsClosed() const;

  // Whether the other side opened the connection.
  bool Inbound() const { return inbound_; }

 private:
  friend class Server;
  using Frame = std::shared_ptr<const Bytes>;
  using Clock = std::chrono::steady_clock;

  // A relayed transaction (tx) waits behind every other kind of frame still queued: under a
  // flood of transactions a block, or a reply, must not wait for thousands of them.
  Error enqueue(Frame frame, bool tx = false);
  // Starts the connection task: HandlePeerConnected, then one message at a time until the
  // stream fails, then on_end. Called once by the Server.
  void start(Handler* handler, std::function<void(const std::shared_ptr<Peer>&)> on_end);
  // Reads on: into payload_ while a large frame's payload is due, else into read_buf_.
  void readMore();
  void onRead(const boost::system::error_code& ec, size_t n);
  // Handles every complete frame in read_buf_, in order, then reads on.
  void takeFrames();
  // incoming_ is larger than read_buf_: what arrived of its payload moves to payload_, and the
  // rest is read there.
  void startPayload();
  void onPayload(const boost::system::error_code& ec, size_t n);
  // Whether a write is scheduled or in flight.
  bool writing() const;
  // Hands the frame incoming_ announced to the handler; false when the peer is closed then.
  bool onFrame(Bytes payload);
  // Counts what payload_ grows by next against the allowance and the budget; false when it
  // does not fit.
  bool reservePayload();
  // Drops the payload buffer and gives back what it held.
  void freePayload();
  void endReading();
  // The nearest of the handshake, frame, idle and pong deadlines; max() when none is set.
  Clock::time_point readDue() const;
  // Makes sure the read timer fires no later than readDue().
  void armReadDeadline();
  void onReadDeadline(const boost::system::error_code& ec);
  void doWrite();
  void onWrite(const boost::system::error_code& ec);
  // Makes sure the write timer fires no later than write_by_.
  void armWriteDeadline();
  void onWriteDeadline(const boost::system::error_code& ec);
  void closeSocket();
  // The part of held bytes that draws on the budget.
  size_t pastAllowance(size_t held) const;
  // Counts n more bytes held by this peer; false, counting nothing, when the part past the
  // allowance does not fit in the budget. Requires mu_.
  bool holdLocked(size_t n);
  // Counts n bytes as freed. Requires mu_.
  void releaseLocked(size_t n);

  const std::unique_ptr<Conn> conn_;
  const std::string remote_addr_;
  const std::string local_addr_;
  const std::string remote_ip_;
  const bool inbound_;
  const std::chrono::steady_clock::time_point connected_at_;
  const Limits limits_;
  const std::shared_ptr<ByteBudget> budget_;

  // Touched only on the connection's strand.
  Handler* handler_ = nullptr;
  std::function<void(const std::shared_ptr<Peer>&)> on_end_;
  Bytes read_buf_;           // kReadBufferSize once started; what was read and not yet handled
  size_t read_begin_ = 0;    // is read_buf_[read_begin_, read_end_)
  size_t read_end_ = 0;
  std::optional<FrameHeader> incoming_;  // the frame whose header was read, until it is handled
  bool into_payload_ = false;            // its payload is read into payload_
  PayloadBuffer payload_;
  size_t payload_held_ = 0;  // what payload_ has allocated
  std::optional<Clock::time_point> handshake_by_;  // until the peer's Handshake frame is in
  std::optional<Clock::time_point> frame_by_;      // while a payload is being read
  std::optional<Clock::time_point> write_by_;      // while a write is in flight
  Clock::time_point heard_{};                      // the last frame header from the peer
  std::optional<Clock::time_point> pong_by_;       // after a Ping, until the peer answers
  bool read_armed_ = false;    // a wait on conn_->read_deadline is pending
  bool write_armed_ = false;   // likewise on conn_->write_deadline
  bool socket_closed_ = false;  // no timer is armed from then on
  std::deque<Frame> in_flight_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool closed_ = false;
  bool writing_ = false;  // a write is scheduled or in flight
  std::deque<Frame> queue_;
  size_t ahead_ = 0;         // the frames other than transactions, all at the front of queue_
  size_t queued_bytes_ = 0;  // queue_ and in_flight_ together
  size_t held_ = 0;          // queued_bytes_ and payload_held_ together
  std::string fault_;
  std::string listen_addr_;

  std::atomic<Clock::rep> delivered_;  // LastDelivered, as ticks of the steady clock
  std::atomic<bool> joined_{false};
};

}  // namespace orvane::p2p
