#include "core/common/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvane {
namespace {

TEST(ByteBudgetTest, TakesUpToTheLimitAndRefusesWhatDoesNotFitWhole) {
  ByteBudget b(100);
  EXPECT_TRUE(b.TryTake(60));
  EXPECT_FALSE(b.TryTake(41));  // refused whole: nothing is taken
  EXPECT_EQ(b.Used(), 60u);
  EXPECT_TRUE(b.TryTake(40));
  EXPECT_FALSE(b.TryTake(1));
  EXPECT_FALSE(b.TryTake(SIZE_MAX));  // no wrap-around past the limit
  b.Release(100);
  EXPECT_EQ(b.Used(), 0u);
  EXPECT_TRUE(b.TryTake(100));
  EXPECT_TRUE(b.TryTake(0));
}

// A taker that must leave part of the budget free gets only what lies beyond it.
TEST(ByteBudgetTest, TakersCanBeMadeToLeaveSomeFree) {
  ByteBudget b(100);
  EXPECT_TRUE(b.TryTake(80, 20));
  EXPECT_FALSE(b.TryTake(1, 20));
  EXPECT_TRUE(b.TryTake(20));  // one without that rule may take the rest
  EXPECT_FALSE(b.TryTake(0, 101));
  EXPECT_EQ(b.Used(), 100u);
}

TEST(ByteBudgetTest, ConcurrentHoldersNeverPassTheLimit) {
  ByteBudget b(1000);
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const size_t n = 1 + static_cast<size_t>((i * 7 + t * 13) % 300);
        if (!b.TryTake(n)) continue;
        if (b.Used() > b.Limit()) passed = true;
        b.Release(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(b.Used(), 0u);
}

}  // namespace
}  // namespace orvane
