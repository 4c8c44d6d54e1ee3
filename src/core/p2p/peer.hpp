// Peer: one TCP connection to another node, inbound or outbound. Writes are queued as whole
// frames and sent in order by the connection itself, so callers never wait on the network
// and frames never interleave; a peer whose queue passes kMaxQueuedBytes (it does not read)
// is disconnected. Safe for concurrent use. Peers are made and read by the Server only.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/common/error.hpp"
#include "core/p2p/message.hpp"

namespace orvane::p2p {

class Handler;

// The most bytes of frames waiting to be sent to one peer; two full-size answers fit.
inline constexpr size_t kMaxQueuedBytes = 2 * (kHeaderSize + kMaxPayloadSize) + (1 << 20);

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  struct Conn;  // the socket and its strand; defined where Asio is used

  explicit Peer(std::unique_ptr<Conn> conn);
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

  // The remote address, "host:port" ("[v6]:port" for IPv6), fixed when the peer was made.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // This side's address of the connection, in the same form.
  const std::string& LocalAddr() const { return local_addr_; }

  // Whether Close has been called (or the connection failed to write).
  bool IsClosed() const;

 private:
  friend class Server;
  using Frame = std::shared_ptr<const Bytes>;

  Error enqueue(Frame frame);
  // Starts the connection task: HandlePeerConnected, then one message at a time until the
  // stream fails, then on_end. Called once by the Server.
  void start(Handler* handler, std::function<void(const std::shared_ptr<Peer>&)> on_end);
  void readHeader();
  void onHeader(const boost::system::error_code& ec);
  void onPayload(const boost::system::error_code& ec);
  void endReading();
  void doWrite();
  void onWrite(const boost::system::error_code& ec);
  void closeSocket();

  const std::unique_ptr<Conn> conn_;
  const std::string remote_addr_;
  const std::string local_addr_;

  // Touched only on the connection's strand.
  Handler* handler_ = nullptr;
  std::function<void(const std::shared_ptr<Peer>&)> on_end_;
  std::array<uint8_t, kHeaderSize> header_{};
  Message incoming_;
  std::deque<Frame> in_flight_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool closed_ = false;
  bool writing_ = false;  // a write is scheduled or in flight
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;  // queue_ and in_flight_ together
};

}  // namespace orvane::p2p
