// Internal to the rpc package: what a listener shares with its sessions — the event loops,
// the routes, methods, subscriptions, limits and request budget — and the base of both kinds
// of session. Each loop is one io_context run by one thread; a session lives on one loop, so
// its operations never run concurrently and need no strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "rpc/dispatch.hpp"
#include "rpc/limits.hpp"
#include "rpc/router.hpp"
#include "rpc/subscription.hpp"

namespace orvane::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A served connection, as its loop and the listener see it.
class Session {
 public:
  virtual ~Session() = default;
  // Closes the connection when a deadline of its current phase has passed. On its loop.
  virtual void Sweep(Clock::time_point now) = 0;
  // Closes the connection. Only while no loop runs (at stop).
  virtual void ForceClose() = 0;
  // Gives back the connection's place under the limit at once and closes it soon, on its
  // loop, to make room for a new one. From any thread.
  virtual void Evict() = 0;
};

// The connections of one listener that may be closed to make room for a new one: those that
// have sent nothing since they were accepted, and keep-alive connections between requests,
// in the order they fell idle. Shared by the listener's loops: a short lock per change.
class IdleList {
 public:
  // One session's place in the list. Touched by the list under its lock only.
  struct Hook {
    std::weak_ptr<Session> session;  // set once, before the first Link
    Hook* prev = nullptr;
    Hook* next = nullptr;
    bool linked = false;
  };

  IdleList() { head_.prev = head_.next = &head_; }
  IdleList(const IdleList&) = delete;
  IdleList& operator=(const IdleList&) = delete;

  // Puts h at the back: the session fell idle now.
  void Link(Hook& h) {
    std::lock_guard lock(mu_);
    if (h.linked) unlinkLocked(h);
    h.prev = head_.prev;
    h.next = &head_;
    head_.prev->next = &h;
    head_.prev = &h;
    h.linked = true;
  }
  void Unlink(Hook& h) {
    std::lock_guard lock(mu_);
    if (h.linked) unlinkLocked(h);
  }
  // Takes the session idle the longest out of the list; null when there is none.
  std::shared_ptr<Session> TakeOldest() {
    std::lock_guard lock(mu_);
    while (head_.next != &head_) {
      Hook& h = *head_.next;
      unlinkLocked(h);
      // A session being destroyed is skipped; its destructor finds itself unlinked.
      if (auto s = h.session.lock()) return s;
    }
    return nullptr;
  }

 private:
  void unlinkLocked(Hook& h) {
    h.prev->next = h.next;
    h.next->prev = h.prev;
    h.prev = h.next = nullptr;
    h.linked = false;
  }

  std::mutex mu_;
  Hook head_;  // guarded by mu_; the list is circular through it
};

class WsSession;

struct Loop {
  // Queues a notification for a session of this loop; from any thread. One handler per burst
  // delivers everything queued meanwhile, so a block for a thousand subscribers costs the
  // publisher a thousand short locks and the loop one wake-up, not a thousand.
  void Deliver(std::weak_ptr<WsSession> session, const Notification& n);

  // Declared before the io_context: sessions destroyed with its handlers unregister here.
  std::unordered_set<Session*> sessions;  // touched only on the loop's thread, or once stopped
  asio::io_context io{1};
  // Walks the sessions a few times per shortest deadline: one timer per loop instead of one
  // per operation keeps the request path free of timer system calls.
  asio::steady_timer sweep{io};

  std::mutex mailMu;
  // Guarded by mailMu.
  std::vector<std::pair<std::weak_ptr<WsSession>, Notification>> mail;
  bool mailPosted = false;
};

// Holds one place under a connection limit; given back when released or destroyed, once.
// Moves from the HTTP session to the WebSocket session on upgrade; an eviction may release it
// from another thread meanwhile.
class ConnSlot {
 public:
  explicit ConnSlot(std::atomic<size_t>* count = nullptr) : count_(count) {}
  ConnSlot(ConnSlot&& o) noexcept : count_(o.count_.exchange(nullptr)) {}
  ConnSlot& operator=(ConnSlot&&) = delete;
  ~ConnSlot() { Release(); }

  void Release() {
    if (auto* c = count_.exchange(nullptr)) c->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::atomic<size_t>*> count_;
};

// What the sessions of one listener use. Constant while it serves, but for the counters and
// the idle list.
struct ServerCore {
  ServerCore(Dispatcher& m, SubscriptionManager& s, std::shared_ptr<ByteBudget> b)
      : methods(m), subs(s), budget(std::move(b)) {}
  Router routes;
  Dispatcher& methods;
  SubscriptionManager& subs;
  std::shared_ptr<ByteBudget> budget;
  Limits limits;
  std::atomic<size_t> connections{0};
  std::atomic<size_t> webSockets{0};
  IdleList idle;
};

// The capacity a flat_buffer will have once n more bytes are prepared: its own growth rule,
// so a connection can be charged before the buffer grows.
inline size_t CapacityAfterPrepare(const beast::flat_buffer& b, size_t n) {
  if (b.capacity() - b.size() >= n) return b.capacity();
  return std::max(2 * b.size(), b.size() + n);
}

// Starts an HTTP session on an accepted socket; it runs on the socket's loop.
void StartHttpSession(ServerCore& core, Loop& loop, tcp::socket socket, ConnSlot slot);

}  // namespace orvane::rpc
