// Hostile peers against a whole node in one process: its core producing a block every period
// on a thread of its own, its peer-to-peer network and its JSON-RPC server. Each case sends the
// input that once held the node's memory hostage, checks what the node holds and drops, and
// ends by checking that blocks kept their pace and that honest calls are still answered fast.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvane-node/node.hpp"
#include "core/p2p/network.hpp"
#include "core/p2p/payload.hpp"
#include "p2p_harness.hpp"
#include "rpc/api.hpp"
#include "rpc/server.hpp"
#include "testutil/test_node.hpp"
#include "testutil/testutil.hpp"

namespace orvane::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the harness
using Clock = std::chrono::steady_clock;

// ThreadSanitizer stops threads for seconds at a time when others allocate and copy megabytes;
// its runs judge races, and the other builds judge time.
#if defined(__SANITIZE_THREAD__)
constexpr bool kJudgeTime = false;
#else
constexpr bool kJudgeTime = true;
#endif

// The process's peak resident memory in KiB since the last ResetPeakRss; 0 when unknown.
uint64_t PeakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Starts a new peak at the current resident size; false where the system does not allow it.
bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

class LiveNode {
 public:
  static constexpr auto kPeriod = 500ms;

  explicit LiveNode(const Limits& limits) {
    node_ = testutil::NewTestNode(dir_);
    if (!node_) return;
    net_ = std::make_unique<Network>(node_->Importer(), node_->Mempool(), node_->Config().ChainID, "127.0.0.1:0",
                                     limits);
    EXPECT_OK(net_->Start());
    node_->SetBlockAnnouncer([this](const types::Block& block) { net_->BroadcastBlock(block); });
    api_ = std::make_unique<rpc::API>(node_->Chain(), node_->State(), node_->Mempool(), nullptr, node_->Engine(),
                                      &*node_->Keys().faucet);
    rpc_ = std::make_unique<rpc::Server>("127.0.0.1:0");
    api_->RegisterAll(rpc_->Methods());
    EXPECT_OK(rpc_->Start());
    producer_ = std::thread([this] { produce(); });
  }
  ~LiveNode() {
    stop_ = true;
    if (producer_.joinable()) producer_.join();
    if (rpc_) rpc_->Stop();
    if (net_) net_->Stop();
  }
  LiveNode(const LiveNode&) = delete;
  LiveNode& operator=(const LiveNode&) = delete;

  bool ok() const { return net_ != nullptr; }
  uint64_t height() { return node_->Chain().Height(); }
  Network& net() { return *net_; }
  std::string addr() const { return net_->Addr(); }

  // From now on blocks keep their period: the next four come each no more than half a period
  // after the one before (a tick missed during the attack may make the first one early).
  void ExpectBlocksOnTime() {
    const size_t start = blockCount();
    EXPECT_TRUE(Eventually([&] { return blockCount() >= start + 4; }, 10 * kPeriod));
    if (!kJudgeTime) return;
    std::lock_guard lock(mu_);
    for (size_t i = start + 1; i < made_.size(); ++i) {
      EXPECT_LE(made_[i] - made_[i - 1], kPeriod * 3 / 2) << "block " << i;
    }
  }

