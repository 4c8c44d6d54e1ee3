// WsSession: one WebSocket connection for its whole life. Requests are answered one at a time,
// in order, and a message that is no request as over HTTP; "orvane_subscribe" and
// "orvane_unsubscribe" exist only here. Replies and notifications share one write queue, written
// one frame at a time; a subscriber that lets the queue pass its limit is dropped. A message that
// would pass the request budget closes the connection with 1013 (try again later). Lives on one
// loop; owned by its pending operations.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <boost/beast/websocket/stream.hpp>

#include "rpc/session.hpp"

namespace orvane::rpc {

class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  // slot is the connection's place under the listener's limit, wsSlot its place among the
  // WebSockets.
  WsSession(ServerCore& core, Loop& loop, tcp::socket socket, ConnSlot slot, ConnSlot wsSlot);
  ~WsSession() override;
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Registers with the loop and answers the upgrade request (a refused one with an error
  // status). On the loop.
  void Start(HttpRequest upgrade);
  void Sweep(Clock::time_point now) override;
  void ForceClose() override;
  void Evict() override;
  // Queues a notification for the client; on the loop.
  void Notify(const Notification& n);

 private:
  struct Frame {
    std::shared_ptr<const std::string> text;  // a reply, or a notification's head
    bool notification = false;                // followed by the id and kNotificationTail
  };

  void onAccept(const boost::system::error_code& ec);
  void doRead();
  void onRead(const boost::system::error_code& ec, size_t n);
  void handleMessage();
  void enqueue(Frame frame);
  void doWrite();
  void onWrite(const boost::system::error_code& ec, size_t);
  size_t frameBytes(const Frame& f) const;
  void releaseBuffer();
  void drop();

  ServerCore& core_;
  Loop& loop_;
  beast::websocket::stream<tcp::socket> ws_;
  ConnSlot slot_;
  ConnSlot wsSlot_;
  Charge charge_;
  beast::flat_buffer buffer_;
  std::string id_;  // empty until the handshake succeeded
  std::deque<Frame> queue_;
  size_t queued_ = 0;  // bytes in queue_
  bool writing_ = false;
  bool awaitingReply_ = false;  // reading resumes once the reply is written
  bool closing_ = false;
  Clock::time_point messageDeadline_ = Clock::time_point::max();
};

}  // namespace orvane::rpc
