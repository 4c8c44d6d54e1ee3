// Hostile peers against a network of real orvane-node programs on loopback (three validators
// in one-second slots and a follower), one attack after another on the same network: a peer
// that reconnects as soon as it is dropped for bad blocks, and 31 peers that greet and then
// hold their places in silence while a validator restarts. During each the chain must keep a
// block in at least 8 of every 10 slots, catch up within 5 s after, and the target's memory
// stay within 256 MB of where it started. Then the follower's only seed goes down while a
// transfer is sent through the follower: it must still reach a block on every node.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/hex.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "load/loopback_cluster.hpp"
#include "load/peer_attack.hpp"
#include "testutil/testutil.hpp"

namespace orvane::load {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 60s;
constexpr uint64_t kMemoryMarginKb = 256 * 1024;

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1))
    ++n;
  return n;
}

class PeerAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = LoopbackNet::Make(ORVANE_NODE_BIN, 3, 1);
    ASSERT_TRUE(net.has_value()) << net.error().message();
    net_ = std::move(*net);
  }

  LoopbackNet::Node& N(const std::string& name) { return net_->At(name); }
  std::vector<LoopbackNet::Node*> Running() {
    std::vector<LoopbackNet::Node*> out;
    for (auto* v : net_->Validators()) {
      if (v->proc) out.push_back(v);
    }
    return out;
  }

  // The fewest blocks node's chain has in any 10 slots from one past `from` to one before `to`
  // (unix seconds).
  size_t FewestPerTenSlots(const LoopbackNet::Node& node, int64_t from, int64_t to) {
    std::vector<int64_t> timestamps;
    const uint64_t head = net_->Height(node).value_or(0);
    for (uint64_t h = head; h >= 1; --h) {
      auto block = net_->Block(node, h);
      if (!block) break;
      const int64_t t = (*block)["timestamp"].get<int64_t>();
      timestamps.push_back(t);
      if (t < from) break;
    }
    return FewestBlocksPerWindow(timestamps, net_->Period(), from + 1, to - 1, 10);
  }

  // Every running validator holds the block that `reference` has at its head now, within 5 s.
  void ExpectCaughtUpWithin5s(const LoopbackNet::Node& reference) {
    const uint64_t height = net_->Height(reference).value_or(0);
    const auto want = net_->Block(reference, height);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(net_->WaitHeight(Running(), height, 5s)) << net_->Logs();
    for (auto* n : Running())
      EXPECT_EQ((*net_->Block(*n, height))["hash"], (*want)["hash"]) << n->name;
  }

  std::unique_ptr<LoopbackNet> net_;
};

// A signed transfer from the network's faucet.
std::string FaucetTransfer(const std::string& keyPath, const types::Address& to, uint64_t value) {
  std::ifstream in(keyPath);
  std::string hex;
  in >> hex;
  auto priv = HexDecode(hex);
  EXPECT_TRUE(priv.has_value());
  auto key = crypto::KeyPairFromPrivateKey(*priv);
  EXPECT_TRUE(key.has_value());
  types::Transaction tx;
  tx.From = key->Address();
  tx.To = to;
  tx.Value = BigInt(value);
  tx.Nonce = 0;
  tx.GasLimit = 21000;
  tx.GasPrice = 1;
  tx.Signature = crypto::Sign(*key, types::TxHash(tx));
  return "0x" + HexEncode(*types::Encode(tx));
}

