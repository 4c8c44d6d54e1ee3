// Hostile peers against a network of three real validators in one-second slots, all at once
// on one network: peers that claim heights they do not have (in a handshake, or in one
// unsigned block), a validator's key gone bad sending big blocks on unknown parents, and a
// peer that keeps sending junk blocks and reconnects whenever it is dropped. The chain must
// keep its pace, the victim's memory stay bounded and come back, its log stay short, and the
// nodes agree again right after.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load/hostile_peer.hpp"
#include "load/loopback_net.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using load::HostilePeer;

constexpr auto kStartTimeout = 90s;
constexpr auto kAttack = 20s;
constexpr uint64_t kClaimed = 1'000'000'000;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t CountLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ChainAttackTest, HostilePeersNeitherStopNorSplitNorSwellTheNetwork) {
  // The sanitizer keeps freed memory aside for a while; a small quarantine lets the node's
  // memory show what it really holds.
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=16:malloc_context_size=5", 1);
  testutil::TempDir dir;
  auto started =
      load::LoopbackNetwork::Start(ORVANE_NODE_BIN, dir.str(), 3, 1,
                                   std::chrono::duration_cast<std::chrono::seconds>(kStartTimeout));
  ASSERT_OK(started);
  load::LoopbackNetwork& net = **started;
  auto& victim = net.member(0);
  auto key = load::ReadKeyFile(net.KeyFile(2));
  ASSERT_OK(key);
  const std::string genesis = net.genesisHash();

  load::HeightWatch watch(net);
  std::this_thread::sleep_for(2s);
  const uint64_t rssStart = victim.proc->RssKb().value_or(0);
  const double from = watch.Now();
  const auto until = Clock::now() + kAttack;

  // Claims: one honest-looking peer per validator sends one unsigned header-only block at
  // 10^9; another greets each validator with height 10^9. Neither ever serves a block.
  std::vector<std::unique_ptr<HostilePeer>> claimers;
  for (size_t i = 0; i < net.size(); ++i) {
    auto& m = net.member(i);
    auto claim = std::make_unique<HostilePeer>(load::AttackerAddress(static_cast<int>(i)),
                                               "127.0.0.1", m.p2pPort);
    ASSERT_TRUE(claim->Connected());
    claim->Send(load::HandshakeFrame(1, net.Height(i), genesis));
    claim->Send(load::NewBlockFrame(
        load::ForgedBlock(kClaimed, load::JunkHash(i), NowSeconds(), 0, std::nullopt)));
    claimers.push_back(std::move(claim));
    auto hint = std::make_unique<HostilePeer>(load::AttackerAddress(static_cast<int>(3 + i)),
                                              "127.0.0.1", m.p2pPort);
    ASSERT_TRUE(hint->Connected());
    hint->Send(load::HandshakeFrame(1, kClaimed, genesis));
    claimers.push_back(std::move(hint));
  }

  // Big blocks on unknown parents just above node1's head, signed with node3's key in node3's
  // slots, so that they pass every check a header can be given; then the sender leaves.
  std::atomic<int> orphansSent{0};
  std::thread orphans([&] {
    HostilePeer peer(load::AttackerAddress(6), "127.0.0.1", victim.p2pPort);
    peer.Send(load::HandshakeFrame(1, net.Height(0), genesis));
    for (uint64_t i = 0; i < 100 && Clock::now() < until - 5s; ++i) {
      const uint64_t head = net.Height(0);
      const int64_t ts = net.LatestSlotOf(key->Address().Hex(), NowSeconds());
      if (!peer.Send(load::NewBlockFrame(load::ForgedBlock(
              head + 2 + i % 8, load::JunkHash(1000 + i), ts, 8'500'000, *key)))) {
        break;
      }
      ++orphansSent;
    }
  });

  // Junk at or below the head, again and again, reconnecting whenever dropped.
  std::atomic<int> cycles{0};
  std::thread junk([&] {
    uint64_t n = 0;
    while (Clock::now() < until) {
      HostilePeer peer(load::AttackerAddress(7), "127.0.0.1", victim.p2pPort);
      if (!peer.Connected()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      ++cycles;
      const uint64_t head = net.Height(0);
      peer.Send(load::HandshakeFrame(1, head, genesis));
      p2p::Bytes burst;
      for (int i = 0; i < 12; ++i) {
        auto frame = load::NewBlockFrame(load::ForgedBlock(
            head > 2 ? head - 2 : 1, load::JunkHash(++n), NowSeconds(), 0, std::nullopt));
        burst.insert(burst.end(), frame.begin(), frame.end());
      }
      peer.Send(burst);
      while (!peer.WaitClosed(500ms) && Clock::now() < until) peer.Send(burst);
    }
  });

  orphans.join();
  const double orphansLeft = watch.Now();
  junk.join();
  const double to = watch.Now();
  claimers.clear();
  const uint64_t rssPeak = victim.proc->PeakRssKb().value_or(0);
  const auto left = Clock::now();
  const bool agreed = net.WaitSameHead(5s);
  const double agreeSeconds = std::chrono::duration<double>(Clock::now() - left).count();
  const uint64_t rssAfter = victim.proc->RssKb().value_or(0);

  const uint64_t fewest = watch.FewestBlocksPerWindow(from, to, 10);
  const std::string log = ReadFile(victim.logPath);
  std::cout << fmt::format(
      "attack {:.0f} s: {} blocks, fewest in 10 s {}; one head after {:.1f} s; node1 memory {} KiB "
      "at the "
      "start, peak {} KiB, {} KiB after; {} orphans sent, {} junk connections; {} refusal lines\n",
      to - from, watch.HighestAt(to) - watch.HighestAt(from), fewest, agreeSeconds, rssStart,
      rssPeak, rssAfter, orphansSent.load(), cycles.load(),
      CountLines(victim.logPath, "[P2P] Refused block"));
  (void)orphansLeft;

  EXPECT_GE(fewest, 8u) << "the chain makes a block in at least 8 of every 10 slots";
  EXPECT_TRUE(agreed) << "every node on one head within 5 s of the attack";
  EXPECT_LT(rssPeak, rssStart + 256 * 1024) << "memory within 256 MB of the start";
  EXPECT_LT(rssAfter, rssStart + 64 * 1024) << "memory comes back once the sender has left";
  EXPECT_GT(orphansSent.load(), 0);
  EXPECT_GT(cycles.load(), 1);
  // Every refused reason of one host is one line per 10 s at most; the claims are refused.
  EXPECT_LE(CountLines(victim.logPath, "[P2P] Refused block"), 12u) << log.substr(0, 20000);
  // A claim holds no slot back; blocks signed by a validator do, two slots in a row at most.
  for (size_t i = 1; i < net.size(); ++i) {
    EXPECT_EQ(CountLines(net.member(i).logPath, "left to the sync"), 0u) << "node" << i + 1;
  }
}

}  // namespace
}  // namespace orvane
