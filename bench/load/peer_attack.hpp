// Hostile peers against a node of a network, each from a loopback address of its own
// (127.0.0.2 and up), bounded in time and count:
//   ReconnectStorm  connects, greets with the node's own genesis, sends 10 blocks signed by a
//                   key that is not the slot's proposer on top of the node's head, and as soon as
//                   the node drops it connects again;
//   SilentPeers     n peers greet and then never send another byte (nor answer a Ping); any the
//                   node drops or refuses dial again every 100 ms, so they hold whatever places
//                   they can get.
// Each runs on threads of its own from construction until Stop (or its destruction).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace orvane::load {

class ReconnectStorm {
 public:
  // target "127.0.0.1:port"; from the attacker's own address. Ends by itself after maxAttempts
  // connections; pause is the wait after a connection the node would not greet (none: at once).
  ReconnectStorm(std::string target, std::string from, size_t maxAttempts = 200000,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  ~ReconnectStorm() { Stop(); }
  ReconnectStorm(const ReconnectStorm&) = delete;
  ReconnectStorm& operator=(const ReconnectStorm&) = delete;

  void Stop();
  // Connections made, and those in which the node took the greeting and the bad blocks.
  size_t Attempts() const { return attempts_; }
  size_t Cycles() const { return cycles_; }

 private:
  void run();

  const std::string target_, from_;
  const size_t maxAttempts_;
  const std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> attempts_{0}, cycles_{0};
  std::thread thread_;
};

class SilentPeers {
 public:
  // n peers from firstIP on (each its own address: 127.0.0.3, 127.0.0.4, …).
  SilentPeers(std::string target, int firstHostByte, int n);
  ~SilentPeers() { Stop(); }
  SilentPeers(const SilentPeers&) = delete;
  SilentPeers& operator=(const SilentPeers&) = delete;

  void Stop();
  // Peers whose greeting the node has answered and that are still connected.
  size_t Connected() const { return connected_; }

 private:
  void run(int hostByte);

  const std::string target_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connected_{0};
  std::vector<std::thread> threads_;
};

}  // namespace orvane::load
