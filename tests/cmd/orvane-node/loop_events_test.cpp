#include "cmd/orvane-node/loop_events.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "testutil/testutil.hpp"

namespace orvane::node {
namespace {

using namespace std::chrono_literals;

TEST(LoopEventsTest, SignalEndsWaitAndMissedTicksCollapse) {
  auto quit = SignalQueue::Register({SIGUSR1, SIGUSR2});
  ASSERT_OK(quit);
  auto ticker = Ticker::Start(20ms);
  ASSERT_OK(ticker);

  // A long tick: several periods pass, yet only one tick is delivered for them.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(WaitLoopEvent(*ticker, *quit), LoopEvent::kTick);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitLoopEvent(*ticker, *quit), LoopEvent::kTick);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms) << "missed ticks were delivered in a burst";

  // Two signals queue as one entry.
  std::raise(SIGUSR1);
  std::raise(SIGUSR2);
  ticker->Stop();
  auto slow = Ticker::Start(10s);
  ASSERT_OK(slow);
  EXPECT_EQ(WaitLoopEvent(*slow, *quit), LoopEvent::kSignal);
}

}  // namespace
}  // namespace orvane::node
