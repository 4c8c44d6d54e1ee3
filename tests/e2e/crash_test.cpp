// Kills a real orvane-node with SIGKILL at random moments, fifty times in a row on one data
// folder. Each run resumes the chain: every block and every balance a run served over JSON-RPC
// must be served again, the same, by every later run, and the chain goes on from there.
// The random moments come from a seeded generator: the seed is printed, and
// ORVANE_CRASH_SEED=<seed> repeats a run's schedule.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load/rpc_conn.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testutil::Process;

constexpr int kRuns = 50;
constexpr auto kTimeout = 60s;  // the sanitizer build starts slowly on a busy machine
constexpr auto kRpcTimeout = 10s;
constexpr auto kPollInterval = 50ms;
constexpr auto kFaucetInterval = 1500ms;
// Half of the kills land in a window around the first block (made about 5 s after the node
// answers), most of them after it; the rest anywhere in the first 11 s after the start.
constexpr double kTickWindowFrom = 4.5, kTickWindowTo = 7.0;
constexpr double kAnywhereTo = 11.0;

struct ServedBlock {
  int run;
  uint64_t height;
  std::string hash;
  std::string view;  // the whole block view, as JSON text
  size_t txs;
};

// What the runs served: blocks by height, and balances of the faucet's payees once paid.
struct Served {
  std::map<uint64_t, ServedBlock> blocks;
  std::map<std::string, std::string> balances;
  std::vector<std::string> unpaid;  // payees whose payment no block has carried yet
};

struct Totals {
  int killedBeforeAnswer = 0;  // the node had not answered JSON-RPC yet
  int killedAfterBlock = 0;    // the run had served at least one block past genesis
  size_t verified = 0;         // lookups of earlier blocks and balances
};

