/*
 * Turns an address string into a bound, listening socket and runs a loop that hands each accepted
 * connection to a callback. Listen parses the address, binds, and puts the acceptor in a shared
 * State; Accept stores the callbacks there and starts the first accept. Each completion starts the
 * next one, directly or, after a failure, through a timer. Pending handlers hold the State by
 * shared pointer, so it can outlive the Listener. The State's mutex orders these handlers against
 * Close.
 */
#include "core/net/listener.hpp"

#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/log.hpp"

namespace orvane::net {

namespace {

// Accept failures such as running out of descriptors repeat at once; a short pause keeps them
// from spinning the CPU.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// Opens the acceptor for ep and binds and listens; on failure it is left closed.
boost::system::error_code bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& ep,
                                        bool dual_stack) {
  boost::system::error_code ec;
  boost::system::error_code ignored;
  acceptor.open(ep.protocol(), ec);
  // Has to happen between open and bind: the option is fixed once the socket is bound, and its
  // default differs between systems.
  if (!ec && dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Listen may call this again on the same acceptor, and open fails on one that is still open.
  if (ec) acceptor.close(ignored);
  return ec;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view addr) {
  // The last colon starts the port, so "[::1]:80" splits into "[::1]" and "80".
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("missing port in address"));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // A bare IPv6 host is ambiguous: "::1:80" could be an address without a port.
    return Fail(Error::New("too many colons in address"));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" is caught by end falling short, while 70000
  // parses and is caught by the range. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail(Error::New("invalid port"));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; unwrapping gives a peer the same
  // text whichever socket took it.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

struct Listener::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& io) : acceptor(io), retry(io) {}

  void doAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);

  // Set once before the first accept.
  std::string addr;
  AcceptFn on_accept;
  LoopFn pick_loop;

  std::mutex mu;
  // Guarded by mu.
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  bool closed = false;
  bool failing = false;  // the last accept failed; its cause has been logged
};

void Listener::State::doAccept() {
  std::lock_guard lock(mu);
  // Close may have run since onAccept released the mutex; this check then ends the loop.
  if (closed) return;
  auto done = [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket s) {
    self->onAccept(ec, std::move(s));
  };
  if (pick_loop) {
    // pick_loop runs with mu held, so it must not call Close on this listener.
    acceptor.async_accept(pick_loop(), std::move(done));
  } else {
    acceptor.async_accept(std::move(done));
  }
}

void Listener::State::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  {
    std::lock_guard lock(mu);
    // An accept can succeed just before Close; its socket is then dropped, which closes it.
    if (closed) return;
    if (ec) {
      if (!failing) log::Printf("accept on {}: {}", addr, ec.message());
      failing = true;
      retry.expires_after(kAcceptRetryDelay);
      retry.async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
        // Close cancels the wait, which arrives here as an error. A timer that had already fired
        // still calls doAccept, which sees closed.
        if (!wait_ec) self->doAccept();
      });
      return;
    }
    failing = false;
  }
  // Called without mu, so the callback may itself call Close. The next accept starts only after it
  // returns, so a slow callback holds up the connections behind it.
  on_accept(std::move(socket));
  doAccept();
}

Result<std::unique_ptr<Listener>> Listener::Listen(asio::io_context& io, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Wrapf(hp.error(), "address {}", addr));
  auto state = std::make_shared<State>(io);
  tcp::acceptor& acceptor = state->acceptor;
  boost::system::error_code ec;
  if (hp->host.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
    ec = bindAndListen(acceptor, tcp::endpoint(tcp::v6(), hp->port), true);
    // Only these errors lead to IPv4; any other, such as a port in use, stands and is reported.
    if (ec == asio::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available || ec == asio::error::invalid_argument) {
      ec = bindAndListen(acceptor, tcp::endpoint(tcp::v4(), hp->port), false);
    }
  } else {
    std::vector<tcp::endpoint> endpoints;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      endpoints.emplace_back(ip, hp->port);
    } else {
      tcp::resolver resolver(io);
      // Blocks the calling thread until the lookup ends, and overwrites the error left by
      // make_address.
      auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec || results.empty()) {
        return Fail(Errorf("lookup {}: {}", hp->host, ec ? ec.message() : "no address"));
      }
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    for (const auto& ep : endpoints) {
      ec = bindAndListen(acceptor, ep, false);
      // A taken port ends the search, so it is reported instead of being hidden by a later address
      // that binds.
      if (!ec || ec == asio::error::address_in_use) break;
    }
  }
  if (ec) return Fail(Errorf("bind {}: {}", addr, ec.message()));
  // With port 0 the system chose the port, so the real one is read back.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return Fail(Errorf("bind {}: {}", addr, ec.message()));
  state->addr = EndpointText(bound);
  return std::unique_ptr<Listener>(new Listener(std::move(state), bound));
}

Listener::Listener(std::shared_ptr<State> state, tcp::endpoint endpoint)
    : state_(std::move(state)), endpoint_(std::move(endpoint)) {}

Listener::~Listener() { Close(); }

void Listener::Accept(AcceptFn on_accept, LoopFn pick_loop) {
  // Written without the mutex, since no handler exists until doAccept starts the first accept.
  state_->on_accept = std::move(on_accept);
  state_->pick_loop = std::move(pick_loop);
  state_->doAccept();
}

// Does not wait for handlers: a callback already past the lock in onAccept may still run after
// this returns.
void Listener::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);  // the pending accept ends with operation_aborted
  state_->retry.cancel();
}

}  // namespace orvane::net