TEST_F(PeerAttackTest, TheNetworkRidesOutHostilePeersAndAFollowerPassesOnWhatItHeldWhileCutOff) {
  ASSERT_OK(net_->Start(N("node1"), {"node2", "node3"}));
  ASSERT_OK(net_->Start(N("node2"), {"node1", "node3"}));
  ASSERT_OK(net_->Start(N("node3"), {"node1", "node2"}));
  LoopbackNet::Node& follower = net_->AddFollower("follower");
  ASSERT_OK(net_->Start(follower, {"node1"}));
  ASSERT_TRUE(net_->WaitHeight({&N("node1"), &N("node2"), &N("node3"), &follower}, 3, kTimeout))
      << net_->Logs();
  LoopbackNet::Node& target = N("node1");
  const uint64_t startKb = target.proc->RssKb().value_or(0);

  // A peer that sends ten bad blocks and reconnects as soon as it is dropped: it is taken once a
  // second at most, and its address is discouraged, doubling.
  {
    const int64_t from = std::time(nullptr);
    ReconnectStorm storm(target.p2p, "127.0.0.2", 20000, 10ms);
    std::this_thread::sleep_for(10s);
    storm.Stop();
    const int64_t to = std::time(nullptr);
    const std::string log = net_->Log(target);
    EXPECT_GE(storm.Cycles(), 2u) << storm.Attempts();
    EXPECT_LE(Count(log, "[P2P] Peer connected: 127.0.0.2:"), static_cast<size_t>(to - from + 2))
        << log;
    EXPECT_NE(log.find("[P2P] Discouraged 127.0.0.2 for 30s (10 bad blocks within 60s)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[P2P] Discouraged 127.0.0.2 for 60s (10 bad blocks within 60s)"),
              std::string::npos)
        << log;
    EXPECT_GE(FewestPerTenSlots(N("node3"), from, to), 8u) << net_->Logs();
    ExpectCaughtUpWithin5s(N("node3"));
  }

  // 31 peers that greet and then say nothing hold every free inbound place; a validator that
  // restarts still gets back in (its address is a seed's) and produces again.
  {
    SilentPeers silent(target.p2p, 3, 31);
    const auto deadline = Clock::now() + 15s;
    while (silent.Connected() < 29 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_GE(silent.Connected(), 29u);  // 32 places, two taken by the other validators
    const int64_t from = std::time(nullptr);
    std::this_thread::sleep_for(10s);
    const int64_t to = std::time(nullptr);
    EXPECT_GE(FewestPerTenSlots(N("node3"), from, to), 8u) << net_->Logs();

    LoopbackNet::Node& restarted = N("node2");
    net_->Kill(restarted);
    ASSERT_OK(net_->Start(restarted, {"node1", "node3"}));
    const auto back = Clock::now();
    bool rejoined = false;
    while (!rejoined && Clock::now() < back + 5s) {
      auto peers = net_->Call(target, "orvane_peers");
      for (const auto& p : peers ? *peers : json::array()) {
        rejoined = rejoined || (p.value("listen", "") == restarted.p2p && p.contains("height"));
      }
      if (!rejoined) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(rejoined) << net_->Log(target);
    ExpectCaughtUpWithin5s(target);
    const auto mined = Clock::now() + 15s;
    while (net_->Log(restarted).find(" mined") == std::string::npos && Clock::now() < mined) {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(net_->Log(restarted).find(" mined"), std::string::npos) << net_->Log(restarted);
    silent.Stop();
    ExpectCaughtUpWithin5s(N("node3"));
  }
  const uint64_t peakKb = target.proc->PeakRssKb().value_or(0);
  EXPECT_LE(peakKb, startKb + kMemoryMarginKb) << "KiB";

  // The follower's only seed goes down; a transfer sent through it still reaches every node
  // once the seed is back (and at once through the peers the follower found meanwhile).
  auto peers = net_->Call(follower, "orvane_peers");
  ASSERT_TRUE(peers.has_value());
  bool seedListed = false;
  for (const auto& p : *peers) {
    EXPECT_TRUE(p["direction"] == "inbound" || p["direction"] == "outbound") << p.dump();
    EXPECT_TRUE(p.contains("address") && p.contains("seed") && p.contains("connectedSeconds"))
        << p.dump();
    seedListed = seedListed ||
                 (p["address"] == target.p2p && p["seed"] == true && p["direction"] == "outbound");
  }
  EXPECT_TRUE(seedListed) << peers->dump();

  net_->Kill(target);
  const types::Address to = *types::HexToAddress("0x" + std::string(39, '0') + "9");
  auto sent = net_->Call(follower, "orvane_sendRawTransaction",
                         json::array({FaucetTransfer(net_->FaucetKeyPath(), to, 4242)}));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  ASSERT_OK(net_->Start(target, {"node2", "node3"}));
  for (auto* n : {&N("node1"), &N("node2"), &N("node3"), &follower}) {
    std::string balance;
    for (auto deadline = Clock::now() + kTimeout; Clock::now() < deadline && balance != "0x1092";
         std::this_thread::sleep_for(200ms)) {
      auto r = net_->Call(*n, "orvane_getBalance", json::array({to.Hex()}));
      balance = r && r->is_string() ? r->get<std::string>() : "";
    }
    EXPECT_EQ(balance, "0x1092") << n->name << "\n" << net_->Logs();
  }
}

}  // namespace
}  // namespace orvane::load
