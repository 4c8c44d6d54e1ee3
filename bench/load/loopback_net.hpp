// LoopbackNetwork: a network of real orvane-node validators on 127.0.0.1, made with
// "orvane-node testnet" in a folder of its own, each node seeded with all the others; and a
// HeightWatch that samples every node's head while an attack runs, to tell how many slots got
// their block. Nodes are killed with the network on every path. Not safe for concurrent use,
// except Height, which opens its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.hpp"
#include "load/node_process.hpp"

namespace orvane::load {

class LoopbackNetwork {
 public:
  struct Member {
    std::string dataDir;
    std::string logPath;
    uint16_t p2pPort = 0;
    uint16_t rpcPort = 0;
    std::unique_ptr<NodeProcess> proc;
  };

  // Writes the network (validators, period seconds per slot) under folder, starts every node
  // and waits until each has reached height 3 (at most timeout).
  static Result<std::unique_ptr<LoopbackNetwork>> Start(const std::string& nodeBin,
                                                        const std::string& folder, int validators,
                                                        int period, std::chrono::seconds timeout);
  ~LoopbackNetwork();

  size_t size() const { return members_.size(); }
  Member& member(size_t i) { return members_[i]; }
  const Member& member(size_t i) const { return members_[i]; }
  const std::string& genesisHash() const { return genesisHash_; }
  // The validator key file of node i.
  std::string KeyFile(size_t i) const { return members_[i].dataDir + "/keys/validator.key"; }

  // The newest slot start (seconds) at or before now that belongs to the validator with this
  // address (hex, lower case); the proposers take turns in address order.
  int64_t LatestSlotOf(const std::string& address, int64_t now) const;

  // Node i's head height over JSON-RPC; 0 when it does not answer.
  uint64_t Height(size_t i) const;
  // The head hash at height on node i; empty when it does not answer.
  std::string HashAt(size_t i, uint64_t height) const;
  // Waits until every node reports the same head hash; false after timeout.
  bool WaitSameHead(std::chrono::milliseconds timeout) const;

 private:
  LoopbackNetwork() = default;
  std::vector<Member> members_;
  std::string genesisHash_;
  std::vector<std::string> validators_;  // in address order
  int64_t period_ = 1;
};

// Samples the heads of a network every 100 ms on a thread of its own.
class HeightWatch {
 public:
  explicit HeightWatch(const LoopbackNetwork& net);
  ~HeightWatch();
  // Seconds since the watch began.
  double Now() const;
  // The fewest blocks the highest node gained in any window of seconds between from and to
  // (seconds of this watch); the whole span when it is shorter than the window.
  uint64_t FewestBlocksPerWindow(double from, double to, double window) const;
  // The highest head seen at or before t.
  uint64_t HighestAt(double t) const;

 private:
  struct Sample {
    double at;
    uint64_t height;  // the highest of the nodes
  };
  const LoopbackNetwork& net_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<Sample> samples_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvane::load
