// Three validators and a follower, each on a host of its own (a network namespace of the test's
// lab), split in two and healed: the side with more validators wins, every node ends on one
// chain with one state, and a transfer made on either side runs exactly once, also when the
// losing side's validator was filled with junk blocks during the split. Nodes killed while
// they move onto the winning branch start again and join it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/hex.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "load/hostile_peer.hpp"
#include "testutil/netns_lab.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testutil::NetnsLab;
using testutil::Process;

constexpr auto kTimeout = 60s;
// Ten one-second slots and margin for a loaded machine: the time a healed network has to agree.
constexpr auto kHealTime = 20s;
constexpr uint16_t kP2pPort = 30303;
constexpr uint16_t kRpcPort = 8545;
constexpr std::string_view kSwitched = "[P2P] Switched to the branch of";

// Hosts 1 to 3 run the validators node1 to node3, host 4 a follower.
constexpr int kNodes = 4;
constexpr int kFollower = 4;
const std::vector<int> kAll = {1, 2, 3, 4};
const std::vector<int> kMajority = {1, 2};
const std::vector<int> kMinority = {3, kFollower};

std::string Name(int host) {
  return host == kFollower ? "follower" : "node" + std::to_string(host);
}

// The last lines of text, enough to see what a node did last without drowning the report.
std::string Tail(const std::string& text, size_t lines = 80) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
    at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// A transfer of value to `to`, signed with the hex private key in keyFile.
