/*
 * Parses the seed list and keeps a connection to each seed. Start makes the first round of dials
 * on the caller's thread, then hands the seeds to a thread that sweeps them, spots ended
 * connections and redials when a seed's pause is over. The seeds themselves need no lock because
 * the two never touch them at the same time; other threads read only the atomic count, refreshed
 * after each sweep.
 */
#include "core/p2p/seeds.hpp"

#include <algorithm>

#include "core/common/log.hpp"

namespace orvane::p2p {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string> SplitSeedNodes(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    // The last piece has no comma: substr with npos took the rest of the list.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

SeedDialer::SeedDialer(std::vector<std::string> seeds, Dial dial, Backoff backoff)
    : dial_(std::move(dial)), backoff_(backoff), unconnected_(seeds.size()) {
  for (auto& addr : seeds) {
    Seed seed;
    seed.addr = std::move(addr);
    seeds_.push_back(std::move(seed));
  }
}

void SeedDialer::count() {
  size_t n = 0;
  for (const Seed& seed : seeds_) n += seed.connected ? 0 : 1;
  unconnected_.store(n);
}

// With the default Backoff the pauses run 1s, 2s, 4s, 8s, 16s, then 30s, since doubling 16s passes
// Max.
std::chrono::milliseconds SeedDialer::longerPause(std::chrono::milliseconds pause) const {
  return pause.count() == 0 ? backoff_.First : std::min(pause * 2, backoff_.Max);
}

void SeedDialer::dial(Seed& seed) {
  auto peer = dial_(seed.addr);
  if (peer) {
    log::Printf("Connected to seed: {}", seed.addr);
    seed.peer = *peer;
    seed.connected = true;
    // The pause is kept on success; run decides from since whether the connection lasted long
    // enough to reset it.
    seed.since = Clock::now();
    return;
  }
  log::Printf("Failed to connect to seed {}: {}", seed.addr, peer.error());
  seed.pause = longerPause(seed.pause);
  seed.next = Clock::now() + seed.pause;
}

void SeedDialer::Start() {
  for (Seed& seed : seeds_) dial(seed);
  count();
  if (seeds_.empty()) return;
  thread_ = std::thread([this] { run(); });
}

void SeedDialer::run() {
  // Checked often enough that a dropped connection is noticed within its first pause.
  constexpr auto kPoll = std::chrono::milliseconds(200);
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Dialling may block, so the lock is released for the sweep and Stop can set its flag
    // meanwhile.
    lock.unlock();
    const auto now = Clock::now();
    for (Seed& seed : seeds_) {
      if (seed.connected) {
        auto peer = seed.peer.lock();
        if (peer && !peer->IsClosed()) continue;
        // The connection ended. One that lasted starts over with the first pause; one that
        // ends as soon as it is made (a peer that refuses this node) keeps lengthening it.
        seed.connected = false;
        seed.peer.reset();
        // With a pause of 4s and the default Max, a connection that ended after 5s waits 8s, one
        // that held for 30s waits 1s.
        seed.pause = now - seed.since >= backoff_.Max ? backoff_.First : longerPause(seed.pause);
        seed.next = now + seed.pause;
        continue;
      }
      if (now >= seed.next) dial(seed);
    }
    count();
    lock.lock();
    wake_.wait_for(lock, kPoll, [this] { return stop_; });
  }
}

void SeedDialer::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for a sweep in progress, including its dials. Not joinable when no thread was started or
  // an earlier Stop joined it.
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvane::p2p
