/*
 * Keeps a bounded set of peer addresses and decides which to dial next and which to pass on. Learn
 * and Good add entries; NextToDial picks one that is due and postpones it, and the caller reports
 * the outcome through Good or Failed, which clear or lengthen the wait. Entries are keyed by their
 * text, so callers must pass the form Canonical returns, or one node could be held twice. One
 * mutex guards the entries, the own addresses and the random generator.
 */
#include "core/p2p/address_book.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/net/listener.hpp"

namespace orvane::p2p {

namespace {
// A bound on the addresses this node takes for its own: a few interfaces and ports.
constexpr size_t kMaxOwn = 64;
}  // namespace

AddressBook::AddressBook(Now now, uint64_t seed) : now_(std::move(now)), rng_(seed) {}

std::optional<std::string> AddressBook::Canonical(std::string_view addr, bool loopback) {
  auto hp = net::SplitHostPort(addr);
  if (!hp || hp->port == 0) return std::nullopt;
  boost::system::error_code ec;
  // Takes literals only, so a host name or an empty host ends here without a lookup.
  auto ip = boost::asio::ip::make_address(hp->host, ec);
  if (ec) return std::nullopt;
  // Unwrapped before the checks below, because the IPv6 loopback test matches ::1 alone and would
  // miss ::ffff:127.0.0.1.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_unspecified() || ip.is_multicast() || (ip.is_loopback() && !loopback))
    return std::nullopt;
  if (ip.is_v4()) {
    const auto first = ip.to_v4().to_bytes()[0];
    if (first == 0 || first == 255) return std::nullopt;  // "this network", broadcast
  }
  return net::EndpointText(boost::asio::ip::tcp::endpoint(ip, hp->port));
}

std::optional<std::string> AddressBook::AddressOf(const std::string& ip, uint64_t port) {
  // Checked before the cast to 16 bits, which would turn 65537 into 1.
  if (port == 0 || port > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(ip, ec);
  if (ec) return std::nullopt;
  return Canonical(
      net::EndpointText(boost::asio::ip::tcp::endpoint(address, static_cast<uint16_t>(port))),
      /*loopback=*/true);
}

bool AddressBook::Learn(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (own_.count(addr) != 0) return false;
  if (entries_.count(addr) != 0) return true;
  // Without force, an address merely heard of cannot displace one that has completed a handshake.
  if (entries_.size() >= kMaxAddresses && !makeRoomLocked(/*force=*/false)) return false;
  entries_.emplace(addr, Entry{});
  return true;
}

void AddressBook::Good(const std::string& addr, bool dialled) {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (own_.count(addr) != 0) return;
  auto it = entries_.find(addr);
  if (it == entries_.end()) {
    // Cannot fail here, since the book is not empty, so the insertion keeps it within
    // kMaxAddresses.
    if (entries_.size() >= kMaxAddresses) makeRoomLocked(/*force=*/true);
    it = entries_.emplace(addr, Entry{}).first;
  }
  Entry& e = it->second;
  // Once proven, an address stays so, even when a later handshake is only announced.
  e.proven = e.proven || dialled;
  e.good = t;
  e.failures = 0;
  e.next = t;
}

void AddressBook::Failed(const std::string& addr) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // A candidate goes at its first failure. A proven address goes at its eighth in a row, as Good
  // resets the count.
  if (!e.proven || ++e.failures >= kMaxFailures) {
    entries_.erase(it);
    return;
  }
  auto wait = kRetryFirst;
  // Failures 1 to 5 wait 30, 60, 120, 240 and 480 seconds; the sixth doubles to 960 and is cut to
  // 600, as is the seventh.
  for (int i = 1; i < e.failures && wait < kRetryMax; ++i) wait *= 2;
  e.next = t + std::min(wait, kRetryMax);
}

void AddressBook::Own(const std::string& addr) {
  std::lock_guard lock(mu_);
  entries_.erase(addr);
  if (own_.size() < kMaxOwn) own_.insert(addr);
}

std::vector<std::string> AddressBook::Recent(size_t n, const std::string& except) const {
  const auto t = now();
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [addr, e] : entries_) {
    // The zero time is tested first: a steady clock may have started less than an hour ago, and
    // zero would then pass as recent.
    if (e.good != Clock::time_point{} && t - e.good <= kRecent && addr != except)
      out.push_back(addr);
  }
  // Shuffled before the cut, so the n kept are a random sample and not the first in map order.
  std::shuffle(out.begin(), out.end(), rng_);
  if (out.size() > n) out.resize(n);
  return out;
}

std::optional<std::string> AddressBook::NextToDial(
    const std::function<bool(const std::string&)>& skip) {
  const auto t = now();
  std::lock_guard lock(mu_);
  std::vector<std::string> proven;
  std::vector<std::string> candidates;
  for (const auto& [addr, e] : entries_) {
    // skip runs with mu_ held, so it must not call back into the book.
    if (e.next > t || skip(addr)) continue;
    (e.proven ? proven : candidates).push_back(addr);
  }
  auto& pool = proven.empty() ? candidates : proven;
  if (pool.empty()) return std::nullopt;
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::string chosen = pool[pick(rng_)];
  // Also the fallback when no outcome is reported: the address falls due again after 30 seconds.
  entries_[chosen].next = t + kRetryFirst;
  return chosen;
}

size_t AddressBook::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool AddressBook::Contains(const std::string& addr) const {
  std::lock_guard lock(mu_);
  return entries_.count(addr) != 0;
}

bool AddressBook::makeRoomLocked(bool force) {
  std::vector<std::string> strangers;
  for (const auto& [addr, e] : entries_) {
    if (e.good == Clock::time_point{}) strangers.push_back(addr);
  }
  if (!strangers.empty()) {
    std::uniform_int_distribution<size_t> pick(0, strangers.size() - 1);
    // The victim is drawn at random among addresses that never completed a handshake, even when
    // force is set.
    entries_.erase(strangers[pick(rng_)]);
    return true;
  }
  if (!force || entries_.empty()) return false;
  // Every entry left has completed a handshake, so the smallest time is a real one.
  auto oldest =
      std::min_element(entries_.begin(), entries_.end(),
                       [](const auto& a, const auto& b) { return a.second.good < b.second.good; });
  entries_.erase(oldest);
  return true;
}

}  // namespace orvane::p2p
