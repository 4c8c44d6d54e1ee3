/*
 * Keeps a table of penalised addresses and judges each entry against the clock when asked, so
 * nothing has to run when a penalty ends. A fault creates or lengthens an entry; connection checks
 * read it and stamp the moment one is let in. The clock is read before the lock is taken, so an
 * injected clock function does not run under it.
 */
#include "core/p2p/discouragement.hpp"

#include <algorithm>
#include <utility>

namespace orvane::p2p {

Discouragement::Discouragement(Now now) : now_(std::move(now)) {}

std::chrono::seconds Discouragement::Discourage(const std::string& ip) {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (exempt_.count(ip) != 0) return std::chrono::seconds(0);
  auto it = entries_.find(ip);
  if (it == entries_.end()) {
    makeRoomLocked(t);
    it = entries_.emplace(ip, Entry{}).first;
  }
  Entry& e = it->second;
  // A fresh entry has last at zero and gets 30 s. A second fault 10 s later gives min(60, 600),
  // counted from that fault, so until moves from 30 s to 70 s.
  const bool repeat = e.last.count() > 0 && t < e.until + kForgetAfter;
  e.last = repeat ? std::min(e.last * 2, kMax) : kFirst;
  e.until = t + e.last;
  return e.last;
}

bool Discouragement::IsDiscouraged(const std::string& ip) const {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(ip);
  return it != entries_.end() && t < it->second.until;
}

bool Discouragement::MayTake(const std::string& ip) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(ip);
  if (it == entries_.end() || t >= it->second.until) return true;
  Entry& e = it->second;
  if (e.taken != Clock::time_point{} && t - e.taken < kRetakeEvery) return false;
  e.taken = t;
  return true;
}

bool Discouragement::HeldBack(const std::string& ip) const {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(ip);
  if (it == entries_.end() || t >= it->second.until) return false;
  return it->second.taken != Clock::time_point{} && t - it->second.taken < kRetakeEvery;
}

void Discouragement::SetExempt(const std::vector<std::string>& ips) {
  std::lock_guard lock(mu_);
  exempt_ = std::unordered_set<std::string>(ips.begin(), ips.end());
  // The connection checks do not consult exempt_, so a penalty left in the table would go on
  // holding the address back.
  for (const auto& ip : ips) entries_.erase(ip);
}

bool Discouragement::IsExempt(const std::string& ip) const {
  std::lock_guard lock(mu_);
  return exempt_.count(ip) != 0;
}

void Discouragement::makeRoomLocked(Clock::time_point now) {
  if (entries_.size() < kMaxEntries) return;
  std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.until + kForgetAfter; });
  if (entries_.size() < kMaxEntries) return;
  auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.until < b.second.until;
  });
  // Only entries still remembered are left, so the one dropped may still be in force.
  entries_.erase(first);
}

}  // namespace orvane::p2p
