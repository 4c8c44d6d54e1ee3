#include "core/p2p/server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/log.hpp"
#include "core/net/listener.hpp"
#include "core/p2p/conn.hpp"

namespace orvane::p2p {

namespace {

// Connections are few and mostly idle; extra threads keep one slow handler (a block store
// write) from holding up every other peer.
constexpr int kIoThreads = 4;
// A seed that never answers must not hold up the node's start-up for minutes.
constexpr auto kDialTimeout = std::chrono::seconds(10);
// Refusals of a crowd of peers would otherwise fill the log.
constexpr auto kRefusalLogEvery = std::chrono::seconds(1);

// Kept back from the log: the discouragement itself was logged.
const Error ErrDiscouragedPeer = Error::New("discouraged address");

// The place a connection holds, counted apart.
enum class Slot { kOutbound, kInbound, kSeed, kNewcomer, kEvicted };

}  // namespace

struct Server::Impl {
  Impl(std::string addr, Handler* h, const Limits& l)
      : listen_addr(std::move(addr)), handler(h), limits(l), budget(std::make_shared<ByteBudget>(l.BufferBudget)) {}

  // Constant after construction.
  const std::string listen_addr;
  Handler* const handler;
  const Limits limits;
  const std::shared_ptr<ByteBudget> budget;  // shared with the peers, which may outlive the server
  const std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();

  std::atomic<bool> quit{false};

  std::mutex state_mu;
  // Guarded by state_mu.
  bool started = false;
  bool stopped = false;
  std::string local_addr;
  std::unique_ptr<net::Listener> listener;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  Discouragement* discouragement = nullptr;  // set before Start

  mutable std::shared_mutex mu;
  // Guarded by mu.
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers;
  // Live connections from admission until their task ends, by place.
  std::unordered_map<const Peer*, Slot> slots;
  std::unordered_map<Slot, size_t> counts;
  std::unordered_set<std::string> seed_ips;
  std::chrono::steady_clock::time_point refusal_logged{};

  // Whether a refusal may be logged now (once per kRefusalLogEvery). Requires mu.
  bool mayLogRefusalLocked();
  // The inbound peer a newcomer evicts: discouraged addresses first, then the one that
  // delivered nothing for the longest; seeds never. Null when there is none. Requires mu.
  std::shared_ptr<Peer> victimLocked(const Peer& newcomer) const;

  // Takes a newly accepted connection.
  void handleConn(std::unique_ptr<Peer::Conn> conn);
  // Admits and starts a new connection; a refusal is logged, closes it and is returned.
  Result<std::shared_ptr<Peer>> addPeer(std::unique_ptr<Peer::Conn> conn, bool inbound);
  // Counts and registers peer unless its direction is full. Requires mu held.
  Error admitLocked(const std::shared_ptr<Peer>& peer);
  void onPeerEnded(const std::shared_ptr<Peer>& peer);
  std::vector<std::shared_ptr<Peer>> snapshot() const {
    std::shared_lock lock(mu);
    std::vector<std::shared_ptr<Peer>> out;
    out.reserve(peers.size());
    for (const auto& [key, peer] : peers) out.push_back(peer);
    return out;
  }
};

Server::Server(std::string listen_addr, Handler* handler, const Limits& limits)
    : impl_(std::make_unique<Impl>(std::move(listen_addr), handler, limits)) {}

Server::~Server() { Stop(); }

Error Server::Start() {
  auto& s = *impl_;
  std::lock_guard lock(s.state_mu);
  if (s.started || s.stopped) return Error::New("listen: server already started");
  auto listener = net::Listener::Listen(*s.io, s.listen_addr);
  if (!listener) return Wrap(listener.error(), "listen");
  s.listener = std::move(*listener);
  s.local_addr = s.listener->Addr();
  s.started = true;
  s.work.emplace(s.io->get_executor());
  for (int i = 0; i < kIoThreads; ++i) s.threads.emplace_back([io = s.io] { io->run(); });
  s.listener->Accept([&s](tcp::socket socket) {
    if (s.quit) return;
    s.handleConn(std::make_unique<Peer::Conn>(s.io, asio::make_strand(s.io->get_executor()),
                                              std::move(socket)));
  });
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->local_addr;
}

void Server::Impl::handleConn(std::unique_ptr<Peer::Conn> conn) {
  if (discouragement != nullptr) {
    // A discouraged address that reconnects as fast as it can costs no more than the accept.
    boost::system::error_code ec;
    auto ip = conn->socket.remote_endpoint(ec).address();
    if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped())
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (!ec && discouragement->HeldBack(ip.to_string())) {
      conn->socket.close(ec);  // nothing to do about a failed close of a refused connection
      return;
    }
  }
  (void)addPeer(std::move(conn), /*inbound=*/true);  // a refusal is logged; the listener goes on
}

