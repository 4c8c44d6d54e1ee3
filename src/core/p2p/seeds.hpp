// The node's seeds: parsing the seed list option, and SeedDialer, which keeps the node
// connected to its seeds for as long as it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/common/error.hpp"
#include "core/p2p/peer.hpp"

namespace orvane::p2p {

// Splits a comma-separated list of "host:port" seeds, trimming white space around each
// piece and dropping empty pieces: " a:1, ,b:2 " gives {"a:1", "b:2"}.
std::vector<std::string> SplitSeedNodes(std::string_view list);

// Dials each seed on its own schedule, from one thread: a seed that cannot be reached, or
// whose connection ends, is dialled again after a pause that starts at First and doubles up
// to Max; a connection that lasts Max or longer starts the pause over. Each outcome is logged: "Connected to seed: %s",
// "Failed to connect to seed %s: %v". Safe for concurrent use; dial must be callable from
// the dialer's thread and outlive the dialer.
class SeedDialer {
 public:
  using Dial = std::function<Result<std::shared_ptr<Peer>>(const std::string& addr)>;
  struct Backoff {
    std::chrono::milliseconds First{1000};
    std::chrono::milliseconds Max{30000};
  };

  SeedDialer(std::vector<std::string> seeds, Dial dial, Backoff backoff);
  SeedDialer(std::vector<std::string> seeds, Dial dial) : SeedDialer(std::move(seeds), std::move(dial), Backoff{}) {}
  ~SeedDialer() { Stop(); }
  SeedDialer(const SeedDialer&) = delete;
  SeedDialer& operator=(const SeedDialer&) = delete;

  // Dials every seed once, in order, before returning (so the start-up log shows each
  // outcome), then keeps them connected from the dialer's thread. Called once.
  void Start();
  // Ends the thread; later calls do nothing.
  void Stop();

  // How many seeds are not connected at the moment (all of them before Start).
  size_t Unconnected() const { return unconnected_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Seed {
    std::string addr;
    std::weak_ptr<Peer> peer;
    bool connected = false;
    Clock::time_point since{};           // when the connection was made
    std::chrono::milliseconds pause{0};  // before the next dial; 0 before any failure
    Clock::time_point next{};            // the next dial, while not connected
  };
  std::chrono::milliseconds longerPause(std::chrono::milliseconds pause) const;
  void dial(Seed& seed);
  void run();

  const Dial dial_;
  const Backoff backoff_;
  std::vector<Seed> seeds_;  // touched by Start, then by the thread only
  std::atomic<size_t> unconnected_;
  // Counts the seeds not connected into unconnected_. On the thread that owns seeds_.
  void count();

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace orvane::p2p
