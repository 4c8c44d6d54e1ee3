// A network of real orvane-node programs on loopback, made with "orvane-node testnet": its
// folders, its members (validators and followers), their JSON-RPC, and waiting for heights.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "testutil/process.hpp"

namespace orvane::testutil {

// Runs "<nodeBin> testnet args..." to its end; out, when given, gets what it printed.
ExitStatus RunTestnet(const std::string& nodeBin, const std::vector<std::string>& args,
                      std::string* out = nullptr, std::chrono::seconds timeout = std::chrono::seconds(60));

// One node of the network: its program, its data folder and its addresses.
struct TestnetMember {
  std::string name;
  std::string dataDir;
  uint16_t rpcPort = 0;
  std::string p2p;
  std::unique_ptr<Process> proc;
};

// The members of a network whose genesis is net/genesis.json. Members named node<N> are the
// validators and every member's seeds; the rest follow. Every program still running is killed
// on destruction.
class Testnet {
 public:
  Testnet(std::string nodeBin, std::filesystem::path net);
  ~Testnet();
  Testnet(const Testnet&) = delete;
  Testnet& operator=(const Testnet&) = delete;

  const std::filesystem::path& net() const { return net_; }
  std::vector<TestnetMember>& members() { return members_; }

  // A member with fresh ports, not started.
  TestnetMember& Add(const std::string& name, const std::string& dataDir);
  // The member of that name; null when there is none.
  TestnetMember* Find(const std::string& name);
  // Starts m with every validator but itself as a seed and -web on its JSON-RPC port, and waits
  // until its JSON-RPC server is on.
  Error Start(TestnetMember& m, std::chrono::seconds timeout = std::chrono::seconds(60));

  // A JSON-RPC call to m: the whole answer, or null when it did not answer.
  nlohmann::json Call(const TestnetMember& m, const std::string& method,
                      const nlohmann::json& params = nlohmann::json::array());
  uint64_t Height(const TestnetMember& m);
  // Waits until every named member is at height or above.
  bool WaitHeight(const std::vector<std::string>& names, uint64_t height,
                  std::chrono::seconds timeout = std::chrono::seconds(60));
  // Every started member's standard error, each under its name.
  std::string Logs() const;

 private:
  uint16_t newPort();

  std::string nodeBin_;
  std::filesystem::path net_;
  std::set<uint16_t> ports_;
  std::vector<TestnetMember> members_;
};

}  // namespace orvane::testutil