Result<std::shared_ptr<Peer>> Server::Impl::addPeer(std::unique_ptr<Peer::Conn> conn, bool inbound) {
  boost::system::error_code ec;
  conn->socket.set_option(tcp::no_delay(true), ec);  // a latency hint; failing it is harmless
  auto peer = std::make_shared<Peer>(std::move(conn), inbound, limits, budget);
  Error refused;
  bool logRefusal = false;
  {
    std::unique_lock lock(mu);
    if (!quit) refused = admitLocked(peer);
    // A crowd dialling in is logged once a second; this node's own dials are few.
    logRefusal = refused && !Is(refused, ErrDiscouragedPeer) && (!inbound || mayLogRefusalLocked());
  }
  if (quit) {  // raced with Stop: never registered, never reported
    peer->Close();
    return Fail(Error::New("server stopped"));
  }
  if (refused) {
    if (logRefusal) log::Printf("[P2P] Refused peer {}: {}", peer->RemoteAddr(), refused);
    peer->Close();
    return Fail(refused);
  }
  peer->start(handler, [this](const std::shared_ptr<Peer>& p) { onPeerEnded(p); });
  return peer;
}

Error Server::Impl::admitLocked(const std::shared_ptr<Peer>& peer) {
  Slot slot = Slot::kOutbound;
  if (!peer->Inbound()) {
    if (counts[Slot::kOutbound] >= limits.MaxOutbound) {
      return Errorf("too many outbound peers ({})", limits.MaxOutbound);
    }
  } else {
    const std::string& ip = peer->RemoteIP();
    const bool free = counts[Slot::kInbound] < limits.MaxInbound;
    if (discouragement != nullptr && discouragement->IsDiscouraged(ip)) {
      if (!free || !discouragement->MayTake(ip)) return ErrDiscouragedPeer;
      slot = Slot::kInbound;
    } else if (free) {
      slot = Slot::kInbound;
    } else if (seed_ips.count(ip) != 0 && counts[Slot::kSeed] < limits.ReservedForSeeds) {
      slot = Slot::kSeed;
    } else if (counts[Slot::kNewcomer] < limits.MaxNewcomers) {
      slot = Slot::kNewcomer;
    } else {
      return Errorf("too many inbound peers ({})", limits.MaxInbound);
    }
  }
  ++counts[slot];
  slots[peer.get()] = slot;
  peers[peer->RemoteAddr()] = peer;
  return {};
}

bool Server::Impl::mayLogRefusalLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (refusal_logged != std::chrono::steady_clock::time_point{} &&
      now - refusal_logged < kRefusalLogEvery) {
    return false;
  }
  refusal_logged = now;
  return true;
}

std::shared_ptr<Peer> Server::Impl::victimLocked(const Peer& newcomer) const {
  std::shared_ptr<Peer> victim;
  bool victimDiscouraged = false;
  for (const auto& [key, p] : peers) {
    if (p.get() == &newcomer || seed_ips.count(p->RemoteIP()) != 0) continue;
    auto slot = slots.find(p.get());
    if (slot == slots.end() || slot->second != Slot::kInbound) continue;
    const bool discouraged =
        discouragement != nullptr && discouragement->IsDiscouraged(p->RemoteIP());
    if (!victim || (discouraged && !victimDiscouraged) ||
        (discouraged == victimDiscouraged && p->LastDelivered() < victim->LastDelivered())) {
      victim = p;
      victimDiscouraged = discouraged;
    }
  }
  return victim;
}

void Server::Impl::onPeerEnded(const std::shared_ptr<Peer>& peer) {
  peer->Close();
  {
    std::unique_lock lock(mu);
    // A newer connection from the same address may have taken the key; leave it there.
    auto it = peers.find(peer->RemoteAddr());
    if (it != peers.end() && it->second == peer) peers.erase(it);
    if (auto slot = slots.find(peer.get()); slot != slots.end()) {
      --counts[slot->second];
      slots.erase(slot);
    }
  }
  if (handler != nullptr) handler->HandlePeerDisconnected(peer);
}

void Server::SetDiscouragement(Discouragement* d) { impl_->discouragement = d; }

void Server::SetSeedIPs(const std::vector<std::string>& ips) {
  std::unique_lock lock(impl_->mu);
  impl_->seed_ips = std::unordered_set<std::string>(ips.begin(), ips.end());
}

bool Server::IsSeedIP(const std::string& ip) const {
  std::shared_lock lock(impl_->mu);
  return impl_->seed_ips.count(ip) != 0;
}

bool Server::Settle(const std::shared_ptr<Peer>& peer) {
  auto& s = *impl_;
  std::shared_ptr<Peer> victim;
  bool logRefusal = false;
  {
    std::unique_lock lock(s.mu);
    auto slot = s.slots.find(peer.get());
    if (slot == s.slots.end()) return false;  // already ended
    if (slot->second != Slot::kNewcomer) return true;
    victim = s.victimLocked(*peer);
    if (victim) {
      // The victim's place passes to the newcomer at once, so no third peer can take it.
      s.slots[victim.get()] = Slot::kEvicted;
      --s.counts[Slot::kInbound];
      ++s.counts[Slot::kEvicted];
      slot->second = Slot::kInbound;
      --s.counts[Slot::kNewcomer];
      ++s.counts[Slot::kInbound];
    } else {
      logRefusal = s.mayLogRefusalLocked();
    }
  }
  if (!victim) {
    if (logRefusal) {
      log::Printf("[P2P] Refused peer {}: too many inbound peers ({})", peer->RemoteAddr(),
                  s.limits.MaxInbound);
    }
    peer->Close();
    return false;
  }
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - victim->LastDelivered());
  log::Printf("[P2P] Evicted {}, nothing delivered for {}s, for {}", victim->RemoteAddr(),
              idle.count(), peer->RemoteAddr());
  victim->Close();
  return true;
}

