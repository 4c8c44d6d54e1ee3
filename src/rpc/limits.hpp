// The bounds the JSON-RPC and web listeners put on what clients may make the node hold: a
// connection limit and deadlines per listener (Limits), and one node-wide budget of bytes
// buffered for requests (a ByteBudget), drawn on through a Charge per connection. A Charge
// belongs to one connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/common/byte_budget.hpp"

namespace orvane::rpc {

// A larger HTTP body is answered with 413 without being read; a larger WebSocket message
// closes that connection.
inline constexpr size_t kMaxRequestBytes = 10 << 20;
// Enough for any sane request line and headers; a larger header is answered with 431.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// Bytes buffered for requests across the node: all that ten requests of the largest size need,
// and little for a small node to give.
inline constexpr size_t kDefaultRequestBudget = 64 << 20;

struct Limits {
  // Connections (HTTP and WebSocket) served at once. At the limit, a new connection takes the
  // place of the one idle the longest (silent since it was accepted, or a keep-alive
  // connection between requests); with none idle, it is closed as accepted.
  size_t max_connections = 1024;
  // WebSockets are at most half of them, so that subscribers cannot crowd out HTTP; an
  // upgrade past that is answered 503.
  size_t MaxWebSockets() const { return max_connections / 2; }
  // An idle keep-alive connection, or a WebSocket that answers nothing (pinged at half of
  // it), is closed after this long.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
  // From the accept to the end of the first request's header, and from the first byte of
  // each later one to the end of its header.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // From the end of the header to the end of the body; for a WebSocket, from the first frame
  // of a message to its last.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  // For a reply to leave, once its write started.
  std::chrono::steady_clock::duration write_timeout = std::chrono::minutes(1);
  // Replies and notifications queued for one WebSocket; a subscriber that lets more pile up
  // is dropped.
  size_t ws_queue_bytes = 4 << 20;
};

// One connection's share of the node-wide budget. Not safe for concurrent use.
class Charge {
 public:
  // A connection that keeps at most this much may use the whole budget; larger ones must
  // leave an eighth of it free, so that small honest requests still get through while a few
  // large ones hold the rest.
  static constexpr size_t kSmallHolding = 64 << 10;

  explicit Charge(ByteBudget& budget) : budget_(budget) {}
  ~Charge() { budget_.Release(held_); }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  // Grows or shrinks the share to n bytes; false, leaving it unchanged, when the budget
  // cannot give that much.
  bool Resize(size_t n);
  size_t Held() const { return held_; }

 private:
  ByteBudget& budget_;
  size_t held_ = 0;
};

}  // namespace orvane::rpc
