// AddressBook: listen addresses ("ip:port") of nodes of this node's network, learnt from its
// peers' handshakes and from their answers to GetPeers, at most kMaxAddresses of them. An
// address a peer told of is a candidate until a dial to it completes a handshake of the same
// genesis; a candidate that fails is dropped, while a proven address that fails is tried again
// ever more rarely and dropped after kMaxFailures. Addresses of this node itself are never
// kept. Safe for concurrent use; one lock guards the book.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvane::p2p {

class AddressBook {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr size_t kMaxAddresses = 1000;
  // What "recently" means for the addresses given to peers.
  static constexpr std::chrono::seconds kRecent{3600};
  // The wait before a failed proven address is dialled again, doubling to kRetryMax.
  static constexpr std::chrono::seconds kRetryFirst{30};
  static constexpr std::chrono::seconds kRetryMax{600};
  static constexpr int kMaxFailures = 8;

  // now defaults to the steady clock; seed orders the random choices.
  explicit AddressBook(Now now = nullptr, uint64_t seed = std::random_device{}());
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  // The canonical form of a dialable address: an IP literal (no name, nothing unspecified
  // or multicast) and a port from 1 ("127.0.0.1:30301", "[::1]:30302"); nullopt otherwise.
  // loopback tells whether a loopback address may be taken.
  static std::optional<std::string> Canonical(std::string_view addr, bool loopback);
  // The canonical address of port at ip (an IP literal without brackets), loopback allowed.
  static std::optional<std::string> AddressOf(const std::string& ip, uint64_t port);

  // Adds addr, a canonical address, as a candidate. Known and own addresses are left as they
  // are; when the book is full a candidate that never completed a handshake makes room, else
  // addr is not kept. Whether addr is in the book afterwards.
  bool Learn(const std::string& addr);
  // A handshake of the same genesis completed with the node at addr: dialled (this node
  // dialled addr, which proves it) or announced in an inbound peer's handshake (a candidate).
  void Good(const std::string& addr, bool dialled);
  // A dial to addr failed, or what answered was not of this network.
  void Failed(const std::string& addr);
  // addr is this node: it is dropped and never taken again.
  void Own(const std::string& addr);

  // Up to n addresses that completed a handshake within kRecent, in random order, except
  // the one given.
  std::vector<std::string> Recent(size_t n, const std::string& except) const;
  // The next address to dial: one whose wait is over and that skip does not rule out, proven
  // addresses before candidates. The address then waits kRetryFirst, so it is not chosen
  // again while its dial and handshake are under way.
  std::optional<std::string> NextToDial(const std::function<bool(const std::string&)>& skip);

  size_t Size() const;
  bool Contains(const std::string& addr) const;

 private:
  struct Entry {
    bool proven = false;       // a dial to it completed a handshake
    Clock::time_point good{};  // the last handshake completed; zero for never
    Clock::time_point next{};  // not dialled before then
    int failures = 0;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // Makes room for one more address by dropping a candidate that never completed a handshake,
  // or (when force) the address whose last handshake is the oldest. False when none could go.
  bool makeRoomLocked(bool force);

  const Now now_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_set<std::string> own_;
  mutable std::mt19937_64 rng_;
};

}  // namespace orvane::p2p
