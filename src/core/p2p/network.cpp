/*
 * Ties the server, the message handler and their helpers into one service and runs the periodic
 * work beside them. Incoming traffic goes from the server to the handler, while a housekeeping
 * thread wakes about once a second to resend transactions and, on a network, to fill a free
 * outbound place. That thread shares the stop flag and the seed dialer with callers under one
 * mutex, which is released during network work.
 */
#include "core/p2p/network.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/net/listener.hpp"

namespace orvane::p2p {

namespace {

// The IP addresses a seed's host stands for, as Peer::RemoteIP writes them; none when it
// cannot be looked up (the dialer then reports it).
std::vector<std::string> SeedIPs(const std::vector<std::string>& seeds) {
  std::vector<std::string> out;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  for (const auto& seed : seeds) {
    auto hp = net::SplitHostPort(seed);
    if (!hp) continue;
    boost::system::error_code ec;
    auto results =
        resolver.resolve(hp->host.empty() ? "localhost" : hp->host, std::to_string(hp->port), ec);
    if (ec) continue;
    // One host may yield several addresses. Each endpoint is written out and split again to get
    // its IP text without the port.
    for (const auto& r : results) {
      auto host = net::SplitHostPort(net::EndpointText(r.endpoint()));
      if (host) out.push_back(host->host);
    }
  }
  return out;
}

}  // namespace

// Members are built in the order the class declares them, so options is read for network_ and
// relay_ before handler_ takes it by move. The server needs the handler's address at construction,
// hence the link back is set in the body.
Network::Network(blockchain::Importer& importer, mempool::Mempool& mp, NodeHandler::Options options,
                 std::string listenAddr, const Limits& limits, int64_t slotSeconds)
    : limits_(limits),
      network_(options.Network),
      exchange_(book_),
      relay_(mp, std::chrono::seconds(options.Network ? kResendSlots * slotSeconds : 0)),
      handler_(importer, mp, std::move(options)),
      server_(std::move(listenAddr), &handler_, limits) {
  handler_.SetServer(&server_);
  handler_.SetPeerServices({.discouragement = &discouragement_,
                            .exchange = network_ ? &exchange_ : nullptr,
                            .relay = &relay_});
  server_.SetDiscouragement(&discouragement_);
}

Network::~Network() { Stop(); }

Error Network::Start() {
  if (auto err = server_.Start()) return err;
  // Taken from the running server, so the handler learns the port actually bound.
  if (auto hp = net::SplitHostPort(server_.Addr())) handler_.SetListenPort(hp->port);
  housekeeping_ = std::thread([this] { housekeep(); });
  return {};
}

void Network::KeepSeedsConnected(std::vector<std::string> seeds) {
  const auto ips = SeedIPs(seeds);
  // Both lists are in place before the dialer starts, so its first connections already count as
  // the seeds'.
  server_.SetSeedIPs(ips);
  discouragement_.SetExempt(ips);
  auto dialer = std::make_unique<SeedDialer>(
      std::move(seeds), [this](const std::string& addr) { return server_.Dial(addr); });
  dialer->Start();
  std::lock_guard lock(mu_);
  seeds_ = std::move(dialer);
}

std::vector<PeerInfo> Network::Peers() const {
  const auto now = std::chrono::steady_clock::now();
  auto secondsSince = [now](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - t);
  };
  std::vector<PeerInfo> out;
  for (const auto& peer : server_.Peers()) {
    PeerInfo info;
    info.Address = peer->RemoteAddr();
    info.Inbound = peer->Inbound();
    info.Listen = peer->ListenAddr();
    info.Joined = peer->Joined();
    info.Height = handler_.PeerHeight(*peer);
    info.Seed = server_.IsSeedIP(peer->RemoteIP());
    info.Connected = secondsSince(peer->ConnectedAt());
    // A peer that has delivered nothing has both times equal, and its Delivered then just repeats
    // Connected; this flag tells the two cases apart.
    info.HasDelivered = peer->LastDelivered() != peer->ConnectedAt();
    info.Delivered = secondsSince(peer->LastDelivered());
    out.push_back(std::move(info));
  }
  return out;
}

void Network::housekeep() {
  constexpr auto kEvery = std::chrono::seconds(1);
  std::unique_lock lock(mu_);
  while (!stop_) {
    // dialFromBook locks mu_ itself, and a dial may take long; holding the lock here would
    // deadlock.
    lock.unlock();
    relay_.Resend();
    if (network_) dialFromBook();
    lock.lock();
    wake_.wait_for(lock, kEvery, [this] { return stop_; });
  }
}

void Network::dialFromBook() {
  size_t seedsDown = 0;
  {
    std::lock_guard lock(mu_);
    if (seeds_) seedsDown = seeds_->Unconnected();
  }
  // Seeds that are down keep their places: with MaxOutbound 8, five outbound peers and three
  // missing seeds leave nothing to dial.
  if (server_.OutboundCount() + seedsDown >= limits_.MaxOutbound) return;
  // Nodes this node is connected to already, either way, are not dialled again.
  std::unordered_set<std::string> connected;
  for (const auto& peer : server_.Peers()) {
    // An inbound peer's remote port is not the one it listens on, so only its ListenAddr can match
    // an address in the book.
    if (!peer->Inbound()) connected.insert(peer->RemoteAddr());
    if (auto listen = peer->ListenAddr(); !listen.empty()) connected.insert(std::move(listen));
  }
  auto addr =
      book_.NextToDial([&connected](const std::string& a) { return connected.count(a) != 0; });
  if (!addr) return;
  if (auto peer = server_.Dial(*addr); !peer) book_.Failed(*addr);
}

void Network::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the housekeeping thread cannot miss the wake-up between testing stop_
    // and going to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for the current round, including a dial under way. The thread is not joinable after a
  // failed Start or an earlier Stop, so the destructor can call this again.
  if (housekeeping_.joinable()) housekeeping_.join();
  if (seeds_) seeds_->Stop();  // no dial may race the server's stop
  handler_.Stop();
  relay_.Stop();  // its batches are written through the server
  server_.Stop();
}

}  // namespace orvane::p2p