std::string SignedTransfer(const fs::path& keyFile, const types::Address& to, uint64_t value,
                           uint64_t nonce, types::Hash* hash) {
  std::ifstream in(keyFile);
  std::string hex;
  in >> hex;
  auto priv = HexDecode(StripHexPrefix(hex));
  EXPECT_TRUE(priv.has_value()) << keyFile;
  if (!priv) return "";
  auto key = crypto::KeyPairFromPrivateKey(*priv);
  EXPECT_TRUE(key.has_value()) << keyFile;
  if (!key) return "";
  types::Transaction tx;
  tx.From = key->Address();
  tx.To = to;
  tx.Value = BigInt(value);
  tx.Nonce = nonce;
  tx.GasLimit = 21000;
  tx.GasPrice = 1;
  tx.Signature = crypto::Sign(*key, types::TxHash(tx));
  *hash = types::TxHash(tx);
  return "0x" + HexEncode(*types::Encode(tx));
}

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetnsLab::Create(kNodes);
    if (!lab && Is(lab.error(), testutil::ErrNetnsUnavailable))
      GTEST_SKIP() << lab.error().message();
    ASSERT_OK(lab);
    lab_ = std::move(*lab);

    auto p = Process::Start(
        // Rules 0: the junk peers below speak chain ID 1.
        ORVANE_NODE_BIN, {"testnet", "-validators", "3", "-out", net().string(), "-period", "1", "-rules", "0"});
    ASSERT_OK(p);
    auto status = (*p)->Wait(kTimeout);
    ASSERT_OK(status);
    ASSERT_TRUE(status->Success()) << (*p)->Stdout() << (*p)->Stderr();
  }

  // The lab goes with the fixture, also when an assertion ended the test early: it kills every
  // node and removes the namespaces, veths and bridges.
  void TearDown() override {
    if (HasFailure() && lab_) {
      for (int h : kAll) {
        if (!nodes_[h]) continue;
        // A node that ended on its own (or was stopped from outside the test) says so here.
        auto ended = nodes_[h]->Wait(0ms);
        std::cerr << "==== " << Name(h) << (ended ? " (ended: " + ended->String() + ")" : "") << "\n"
                  << Tail(nodes_[h]->Stderr()) << "\n";
      }
    }
    lab_.reset();
  }

  fs::path net() const { return dir_.path() / "net"; }
  fs::path DataDir(int host) const {
    return host == kFollower ? dir_.path() / "follower" : net() / Name(host);
  }

  // Starts the node of host with every validator but itself as a seed, without waiting for it;
  // its peers talk on the data network, the test on the control network.
  void Launch(int host) {
    std::string seeds;
    for (int v = 1; v <= 3; ++v) {
      if (v == host) continue;
      seeds += (seeds.empty() ? "" : ",") + lab_->DataAddress(v) + ":" + std::to_string(kP2pPort);
    }
    auto p = lab_->Start(
        host, ORVANE_NODE_BIN,
        {"-genesis", (net() / "genesis.json").string(), "-datadir", DataDir(host).string(),
         "-listen", lab_->DataAddress(host) + ":" + std::to_string(kP2pPort), "-rpc",
         lab_->ControlAddress(host) + ":" + std::to_string(kRpcPort), "-web", "", "-seed-nodes",
         seeds});
    ASSERT_OK(p);
    nodes_[host] = *p;
  }
  // Launch, then wait until the node serves JSON-RPC.
  void Start(int host) {
    ASSERT_NO_FATAL_FAILURE(Launch(host));
    ASSERT_TRUE(nodes_[host]->WaitForStderr("JSON-RPC server on", kTimeout))
        << Name(host) << " did not start:\n"
        << Tail(nodes_[host]->Stderr());
  }
  void Kill(int host) {
    ASSERT_OK(nodes_[host]->Signal(SIGKILL));
    auto status = nodes_[host]->Wait(kTimeout);
    ASSERT_OK(status);
    EXPECT_EQ(status->signal, SIGKILL)
        << Name(host) << " ended before it was killed: " << status->String() << "\n"
        << Tail(nodes_[host]->Stderr());
  }

  json Call(int host, const std::string& method, const json& params = json::array()) {
    json req = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    auto body = lab_->HttpPost(host, kRpcPort, req.dump());
    if (!body) return json();
    return json::parse(*body, nullptr, false);
  }
  uint64_t Height(int host) {
    json r = Call(host, "orvane_blockNumber");
    if (!r.contains("result") || !r["result"].is_string()) return 0;
    return std::stoull(r["result"].get<std::string>(), nullptr, 16);
  }
  json Block(int host, uint64_t height) {
    json r = Call(host, "orvane_getBlockByNumber", json::array({height}));
    return r.contains("result") ? r["result"] : json();
  }
  std::string Hash(int host, uint64_t height) {
    json b = Block(host, height);
    return b.is_object() ? b["hash"].get<std::string>() : "";
  }
  std::string Balance(int host, const types::Address& address) {
    json r = Call(host, "orvane_getBalance", json::array({address.Hex()}));
    return r.contains("result") && r["result"].is_string() ? r["result"].get<std::string>() : "";
  }
  json Receipt(int host, const types::Hash& tx) {
    json r = Call(host, "orvane_getReceipt", json::array({tx.Hex()}));
    return r.contains("result") ? r["result"] : json();
  }
  types::Hash Send(int host, const fs::path& keyFile, const types::Address& to, uint64_t value) {
    types::Hash hash{};
    json sent = Call(host, "orvane_sendRawTransaction",
                     json::array({SignedTransfer(keyFile, to, value, 0, &hash)}));
    EXPECT_TRUE(sent.contains("result")) << Name(host) << ": " << sent.dump();
    return hash;
  }

  // Junk beside the chain of host: big blocks signed with node3's key in node3's slots, on
  // parents nobody has, a few hundred heights above the head, from five connections made on
  // the follower's host, more than a node keeps beside its chain. The connections stay open
  // (what a peer sent goes when it leaves) until stop is set.
  void FloodWithJunk(int host, const std::atomic<bool>& stop, std::atomic<int>& sent) {
    auto key = load::ReadKeyFile((net() / "node3" / "keys" / "validator.key").string());
    ASSERT_OK(key);
    std::ifstream in(net() / "genesis.json");
    const json gen = json::parse(in);
    std::vector<std::string> validators;
    for (const auto& [address, account] : gen["alloc"].items()) {
      if (account.contains("stake")) validators.push_back(address);
    }
    std::sort(validators.begin(), validators.end());
    const auto index =
        std::find(validators.begin(), validators.end(), key->Address().Hex()) - validators.begin();
    const std::string genesis = Hash(host, 0);
    const uint64_t head = Height(host);
    ASSERT_OK(lab_->InHost(kFollower, [&] {
      std::vector<std::unique_ptr<load::HostilePeer>> peers;
      for (int c = 0; c < 5; ++c) {
        auto peer = std::make_unique<load::HostilePeer>("", lab_->DataAddress(host), kP2pPort);
        peer->Send(load::HandshakeFrame(1, head, genesis));
        for (uint64_t i = 0; i < 14; ++i) {
          int64_t slot = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
          while (slot % static_cast<int64_t>(validators.size()) != index) --slot;
          const uint64_t height = head + 200 + static_cast<uint64_t>(c) * 20 + i;
          if (peer->Send(load::NewBlockFrame(
                  load::ForgedBlock(height, load::JunkHash(c * 100 + i), slot, 1'000'000, *key)))) {
            ++sent;
          }
        }
        peers.push_back(std::move(peer));
      }
      while (!stop) std::this_thread::sleep_for(100ms);
    }));
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;;
         std::this_thread::sleep_for(200ms)) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  bool WaitHeight(const std::vector<int>& hosts, uint64_t height,
                  std::chrono::milliseconds timeout = kTimeout) {
    return WaitFor(
        [&] {
          for (int h : hosts) {
            if (Height(h) < height) return false;
          }
          return true;
        },
        timeout);
  }
  // Waits until every host reports the same head block; its height, or 0 when they never agree.
  uint64_t WaitSameHead(const std::vector<int>& hosts, std::chrono::milliseconds timeout) {
    uint64_t head = 0;
    WaitFor(
        [&] {
          const uint64_t h = Height(hosts[0]);
          const std::string hash = Hash(hosts[0], h);
          for (int host : hosts) {
            if (Height(host) != h || Hash(host, h) != hash) return false;
          }
          head = h;
          return true;
        },
        timeout);
    return head;
  }
  // Every host holds the same blocks (hash and state root) from height 1 to to.
  void ExpectSameChain(const std::vector<int>& hosts, uint64_t to) {
    for (uint64_t i = 1; i <= to; ++i) {
      const json first = Block(hosts[0], i);
      ASSERT_TRUE(first.is_object()) << Name(hosts[0]) << " has no block #" << i;
      for (int h : hosts) {
        const json b = Block(h, i);
        ASSERT_TRUE(b.is_object()) << Name(h) << " has no block #" << i;
        EXPECT_EQ(b["hash"], first["hash"]) << Name(h) << " at #" << i;
        EXPECT_EQ(b["stateRoot"], first["stateRoot"]) << Name(h) << " at #" << i;
      }
    }
  }
  // The heights of host's blocks 1..to that carry tx.
  std::vector<uint64_t> BlocksWith(int host, const types::Hash& tx, uint64_t to) {
    std::vector<uint64_t> found;
    for (uint64_t i = 1; i <= to; ++i) {
      const json block = Block(host, i);
      if (!block.is_object()) continue;
      for (const auto& t : block["transactions"]) {
        if (t == tx.Hex()) found.push_back(i);
      }
    }
    return found;
  }

  testutil::TempDir dir_;
  std::unique_ptr<NetnsLab> lab_;
  std::map<int, Process*> nodes_;  // owned by the lab
};

