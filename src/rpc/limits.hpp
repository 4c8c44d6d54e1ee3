// The bounds the JSON-RPC and web listeners put on what clients may make the node hold: a
// connection limit and deadlines per listener (Limits), and one node-wide budget of bytes
// buffered for requests (ByteBudget), drawn on through a Charge per connection. ByteBudget is
// safe for concurrent use (one atomic counter); a Charge belongs to one connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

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
  // Connections (HTTP and WebSocket) served at once; further ones are closed as accepted.
  size_t max_connections = 1024;
  // An idle keep-alive connection, or a WebSocket that answers nothing (pinged at half of
  // it), is closed after this long.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
  // From the first byte of a request to the end of its header.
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

class ByteBudget {
 public:
  // A holder that keeps at most this much may use the whole budget; larger ones must leave
  // an eighth of it free, so that small honest requests still get through while a few large
  // ones hold the rest.
  static constexpr size_t kSmallHolding = 64 << 10;

  explicit ByteBudget(size_t limit = kDefaultRequestBudget) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n more bytes for a holder that will then keep `holding` in all; false, taking
  // nothing, when that would pass the limit that applies to it.
  bool TryTake(size_t n, size_t holding);
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One connection's share of the budget. Not safe for concurrent use.
class Charge {
 public:
  explicit Charge(ByteBudget& budget) : budget_(budget) {}
  ~Charge() { budget_.Give(held_); }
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
