// PeerExchange: how nodes of one network tell each other where to find more of them. A peer
// whose handshake names this node's genesis is asked once for peers (GetPeers) and may ask the
// same, answered with up to kMaxPeerList addresses that completed a handshake recently (once
// per kAnswerEvery). What comes back fills the AddressBook, which a dial then proves or drops.
// Safe for concurrent use; one lock guards what is known of each peer. The book is shared,
// not owned.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "core/common/error.hpp"
#include "core/p2p/address_book.hpp"
#include "core/p2p/message.hpp"
#include "core/p2p/peer.hpp"

namespace orvane::p2p {

class PeerExchange {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kAnswerEvery{30};

  explicit PeerExchange(AddressBook& book, Now now = nullptr);
  PeerExchange(const PeerExchange&) = delete;
  PeerExchange& operator=(const PeerExchange&) = delete;

  // The peer's handshake named this node's genesis; listen is the address it listens on, or
  // empty. Records the address in the book (proven when this node dialled it). Whether to
  // ask the peer for peers now.
  bool Joined(const Peer& peer, const std::string& listen);
  // The peer's connection ended; an outbound peer that never joined counts as a failed dial.
  void Left(const Peer& peer);
  // addr, dialled by this node, is this node: never dialled again.
  void Own(const std::string& addr) { book_.Own(addr); }
  // The Peers payload for peer's GetPeers; nullopt for a peer that has not joined or was
  // answered less than kAnswerEvery ago.
  std::optional<Bytes> Answer(const Peer& peer);
  // A Peers message from peer, learnt when it answers this node's question and ignored
  // otherwise. An error (a fault of the peer) when it cannot be read.
  Error Take(const Peer& peer, std::span<const uint8_t> payload);

 private:
  struct State {
    bool asked = false;  // a GetPeers went to the peer and is not answered yet
    Clock::time_point answered{};
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  AddressBook& book_;
  const Now now_;

  std::mutex mu_;
  std::unordered_map<const Peer*, State> joined_;  // guarded by mu_
};

}  // namespace orvane::p2p