TEST_F(PartitionTest, TheMajoritySideWinsAndTransfersOfBothSidesRunOnce) {
  for (int h : kAll) Start(h);
  ASSERT_TRUE(WaitHeight(kAll, 3));
  ExpectSameChain(kAll, 3);

  ASSERT_OK(lab_->Split(kMinority));
  const uint64_t split = std::max(Height(1), Height(3));
  // node3 is flooded with junk beside its chain for the rest of the test.
  std::atomic<bool> stopJunk{false};
  std::atomic<int> junkSent{0};
  std::thread junk([&] { FloodWithJunk(3, stopJunk, junkSent); });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joinJunk{stopJunk, junk};

  // One transfer on each side, from two different funded keys, so that both can run on any
  // chain: the faucet pays X on the majority's side, node3's validator key pays Y on the other.
  const auto x = *types::HexToAddress("0x" + std::string(38, '0') + "a1");
  const auto y = *types::HexToAddress("0x" + std::string(38, '0') + "b2");
  const types::Hash txA = Send(1, net() / "node1" / "keys" / "faucet.key", x, 1111);
  const types::Hash txB = Send(3, net() / "node3" / "keys" / "validator.key", y, 2222);

  // About ten slots apart. Both sides go on, each with its own transfer only.
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(
      WaitFor([&] { return Receipt(1, txA).is_object() && Receipt(3, txB).is_object(); }, kTimeout))
      << "each side runs the transfer it was sent";
  for (int h : kMajority)
    EXPECT_FALSE(Receipt(h, txB).is_object()) << Name(h) << " saw across the split";
  for (int h : kMinority)
    EXPECT_FALSE(Receipt(h, txA).is_object()) << Name(h) << " saw across the split";

  const uint64_t minorityHead = Height(3);
  const std::string minorityHash = Hash(3, minorityHead);
  ASSERT_GT(minorityHead, split) << "node3 went on alone";
  EXPECT_EQ(Hash(kFollower, minorityHead), minorityHash) << "the follower follows node3";
  std::map<uint64_t, std::string> majorityBlocks;
  const uint64_t majorityHead = Height(1);
  ASSERT_GT(majorityHead, minorityHead) << "two validators outrun one";
  for (uint64_t i = split + 1; i <= majorityHead; ++i) majorityBlocks[i] = Hash(1, i);
  EXPECT_NE(majorityBlocks[minorityHead], minorityHash) << "the sides made different blocks";

  EXPECT_TRUE(WaitFor([&] { return junkSent.load() == 70; }, kTimeout)) << "node3 took the junk: " << junkSent.load();
  // More than node3 keeps beside its chain: the farthest blocks were turned away.
  EXPECT_TRUE(WaitFor([&] { return nodes_[3]->Stderr().find("no room beside the chain") != std::string::npos; }, 5s))
      << Tail(nodes_[3]->Stderr());
  ASSERT_OK(lab_->Heal());
  const uint64_t head = WaitSameHead(kAll, kHealTime);
  ASSERT_GT(head, 0u) << "the healed network agrees on one head within " << kHealTime.count()
                      << " s";
  ExpectSameChain(kAll, head);
  // The majority's blocks made during the split are in the chain everyone holds; node3's are not.
  for (const auto& [height, hash] : majorityBlocks)
    EXPECT_EQ(Hash(3, height), hash) << "#" << height;
  EXPECT_NE(Hash(kFollower, minorityHead), minorityHash);
  EXPECT_TRUE(nodes_[3]->WaitForStderr(kSwitched, 1s));
  EXPECT_TRUE(nodes_[kFollower]->WaitForStderr(kSwitched, 1s));
  // node3's abandoned block held its transfer, which went back to its pool.
  EXPECT_TRUE(
      std::regex_search(nodes_[3]->Stderr(),
                        std::regex("blocks abandoned, [1-9][0-9]* transactions back to the pool")))
      << Tail(nodes_[3]->Stderr());

  // node3's transfer, abandoned with its branch, runs again on the winning chain; each runs
  // exactly once and every node has its receipt, pointing at a block that holds it.
  for (int h : kAll) {
    EXPECT_TRUE(WaitFor([&] { return Balance(h, y) == "0x8ae"; }, kTimeout))
        << Name(h) << ": " << Balance(h, y);
    EXPECT_EQ(Balance(h, x), "0x457") << Name(h);
  }
  const uint64_t end = WaitSameHead(kAll, kHealTime);
  ASSERT_GT(end, 0u);
  ExpectSameChain(kAll, end);
  for (const auto& [name, tx] :
       {std::pair{"transfer on node1's side", txA}, std::pair{"transfer on node3's side", txB}}) {
    const auto found = BlocksWith(1, tx, end);
    ASSERT_EQ(found.size(), 1u) << name;
    for (int h : kAll) {
      const json r = Receipt(h, tx);
      ASSERT_TRUE(r.is_object()) << Name(h) << " has no receipt of the " << name;
      EXPECT_EQ(r["height"], found[0]) << Name(h) << ": " << name;
      EXPECT_EQ(r["success"], true) << Name(h) << ": " << name;
    }
  }
}

