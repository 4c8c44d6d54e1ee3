// Discouragement: the IP addresses of peers that broke the protocol, each held back for a
// while — 30 s the first time, doubling with every repeat up to 10 minutes. A discouraged
// address may still connect, at most once a second (the server also wants a free inbound
// slot), so honest peers behind the same address are never locked out; its peers are the
// first evicted. Exempt addresses (the seeds') are never discouraged. Safe for concurrent
// use; one lock guards the table, which holds at most kMaxEntries addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvane::p2p {

class Discouragement {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kFirst{30};
  static constexpr std::chrono::seconds kMax{600};
  // A discouraged address's connections are taken no more often than this.
  static constexpr std::chrono::seconds kRetakeEvery{1};
  // An address whose discouragement ended this long ago starts again at kFirst.
  static constexpr std::chrono::seconds kForgetAfter = kMax;
  static constexpr size_t kMaxEntries = 4096;

  // now defaults to the steady clock.
  explicit Discouragement(Now now = nullptr);
  Discouragement(const Discouragement&) = delete;
  Discouragement& operator=(const Discouragement&) = delete;

  // Discourages ip for kFirst, or for twice its last time when the last one was less than
  // kForgetAfter ago (at most kMax); a fault while discouraged is a repeat as well. Returns the
  // time it is discouraged from now, or zero for an exempt address.
  std::chrono::seconds Discourage(const std::string& ip);

  bool IsDiscouraged(const std::string& ip) const;

  // Whether a new connection from ip may be taken now: always for an address that is not
  // discouraged; for one that is, once per kRetakeEvery (a yes starts the wait again).
  bool MayTake(const std::string& ip);

  // Whether MayTake would refuse ip now; takes nothing.
  bool HeldBack(const std::string& ip) const;

  // The addresses never discouraged, replacing the earlier list.
  void SetExempt(const std::vector<std::string>& ips);
  bool IsExempt(const std::string& ip) const;

 private:
  struct Entry {
    Clock::time_point until{};
    std::chrono::seconds last{0};  // the length of the latest discouragement
    Clock::time_point taken{};     // the last connection taken while discouraged
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // Drops forgotten entries; when still full, the one whose discouragement ends first.
  // Requires mu_.
  void makeRoomLocked(Clock::time_point now);

  const Now now_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_set<std::string> exempt_;
};

}  // namespace orvane::p2p
