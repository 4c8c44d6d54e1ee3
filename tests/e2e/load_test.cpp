// The load driver: its verdicts on recorded runs, and a short run of orvane-load against the
// orvane-node of this build.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "load/checks.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane::load {
namespace {

using namespace std::chrono_literals;

TEST(LoadChecksTest, InclusionCountsLateAndMissingTransactions) {
  const std::vector<AcceptedTx> txs = {
      {"0xa", 3, 10.0},  // in the next block
      {"0xb", 3, 11.0},  // missed the block being made, in the one after
      {"0xc", 4, 20.0},  // three blocks on: late
      {"0xd", 7, 30.0},  // never seen
  };
  const std::unordered_map<std::string, uint64_t> included = {{"0xa", 4}, {"0xb", 5}, {"0xc", 7}};
  const std::map<uint64_t, double> arrivals = {{4, 12.0}, {5, 17.0}, {6, 22.0}, {7, 27.5}};
  InclusionCheck c = CheckInclusion(txs, included, arrivals, 2);
  EXPECT_EQ(c.accepted, 4u);
  EXPECT_EQ(c.included, 2u);
  EXPECT_EQ(c.late, 1u);
  EXPECT_EQ(c.missing, 1u);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.maxBlocks, 3u);
  EXPECT_DOUBLE_EQ(c.maxSeconds, 7.5);
  ASSERT_EQ(c.examples.size(), 2u);
  EXPECT_NE(c.examples[0].find("0xc"), std::string::npos);
  EXPECT_NE(c.examples[1].find("0xd"), std::string::npos);

  EXPECT_TRUE(CheckInclusion({txs[0], txs[1]}, included, arrivals, 2).ok());
}

TEST(LoadChecksTest, BlockTimingFindsTheLongestWait) {
  // Heights 3 and 4 were first seen by one poll: the wait before 3 is the late tick.
  const std::map<uint64_t, double> arrivals = {
      {1, 5.0}, {2, 10.0}, {3, 17.6}, {4, 17.6}, {5, 22.6}};
  BlockTiming t = MeasureBlocks(arrivals);
  EXPECT_EQ(t.intervals, 4u);
  EXPECT_NEAR(t.maxGap, 7.6, 1e-9);
  EXPECT_EQ(t.maxGapHeight, 3u);
  EXPECT_NEAR(t.meanInterval, 4.4, 1e-9);

  EXPECT_EQ(MeasureBlocks({{9, 1.0}}).intervals, 0u);
}

TEST(LoadChecksTest, MemoryIsJudgedAfterTheWarmUp) {
  struct Case {
    std::vector<RssSample> samples;
    bool sampled;
    bool flat;
    uint64_t first, last, max;
  } cases[] = {
      // The start-up peak before the warm-up does not count.
      {{{1, 900}, {10, 100}, {11, 150}, {12, 110}}, true, true, 100, 110, 150},
      {{{10, 100}, {11, 121}}, true, false, 100, 121, 121},
      {{{10, 100}, {11, 120}}, true, true, 100, 120, 120},
      {{{5, 100}, {10, 100}}, false, false, 100, 100, 100},
      {{}, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    MemoryCheck m = CheckMemory(c.samples, 10, 0.20);
    EXPECT_EQ(m.sampled, c.sampled) << c.samples.size();
    EXPECT_EQ(m.flat, c.flat) << c.samples.size() << " samples, last " << c.last;
    EXPECT_EQ(m.firstKb, c.first);
    EXPECT_EQ(m.lastKb, c.last);
    EXPECT_EQ(m.maxKb, c.max);
  }
}

TEST(LoadChecksTest, PercentilesByNearestRank) {
  std::vector<uint32_t> v;
  for (uint32_t i = 100; i >= 1; --i) v.push_back(i);
  EXPECT_EQ(Percentile(v, 0.50), 50u);
  EXPECT_EQ(Percentile(v, 0.99), 99u);
  EXPECT_EQ(Percentile(v, 1.0), 100u);
  std::vector<uint32_t> none;
  EXPECT_EQ(Percentile(none, 0.5), 0u);
}

// A short run under this build's sanitizers: the same checks as `make load`, with a shorter
// warm-up. The address sanitizer's quarantine of freed memory would grow the node's resident
// set by design, so it is off here and the memory verdict stays meaningful. The driver stops
// its node on every path.
TEST(LoadDriverTest, ShortRunLosesNothing) {
  std::string asan = "ASAN_OPTIONS=";
  if (const char* prior = std::getenv("ASAN_OPTIONS")) asan += std::string(prior) + ":";
  asan += "quarantine_size_mb=0";
  auto p = testutil::Process::Start(
      ORVANE_LOAD_BIN, {"--node", ORVANE_NODE_BIN, "--seconds", "15", "--warmup", "5"}, {asan});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto status = (*p)->Wait(180s);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  std::printf("%s", (*p)->Stdout().c_str());
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << (*p)->Stdout() << (*p)->Stderr();
  EXPECT_NE((*p)->Stdout().find("result: PASS"), std::string::npos);
}

}  // namespace
}  // namespace orvane::load
