#include "rpc/server.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/common/log.hpp"
#include "core/net/listener.hpp"
#include "rpc/session.hpp"

namespace orvane::rpc {

// What a JSON-RPC server shares with the listeners made from it.
struct Server::Shared {
  Dispatcher methods;
  SubscriptionManager subs;
  std::shared_ptr<ByteBudget> budget = std::make_shared<ByteBudget>(kDefaultRequestBudget);
};

struct Server::Impl {
  Impl(Shared& shared, unsigned threads) : core(shared.methods, shared.subs, shared.budget) {
    // Loop 0 only accepts, so a slow method never delays new connections; the others serve.
    for (unsigned i = 0; i < threads + 1; ++i) loops.push_back(std::make_unique<Loop>());
  }

  Loop& nextLoop() {
    Loop& l = *loops[1 + next];
    next = (next + 1) % (loops.size() - 1);
    return l;
  }
  Loop& loopOf(tcp::socket& socket) {
    for (auto& l : loops) {
      if (&l->io == &socket.get_executor().context()) return *l;
    }
    return *loops[1];
  }
  void onAccept(tcp::socket socket);
  void startSweep(Loop& loop);
  Clock::duration sweepPeriod() const;

  // Declared before the loops: sessions left at destruction use it while they go.
  ServerCore core;
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next = 0;  // touched only by the accepting loop
  std::unique_ptr<net::Listener> listener;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};
  // Touched only by the accepting loop: a run of evictions or refusals is logged once.
  bool evictLogged = false;
  bool refuseLogged = false;
  // Touched only by Start and Stop, which the owner calls in order.
  bool started = false;
  bool stopped = false;
};

void Server::Impl::onAccept(tcp::socket socket) {
  size_t n = core.connections.fetch_add(1, std::memory_order_relaxed) + 1;
  ConnSlot slot(&core.connections);
  if (n > core.limits.max_connections) {
    // Full: the connection idle the longest makes room, so that sockets held open without a
    // request cannot lock clients out. Only when every one is busy is the new one refused.
    if (auto idle = core.idle.TakeOldest()) {
      idle->Evict();
      if (!evictLogged) {
        log::Printf(
            "JSON-RPC connections at the limit ({}): the idle longest make room for new ones",
            core.limits.max_connections);
        evictLogged = true;
      }
    } else {
      if (!refuseLogged) {
        log::Printf("JSON-RPC connection refused: {} connections open",
                    core.limits.max_connections);
        refuseLogged = true;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
  } else {
    evictLogged = refuseLogged = false;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // small replies must not wait for Nagle
  Loop& loop = loopOf(socket);
  StartHttpSession(core, loop, std::move(socket), std::move(slot));
}

Clock::duration Server::Impl::sweepPeriod() const {
  const Limits& l = core.limits;
  Clock::duration shortest =
      std::min({l.idle_timeout, l.header_timeout, l.body_timeout, l.write_timeout});
  return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10),
                                     std::chrono::milliseconds(500));
}

void Server::Impl::startSweep(Loop& loop) {
  loop.sweep.expires_after(sweepPeriod());
  loop.sweep.async_wait([this, &loop](const boost::system::error_code& ec) {
    if (ec) return;
    const auto now = Clock::now();
    // Sweep only closes sockets; sessions leave the set later, from their own handlers.
    for (Session* s : loop.sessions) s->Sweep(now);
    startSweep(loop);
  });
}

Server::Server(std::string addr, unsigned threads)
    : addr_(std::move(addr)),
      shared_(std::make_shared<Shared>()),
      impl_(std::make_unique<Impl>(
          *shared_, threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency()))) {
  ServeJsonRpc("*");
}

Server::Server(std::string addr, Server& primary, unsigned threads)
    : addr_(std::move(addr)),
      shared_(primary.shared_),
      impl_(std::make_unique<Impl>(*shared_, std::max(1u, threads))) {}

Server::~Server() { Stop(); }

void Server::ServeJsonRpc(std::string path) {
  Router& r = impl_->core.routes;
  // "/ws" first: every request there goes to the WebSocket handshake.
  r.HandleWebSocket("/ws");
  const Dispatcher& methods = impl_->core.methods;
  r.Handle(http::verb::post, path, [&methods](const HttpRequest& req, HttpResponse& res) {
    std::string& body = res.body();
    if (std::optional<Request> rpc = ParseRequest(req.body())) {
      AppendResponse(body, methods.ProcessRequest(*rpc));
    } else {
      AppendResponse(body, ParseErrorResponse());
    }
    body += '\n';
    res.set(http::field::content_type, "application/json");
  });
  r.Handle(http::verb::options, std::move(path), [](const HttpRequest&, HttpResponse&) {});
}

Router& Server::Routes() { return impl_->core.routes; }
Dispatcher& Server::Methods() { return shared_->methods; }
SubscriptionManager& Server::Subscriptions() { return shared_->subs; }
ByteBudget& Server::Budget() { return *impl_->core.budget; }

void Server::Register(const std::string& method, HandlerFunc handler) {
  shared_->methods.Register(method, std::move(handler));
}

Response Server::ProcessRequest(const Request& req) const {
  return shared_->methods.ProcessRequest(req);
}

void Server::SetLimits(const Limits& limits) { impl_->core.limits = limits; }

void Server::SetIdleTimeout(std::chrono::steady_clock::duration d) {
  impl_->core.limits.idle_timeout = d;
}

void Server::SetRequestBudget(size_t bytes) {
  // Listeners made from this one before now keep the budget they had.
  shared_->budget = std::make_shared<ByteBudget>(bytes);
  impl_->core.budget = shared_->budget;
}

Error Server::Start() {
  Impl& im = *impl_;
  if (im.started) return Error::New("listen: server already started");
  auto listener = net::Listener::Listen(im.loops[0]->io, addr_);
  if (!listener) return Wrap(listener.error(), "listen");
  im.started = true;
  im.listener = std::move(*listener);
  im.port = im.listener->Endpoint().port();
  im.listener->Accept([&im](tcp::socket socket) { im.onAccept(std::move(socket)); },
                      [&im]() -> asio::io_context& { return im.nextLoop().io; });
  for (size_t i = 1; i < im.loops.size(); ++i) im.startSweep(*im.loops[i]);
  for (auto& loop : im.loops) {
    // A loop without connections yet must keep running for the ones it will be given.
    im.work.push_back(asio::make_work_guard(loop->io));
    im.threads.emplace_back([&io = loop->io] { io.run(); });
  }
  return {};
}

void Server::Stop() {
  Impl& im = *impl_;
  if (!im.started || im.stopped) return;
  im.stopped = true;
  im.listener->Close();
  im.work.clear();
  for (auto& loop : im.loops) loop->io.stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  // No I/O thread runs now, so sockets can be closed from here. Sessions started meanwhile
  // register when their start runs, so close and drain until none is left.
  for (int round = 0; round < 3; ++round) {
    for (auto& loop : im.loops) {
      loop->sweep.cancel();
      for (Session* s : loop->sessions) s->ForceClose();
    }
    for (auto& loop : im.loops) {
      loop->io.restart();
      while (loop->io.poll() > 0) {
      }
    }
  }
  im.port = 0;
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace orvane::rpc