TEST_F(PartitionTest, ANodeKilledWhileSwitchingBranchesStartsAndJoinsTheChain) {
  for (int h : kAll) Start(h);
  ASSERT_TRUE(WaitHeight(kAll, 3));

  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // A node that comes back to a healed network learns of the longer branch in the handshake and
  // fetches and switches to it right after: the kill lands somewhere in that stretch.
  std::uniform_int_distribution<int> killAfterMs(0, 80);

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int victim = round % 2 == 1 ? 3 : kFollower;
    ASSERT_OK(lab_->Split(kMinority));
    const uint64_t split = Height(3);
    // The minority makes a branch of its own while the majority's grows longer.
    ASSERT_TRUE(WaitFor([&] { return Height(3) > split && Height(1) > Height(3) + 2; }, kTimeout));
    const uint64_t branchHead = Height(victim);
    const std::string branchHash = Hash(victim, branchHead);
    ASSERT_NE(Hash(1, branchHead), branchHash) << "the victim holds the minority's branch";
    ASSERT_NO_FATAL_FAILURE(Kill(victim));
    ASSERT_OK(lab_->Heal());

    ASSERT_NO_FATAL_FAILURE(Launch(victim));
    ASSERT_TRUE(nodes_[victim]->WaitForStderr("[P2P] Handshake from", kTimeout))
        << Tail(nodes_[victim]->Stderr());
    const int after = killAfterMs(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    ASSERT_NO_FATAL_FAILURE(Kill(victim));
    const bool switched = nodes_[victim]->Stderr().find(kSwitched) != std::string::npos;
    std::cout << "round " << round << ": " << Name(victim) << " killed " << after
              << " ms after its first handshake, " << (switched ? "after" : "before")
              << " its switch was logged\n";

    // It starts on what it stored, whatever point of the switch the kill hit, and catches up.
    ASSERT_NO_FATAL_FAILURE(Start(victim));
    ASSERT_GT(WaitSameHead(kAll, kTimeout), 0u) << "the network agrees again";
    // It left the minority's branch, in the run that was killed or in the one after.
    EXPECT_NE(Hash(victim, branchHead), branchHash) << Tail(nodes_[victim]->Stderr());
  }
  const uint64_t head = WaitSameHead(kAll, kTimeout);
  ASSERT_GT(head, 0u);
  ExpectSameChain(kAll, head);
}

}  // namespace
}  // namespace orvane