uint64_t Seed() {
  if (const char* s = std::getenv("ORVANE_CRASH_SEED")) return std::strtoull(s, nullptr, 10);
  return (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
}

std::vector<std::string> NodeArgs(const std::string& dir, uint16_t rpcPort) {
  uint16_t p2p = testutil::FreeLoopbackPort();
  while (p2p == rpcPort) p2p = testutil::FreeLoopbackPort();
  return {"-datadir", dir,
          "-listen",  fmt::format("127.0.0.1:{}", p2p),
          "-rpc",     fmt::format("127.0.0.1:{}", rpcPort)};
}

// Waits until the node answers "orvane_blockNumber" and returns the answer, or nullopt when
// the deadline comes first. An error when the node ends by itself or never answers.
Result<std::optional<json>> WaitForAnswer(Process& p, load::RpcConn& rpc,
                                          Clock::time_point deadline) {
  const auto giveUp = Clock::now() + kTimeout;
  while (Clock::now() < deadline) {
    if (auto r = rpc.CallResult("orvane_blockNumber", json::array())) return *r;
    if (auto ended = p.Wait(0ms)) {
      return Fail(Errorf("node ended by itself: {}\n{}", ended->String(), p.Stderr()));
    }
    if (Clock::now() > giveUp) return Fail(Errorf("node does not answer JSON-RPC\n{}", p.Stderr()));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Looks up what earlier runs served until the deadline: each block by height and by hash,
// each balance; returns how many it checked.
size_t VerifyEarlier(load::RpcConn& rpc, const Served& served, int run, Clock::time_point deadline) {
  size_t n = 0;
  for (const auto& [height, b] : served.blocks) {
    if (b.run == run || Clock::now() >= deadline) break;
    for (const char* method : {"orvane_getBlockByNumber", "orvane_getBlockByHash"}) {
      json arg = std::string(method) == "orvane_getBlockByHash" ? json(b.hash) : json(height);
      auto r = rpc.CallResult(method, json::array({arg}));
      if (!r) {
        ADD_FAILURE() << "run " << run << ": block #" << height << " " << b.hash << " of run "
                      << b.run << " is gone: " << r.error().message();
        continue;
      }
      EXPECT_EQ(r->dump(), b.view) << "run " << run << ": " << method << " #" << height;
      ++n;
    }
  }
  for (const auto& [address, balance] : served.balances) {
    if (Clock::now() >= deadline) break;
    auto r = rpc.CallResult("orvane_getBalance", json::array({address}));
    EXPECT_EQ(r ? r->get<std::string>() : r.error().message(), balance)
        << "run " << run << ": the balance of " << address;
    ++n;
  }
  return n;
}

// Reads the blocks above the highest one recorded up to the current height, then the balances
// of payees not yet seen paid.
void RecordNewBlocks(load::RpcConn& rpc, int run, Served& served, Clock::time_point deadline) {
  auto head = rpc.CallResult("orvane_blockNumber", json::array());
  ASSERT_TRUE(head.has_value()) << head.error().message();
  auto height = load::ParseQuantity(*head);
  ASSERT_TRUE(height.has_value()) << head->dump();
  uint64_t next = served.blocks.empty() ? 0 : served.blocks.rbegin()->first + 1;
  for (; next <= *height && Clock::now() < deadline; ++next) {
    auto v = rpc.CallResult("orvane_getBlockByNumber", json::array({next}));
    ASSERT_TRUE(v.has_value()) << "height " << next << ": " << v.error().message();
    ASSERT_TRUE(v->is_object() && (*v)["hash"].is_string()) << v->dump();
    EXPECT_EQ((*v)["height"], next);
    if (next > 0) {
      ASSERT_FALSE(served.blocks.empty());
      EXPECT_EQ((*v)["prevBlockHash"], served.blocks.rbegin()->second.hash) << "height " << next;
    }
    served.blocks[next] = {run, next, (*v)["hash"].get<std::string>(), v->dump(),
                           (*v)["transactions"].size()};
  }
  for (auto it = served.unpaid.begin(); it != served.unpaid.end() && Clock::now() < deadline;) {
    auto r = rpc.CallResult("orvane_getBalance", json::array({*it}));
    ASSERT_TRUE(r.has_value()) << *it << ": " << r.error().message();
    if (*r == "0x0") {
      ++it;
      continue;
    }
    served.balances[*it] = r->get<std::string>();
    it = served.unpaid.erase(it);
  }
}

// One run: start, check that everything earlier runs served is served again, produce blocks
// with faucet payments in them, and SIGKILL the node at the chosen moment.
void KillRun(const std::string& dir, int run, bool nearTick, double offset, Served& served,
             std::mt19937_64& rng, Totals& totals) {
  const uint16_t rpcPort = testutil::FreeLoopbackPort();
  const auto start = Clock::now();
  auto started = Process::Start(ORVANE_NODE_BIN, NodeArgs(dir, rpcPort));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Process& p = **started;
  const auto seconds =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
  auto killAt = nearTick ? Clock::time_point::max() : start + seconds;

  load::RpcConn rpc(rpcPort, kRpcTimeout);
  auto answer = WaitForAnswer(p, rpc, killAt);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  const std::optional<json>& height = *answer;
  if (!height) {
    ++totals.killedBeforeAnswer;
  } else {
    auto resumed = load::ParseQuantity(*height);
    ASSERT_TRUE(resumed.has_value()) << height->dump();
    if (!served.blocks.empty()) {
      EXPECT_GE(*resumed, served.blocks.rbegin()->first) << "run " << run << " lost served blocks";
    }
    if (nearTick) killAt = Clock::now() + seconds;

    const size_t before = served.blocks.size();
    totals.verified += VerifyEarlier(rpc, served, run, killAt);
    ASSERT_NO_FATAL_FAILURE(RecordNewBlocks(rpc, run, served, killAt));

    auto nextFaucet = Clock::now();
    while (Clock::now() < killAt) {
      if (Clock::now() >= nextFaucet) {
        const std::string to =
            fmt::format("0x{:016x}{:016x}{:08x}", rng(), rng(), static_cast<uint32_t>(rng()));
        auto paid = rpc.CallResult("orvane_faucet", json::array({to}));
        EXPECT_TRUE(paid.has_value() && paid->contains("txHash"))
            << (paid ? paid->dump() : paid.error().message());
        served.unpaid.push_back(to);
        nextFaucet += kFaucetInterval;
      }
      ASSERT_NO_FATAL_FAILURE(RecordNewBlocks(rpc, run, served, killAt));
      std::this_thread::sleep_until(std::min(killAt, Clock::now() + kPollInterval));
    }
    if (served.blocks.size() - before > 0) ++totals.killedAfterBlock;
  }

  if (auto err = p.Signal(SIGKILL)) {
    auto ended = p.Wait(0ms);
    FAIL() << "node ended before the kill: " << (ended ? ended->String() : err.message()) << "\n"
           << p.Stderr();
  }
  auto status = p.Wait(kTimeout);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->signal, SIGKILL) << status->String() << "\n" << p.Stderr();
}

TEST(NodeCrashTest, FiftyKillsLoseNoServedBlock) {
  const uint64_t seed = Seed();
  std::printf("crash schedule seed %llu (ORVANE_CRASH_SEED=%llu repeats it)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> tickWindow(kTickWindowFrom, kTickWindowTo);
  std::uniform_real_distribution<double> anywhere(0.0, kAnywhereTo);

  const auto began = Clock::now();
  testutil::TempDir dir;
  Served served;
  Totals totals;
  // Exactly half of the runs are killed near the tick, in an order of the seed's choosing.
  std::vector<bool> nearTicks(kRuns, false);
  std::fill(nearTicks.begin(), nearTicks.begin() + kRuns / 2, true);
  std::shuffle(nearTicks.begin(), nearTicks.end(), rng);
  for (int run = 0; run < kRuns; ++run) {
    const bool nearTick = nearTicks[run];
    const double offset = nearTick ? tickWindow(rng) : anywhere(rng);
    ASSERT_NO_FATAL_FAILURE(KillRun(dir.str(), run, nearTick, offset, served, rng, totals))
        << "run " << run << (nearTick ? ", killed " : ", killed at ") << offset
        << (nearTick ? " s after the first answer" : " s after start");
  }

  // A last start checks every block of every run, then stops in order.
  const uint16_t rpcPort = testutil::FreeLoopbackPort();
  auto last = Process::Start(ORVANE_NODE_BIN, NodeArgs(dir.str(), rpcPort));
  ASSERT_TRUE(last.has_value()) << last.error().message();
  load::RpcConn rpc(rpcPort, kRpcTimeout);
  auto height = WaitForAnswer(**last, rpc, Clock::time_point::max());
  ASSERT_TRUE(height.has_value() && height->has_value())
      << (height ? "no answer" : height.error().message());
  EXPECT_EQ(load::ParseQuantity(**height), served.blocks.rbegin()->first);
  const size_t lastVerified = VerifyEarlier(rpc, served, kRuns, Clock::time_point::max());
  EXPECT_EQ(lastVerified, 2 * served.blocks.size() + served.balances.size());
  ASSERT_OK((*last)->Signal(SIGTERM));
  auto status = (*last)->Wait(kTimeout);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << (*last)->Stderr();

  size_t produced = 0, withTxs = 0;
  for (const auto& [height, b] : served.blocks) {
    if (height > 0) ++produced;
    if (b.txs > 0) ++withTxs;
  }
  std::printf(
      "%d kills: %d before the first answer, %d after a block; %zu blocks served (%zu past "
      "genesis, %zu with transactions), %zu balances; %zu lookups; %.0f s\n",
      kRuns, totals.killedBeforeAnswer, totals.killedAfterBlock, served.blocks.size(), produced,
      withTxs, served.balances.size(), totals.verified + lastVerified,
      std::chrono::duration<double>(Clock::now() - began).count());
  EXPECT_GE(produced, static_cast<size_t>(kRuns / 4)) << "too few kills came after a block";
  EXPECT_GT(withTxs, 0u);
}

}  // namespace
}  // namespace orvane
