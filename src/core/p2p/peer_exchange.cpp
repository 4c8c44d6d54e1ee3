/*
 * Trades peer addresses with connected peers and tells the address book how dials turned out.
 * Joined creates a peer's entry, Answer and Take use the book only while it exists, and Left
 * removes it. Entries are keyed by raw pointer, so Left must run before the Peer is destroyed, or
 * a later Peer at the same address could inherit its state.
 */
#include "core/p2p/peer_exchange.hpp"

#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/p2p/payload.hpp"

namespace orvane::p2p {

namespace {
bool IsLoopback(const std::string& ip) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(ip, ec);
  return !ec && address.is_loopback();
}
}  // namespace

PeerExchange::PeerExchange(AddressBook& book, Now now) : book_(book), now_(std::move(now)) {}

bool PeerExchange::Joined(const Peer& peer, const std::string& listen) {
  if (!peer.Inbound()) {
    book_.Good(peer.RemoteAddr(), /*dialled=*/true);
  } else if (!listen.empty()) {
    book_.Good(listen, /*dialled=*/false);
  }
  std::lock_guard lock(mu_);
  State& state = joined_[&peer];
  state.asked = true;
  return true;
}

void PeerExchange::Left(const Peer& peer) {
  bool joined = false;
  {
    std::lock_guard lock(mu_);
    joined = joined_.erase(&peer) != 0;
  }
  if (!joined && !peer.Inbound()) book_.Failed(peer.RemoteAddr());
}

std::optional<Bytes> PeerExchange::Answer(const Peer& peer) {
  const auto t = now();
  {
    std::lock_guard lock(mu_);
    auto it = joined_.find(&peer);
    if (it == joined_.end()) return std::nullopt;
    auto& answered = it->second.answered;
    // A default time_point means never answered, so a first request passes. After an answer at
    // 100s, a request at 129s gets nullopt and one at 130s is answered; a refused request does not
    // restart the wait.
    if (answered != Clock::time_point{} && t - answered < kAnswerEvery) return std::nullopt;
    answered = t;
  }
  return EncodePeerList(book_.Recent(kMaxPeerList, peer.ListenAddr()));
}

Error PeerExchange::Take(const Peer& peer, std::span<const uint8_t> payload) {
  auto list = DecodePeerList(payload);
  if (!list) return list.error();
  {
    std::lock_guard lock(mu_);
    auto it = joined_.find(&peer);
    if (it == joined_.end() || !it->second.asked) return {};
    // Cleared under the lock, so one question admits one list even if two arrive together.
    it->second.asked = false;
  }
  // A node on the open network has no business naming loopback addresses.
  const bool loopback = IsLoopback(peer.RemoteIP());
  for (const auto& text : *list) {
    if (auto addr = AddressBook::Canonical(text, loopback)) book_.Learn(*addr);
  }
  return {};
}

}  // namespace orvane::p2p
