// HttpSession: one HTTP/1.1 connection, reading requests one after another (keep-alive,
// pipelining) until the client closes, a deadline passes, the connection upgrades to
// WebSocket or, while idle, it makes room for a new connection. Each request is routed through the
// listener's Router and answered with a Beast response. What it buffers is charged to the node-wide
// request budget: a request that would pass it gets 503. Lives on one loop; owned by its pending
// operations.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http/parser.hpp>

#include "rpc/session.hpp"

namespace orvane::rpc {

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ServerCore& core, Loop& loop, tcp::socket socket, ConnSlot slot);
  ~HttpSession() override;
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Registers with the loop and reads the first request. On the loop.
  void Start();
  void Sweep(Clock::time_point now) override;
  void ForceClose() override;
  void Evict() override;

 private:
  enum class Phase { kIdle, kHeader, kBody, kWrite, kLinger };

  void newRequest();
  void doRead();
  void onRead(const boost::system::error_code& ec, size_t n);
  void parse();
  void onHeader();
  void onParseError(const boost::system::error_code& ec);
  void serve();
  void refuse(http::status status, std::string text);
  void write();
  void onWrite(const boost::system::error_code& ec, size_t);
  void onContinue(const boost::system::error_code& ec, size_t);
  void linger();
  void doDrain();
  void onDrain(const boost::system::error_code& ec, size_t n);
  void close();
  // Charges the read buffer with n more bytes prepared, and the body as it stands.
  bool charge(size_t prepare);
  void enter(Phase phase, Clock::duration timeout);

  ServerCore& core_;
  Loop& loop_;
  tcp::socket socket_;
  ConnSlot slot_;
  Charge charge_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Router::Match match_;
  HttpResponse res_;
  std::string wire_;  // res_ as written
  bool closeAfter_ = false;
  Phase phase_ = Phase::kIdle;
  bool fresh_ = true;  // nothing received since the accept
  Clock::time_point deadline_;
  size_t drained_ = 0;
  IdleList::Hook idleHook_;  // in the listener's idle list while kIdle
};

}  // namespace orvane::rpc