  // An honest JSON-RPC call and an honest peer's Ping are each answered within 50 ms. The best
  // of three attempts counts, so that a moment of a busy machine is not taken for the node's.
  void ExpectHonestCallsAnswered() {
    auto best = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      auto reply = testutil::HttpPost(rpc_->Port(), R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})");
      const auto took = Clock::now() - t0;
      ASSERT_OK(reply);
      EXPECT_NE(reply->find("\"result\":\"0x"), std::string::npos) << *reply;
      best = std::min(best, took);
    }
    if (kJudgeTime) {
      EXPECT_LE(best, 50ms) << "JSON-RPC";
    }

    RawPeer honest(addr());
    for (auto msg = honest.Read(); msg && msg->Type != MessageType::Handshake; msg = honest.Read()) {
    }
    honest.Send({MessageType::Handshake, EncodeHandshake({node_->Config().ChainID, "0.1.0", 0})});
    best = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      honest.Send({MessageType::Ping, {}});
      auto msg = honest.Read();
      while (msg && msg->Type != MessageType::Pong) msg = honest.Read();  // announcements may come first
      ASSERT_OK(msg);
      best = std::min(best, Clock::now() - t0);
    }
    if (kJudgeTime) {
      EXPECT_LE(best, 50ms) << "P2P";
    }
  }

 private:
  size_t blockCount() {
    std::lock_guard lock(mu_);
    return made_.size();
  }

  // As the node's ticker does: a block every period, a late one made at once.
  void produce() {
    auto next = Clock::now();
    while (!stop_) {
      next += kPeriod;
      std::this_thread::sleep_until(next);
      node_->Tick();
      std::lock_guard lock(mu_);
      made_.push_back(Clock::now());
    }
  }

  testutil::TempDir dir_;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<Network> net_;
  std::unique_ptr<rpc::API> api_;
  std::unique_ptr<rpc::Server> rpc_;
  std::atomic<bool> stop_{false};
  std::thread producer_;
  std::mutex mu_;
  std::vector<Clock::time_point> made_;  // guarded by mu_
};

TEST(HostilePeerTest, HundredConnectionsAnnouncingTenMiBHoldNothingAndAreDropped) {
  Limits limits;
  limits.HandshakeTimeout = 1s;
  limits.PeerAllowance = 0;  // every byte held shows in the budget
  LogCapture log;
  LiveNode node(limits);
  ASSERT_TRUE(node.ok());
  const bool measured = ResetPeakRss();
  const uint64_t before = PeakRssKb();

  // Five bytes each, announcing the largest payload there is, and then nothing.
  std::vector<std::unique_ptr<RawPeer>> attackers;
  for (int i = 0; i < 100; ++i) {
    attackers.push_back(std::make_unique<RawPeer>(node.addr()));
    attackers.back()->SendBytes(Header(MessageType::NewBlock, kMaxPayloadSize));
  }
  // 32 places, and 8 for newcomers that would evict one once their handshake is in.
  const size_t taken = limits.MaxInbound + limits.MaxNewcomers;
  ASSERT_TRUE(Eventually([&] {
    return node.net().Server().BufferBudgetUsed() == taken * PayloadBuffer::kFirstChunk;
  })) << node.net().Server().BufferBudgetUsed();
  EXPECT_EQ(node.net().PeerCount(), taken);
  // None of them ever greets: the handshake deadline ends them all.
  ASSERT_TRUE(Eventually([&] { return node.net().PeerCount() == 0; }, 5s));
  EXPECT_EQ(node.net().Server().BufferBudgetUsed(), 0u);
  if (measured) {
    EXPECT_LT(PeakRssKb() - before, 64u * 1024) << "KiB";
  }

  node.ExpectBlocksOnTime();
  node.ExpectHonestCallsAnswered();
  attackers.clear();
  const std::string out = log.Stop();
  // The other 60 are refused; a crowd is logged once a second, not once a peer.
  const size_t refusals = Count(out, ": too many inbound peers (32)\n");
  EXPECT_GE(refusals, 1u) << out;
  EXPECT_LE(refusals, 5u) << out;
  EXPECT_EQ(Count(out, "[P2P] Refused peer 127.0.0.1:"), refusals);
}