std::shared_ptr<Peer> Server::OwnOutbound(const Peer& peer) const {
  std::shared_lock lock(impl_->mu);
  for (const auto& [key, p] : impl_->peers) {
    if (!p->Inbound() && p->LocalAddr() == peer.RemoteAddr()) return p;
  }
  return nullptr;
}

size_t Server::OutboundCount() const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->counts.find(Slot::kOutbound);
  return it == impl_->counts.end() ? 0 : it->second;
}

Error Server::Connect(const std::string& addr) {
  auto peer = Dial(addr);
  return peer ? Error() : peer.error();
}

Result<std::shared_ptr<Peer>> Server::Dial(const std::string& addr) {
  auto& s = *impl_;
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(Wrapf(hp.error(), "connect to {}", addr));
  {
    std::lock_guard lock(s.state_mu);
    if (!s.started || s.stopped) return Fail(Errorf("connect to {}: server not running", addr));
  }
  if (s.io->get_executor().running_in_this_thread()) {
    return Fail(Errorf("connect to {}: cannot dial from a connection task", addr));
  }
  boost::system::error_code ec;
  tcp::resolver resolver(*s.io);
  auto results =
      resolver.resolve(hp->host.empty() ? "localhost" : hp->host, std::to_string(hp->port), ec);
  if (ec) return Fail(Errorf("connect to {}: lookup {}: {}", addr, hp->host, ec.message()));

  auto conn = std::make_unique<Peer::Conn>(s.io, asio::make_strand(s.io->get_executor()), tcp::socket(*s.io));
  struct Dial {
    explicit Dial(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::promise<boost::system::error_code> done;
    bool finished = false;  // on the strand
    bool timed_out = false;
  };
  auto dial = std::make_shared<Dial>(*s.io);
  auto result = dial->done.get_future();
  tcp::socket* socket = &conn->socket;
  asio::post(conn->strand, [dial, socket, results, strand = conn->strand] {
    asio::async_connect(*socket, results,
                        asio::bind_executor(strand, [dial](const boost::system::error_code& ec, const tcp::endpoint&) {
                          dial->finished = true;
                          dial->timer.cancel();
                          dial->done.set_value(ec);
                        }));
    dial->timer.expires_after(kDialTimeout);
    dial->timer.async_wait(asio::bind_executor(strand, [dial, socket](const boost::system::error_code& ec) {
      if (ec || dial->finished) return;  // the socket may be gone once the dial finished
      dial->timed_out = true;
      boost::system::error_code ignored;
      socket->close(ignored);
    }));
  });
  ec = result.get();
  if (ec) {
    return Fail(Errorf("connect to {}: {}", addr, dial->timed_out ? std::string("i/o timeout") : ec.message()));
  }
  auto peer = s.addPeer(std::move(conn), /*inbound=*/false);
  if (!peer) return Fail(Wrapf(peer.error(), "connect to {}", addr));
  return peer;
}

void Server::Broadcast(const Message& msg) {
  if (msg.Payload.size() > kMaxPayloadSize) return;  // every receiver would drop the connection
  auto frame = std::make_shared<const Bytes>(msg.Encode());
  for (const auto& peer : impl_->snapshot()) {
    // A failing peer is closed or closing; the others still get it.
    (void)peer->enqueue(frame, CarriesTxs(msg.Type));
  }
}

size_t Server::PeerCount() const {
  std::shared_lock lock(impl_->mu);
  return impl_->peers.size();
}

size_t Server::BufferBudgetUsed() const { return impl_->budget->Used(); }

std::vector<std::shared_ptr<Peer>> Server::Peers() const { return impl_->snapshot(); }

void Server::Stop() {
  auto& s = *impl_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.state_mu);
    if (s.stopped) return;
    s.stopped = true;
    s.quit = true;
    if (s.listener) s.listener->Close();
    s.work.reset();
    threads = std::move(s.threads);
  }
  // Each connection task sees its read fail, removes itself and reports the disconnect.
  for (const auto& peer : s.snapshot()) peer->Close();
  bool joined = true;
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // called from a handler: this thread leaves run() when its work is done
      joined = false;
    } else {
      t.join();
    }
  }
  // A handler posted as the threads left (a close racing the stop) holds its peer, and the
  // peer this context: run what is left, or both would outlive the server.
  if (joined) {
    s.io->restart();
    while (s.io->poll() > 0) {
    }
  }
}

}  // namespace orvane::p2p
