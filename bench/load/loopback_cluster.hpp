// LoopbackNet: a network of real orvane-node programs on loopback, made with "orvane-node
// testnet": validators taking turns in slots of period seconds, and followers. Each node logs
// to a file of its own; every node is killed when the net goes. For load tools and end-to-end
// tests. Not safe for concurrent use, except reading a node's log or memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "load/node_process.hpp"

namespace orvane::load {

class LoopbackNet {
 public:
  struct Node {
    std::string name;  // "node1" … for validators, as the testnet command names them
    std::string dataDir;
    std::string p2p;  // "127.0.0.1:port"
    uint16_t rpcPort = 0;
    std::string logPath;  // rewritten at each start
    std::unique_ptr<NodeProcess> proc;
  };

  // Writes a network of validators in a temporary folder; starts nothing.
  static Result<std::unique_ptr<LoopbackNet>> Make(const std::string& binary, int validators,
                                                   int period);
  ~LoopbackNet();
  LoopbackNet(const LoopbackNet&) = delete;
  LoopbackNet& operator=(const LoopbackNet&) = delete;

  // Adds a follower with a fresh data folder; starts nothing.
  Node& AddFollower(const std::string& name);
  Node& At(const std::string& name);
  std::vector<Node*> Validators();

  // Starts the node with the named nodes as its seeds and waits until it serves JSON-RPC.
  Error Start(Node& node, const std::vector<std::string>& seeds);
  // Kills the node at once and reaps it.
  void Kill(Node& node);

  Result<nlohmann::json> Call(const Node& node, const std::string& method,
                              const nlohmann::json& params = nlohmann::json::array()) const;
  std::optional<uint64_t> Height(const Node& node) const;
  // The block's "hash" and "timestamp"; nullopt when the node does not have it.
  std::optional<nlohmann::json> Block(const Node& node, uint64_t height) const;
  // Waits until every listed node is at height or above.
  bool WaitHeight(const std::vector<Node*>& nodes, uint64_t height,
                  std::chrono::milliseconds timeout) const;
  // The node's log so far.
  std::string Log(const Node& node) const;
  // Every log, each headed by its node's name.
  std::string Logs() const;

  const std::string& GenesisPath() const { return genesis_; }
  std::string FaucetKeyPath() const;
  int Period() const { return period_; }

 private:
  LoopbackNet(std::string binary, int period)
      : binary_(std::move(binary)), period_(period), dir_("orvane-net") {}
  Result<uint16_t> newPort();

  const std::string binary_;
  const int period_;
  WorkDir dir_;
  std::string genesis_;
  std::vector<uint16_t> ports_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// The fewest blocks in any window of `window` consecutive slots from firstSlot to lastSlot
// (both included), given the blocks' timestamps; window when the range is shorter.
size_t FewestBlocksPerWindow(const std::vector<int64_t>& timestamps, int period, int64_t firstSlot,
                             int64_t lastSlot, size_t window);

// The process's CPU time (user and system) so far, in seconds; nullopt when unknown.
std::optional<double> CpuSeconds(pid_t pid);

}  // namespace orvane::load