TEST(HostilePeerTest, PeersThatNeverReadTheirBlocksAnswersAreDroppedWithinTheBudget) {
  // Six peers and a small budget here do what 25 peers did with 516 MiB against a budgetless
  // node.
  Limits limits;
  limits.FrameTimeout = 1s;
  limits.BufferBudget = 2 << 20;
  limits.PeerAllowance = 256 << 10;
  LiveNode node(limits);
  ASSERT_TRUE(node.ok());
  ASSERT_TRUE(Eventually([&] { return node.height() >= 4; }));

  // Each asks for the whole chain thousands of times, keeps almost nothing of the answers in
  // its kernel and reads nothing. Without a node-wide budget and a write deadline the answers
  // stayed in the node's memory for as long as their peers stayed connected.
  const Message ask{MessageType::GetBlocks, EncodeBlockRange({0, UINT64_MAX})};
  Bytes burst = Message{MessageType::Handshake, EncodeHandshake({1, "0.1.0", 0})}.Encode();
  for (int j = 0; j < 2000; ++j) {
    const Bytes frame = ask.Encode();
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  std::vector<std::unique_ptr<RawPeer>> attackers;
  for (int i = 0; i < 6; ++i) {
    attackers.push_back(std::make_unique<RawPeer>(node.addr()));
    attackers.back()->ShrinkReceiveBuffer(4096);
    attackers.back()->SendBytes(burst);
  }
  size_t most = 0;
  const bool dropped = Eventually([&] {
    most = std::max(most, node.net().Server().BufferBudgetUsed());
    return node.net().PeerCount() == 0;
  }, 20s);
  EXPECT_TRUE(dropped) << node.net().PeerCount() << " still connected";
  EXPECT_LE(most, limits.BufferBudget);
  EXPECT_TRUE(Eventually([&] { return node.net().Server().BufferBudgetUsed() == 0; }));

  node.ExpectBlocksOnTime();
  node.ExpectHonestCallsAnswered();
  // A peer that reads gets the whole chain.
  RawPeer reader(node.addr());
  reader.Send({MessageType::Handshake, EncodeHandshake({1, "0.1.0", 0})});
  reader.Send(ask);
  for (auto msg = reader.Read(); msg; msg = reader.Read()) {
    if (msg->Type != MessageType::Blocks) continue;
    auto list = DecodeBlockList(msg->Payload);
    ASSERT_OK(list);
    EXPECT_GE(list->size(), 4u);  // the genesis and the blocks made since
    break;
  }
}

TEST(HostilePeerTest, PayloadsNestedFiveMillionDeepAreRefusedUnparsed) {
  LogCapture log;
  LiveNode node(Limits{});
  ASSERT_TRUE(node.ok());
  const Bytes nested = [] {
    Bytes b(5'000'000, '[');
    b.resize(10'000'000, ']');
    return b;
  }();
  const bool measured = ResetPeakRss();
  const uint64_t before = PeakRssKb();

  // Four frames at once, as a handshake, a range request and a block list.
  RawPeer greeter(node.addr()), asker(node.addr()), lister(node.addr()), again(node.addr());
  for (RawPeer* p : {&asker, &lister, &again}) p->Send({MessageType::Handshake, EncodeHandshake({1, "0.1.0", 0})});
  greeter.Send({MessageType::Handshake, nested});
  asker.Send({MessageType::GetBlocks, nested});
  lister.Send({MessageType::Blocks, nested});
  again.Send({MessageType::Handshake, nested});
  // The unreadable handshakes close their connections; the other two stay.
  ASSERT_TRUE(Eventually([&] { return node.net().PeerCount() == 2; }, 10s));
  for (RawPeer* p : {&asker, &lister}) p->Sync();
  if (measured) {
    EXPECT_LT(PeakRssKb() - before, 256u * 1024) << "KiB";
  }

  node.ExpectBlocksOnTime();
  node.ExpectHonestCallsAnswered();
  const std::string out = log.Stop();
  const std::string deep = "JSON nested deeper than 1000 levels\n";
  EXPECT_EQ(Count(out, "[P2P] Bad handshake from " + greeter.LocalAddr() + ": " + deep), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Bad handshake from " + again.LocalAddr() + ": " + deep), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Bad GetBlocks from " + asker.LocalAddr() + ": " + deep), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Failed to decode Blocks payload: " + deep), 1u) << out;
}

}  // namespace
}  // namespace orvane::p2p
