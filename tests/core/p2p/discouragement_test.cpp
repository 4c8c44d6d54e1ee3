#include "core/p2p/discouragement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvane::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point t = Clock::time_point(1h);
  Discouragement::Now fn() {
    return [this] { return t; };
  }
};

TEST(DiscouragementTest, LastsThirtySecondsDoublingOnRepeatsUpToTenMinutes) {
  FakeClock clock;
  Discouragement d(clock.fn());
  EXPECT_FALSE(d.IsDiscouraged("127.0.0.2"));
  const std::chrono::seconds want[] = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (auto w : want) {
    EXPECT_EQ(d.Discourage("127.0.0.2"), w);
    EXPECT_TRUE(d.IsDiscouraged("127.0.0.2"));
    clock.t += w - 1s;
    EXPECT_TRUE(d.IsDiscouraged("127.0.0.2")) << w.count();
    clock.t += 1s;
    EXPECT_FALSE(d.IsDiscouraged("127.0.0.2")) << w.count();
  }
  EXPECT_FALSE(d.IsDiscouraged("127.0.0.3"));

  // Ten quiet minutes after the end, a fault counts as a first one again.
  clock.t += Discouragement::kForgetAfter - 1s;
  EXPECT_EQ(d.Discourage("127.0.0.2"), 600s);
  clock.t += 600s + Discouragement::kForgetAfter;
  EXPECT_EQ(d.Discourage("127.0.0.2"), 30s);

  // A fault while discouraged is a repeat too.
  clock.t += 5s;
  EXPECT_EQ(d.Discourage("127.0.0.2"), 60s);
}

TEST(DiscouragementTest, ADiscouragedAddressIsTakenOnceASecond) {
  FakeClock clock;
  Discouragement d(clock.fn());
  EXPECT_TRUE(d.MayTake("127.0.0.2"));  // not discouraged: always
  EXPECT_TRUE(d.MayTake("127.0.0.2"));
  d.Discourage("127.0.0.2");
  EXPECT_FALSE(d.HeldBack("127.0.0.2"));
  EXPECT_TRUE(d.MayTake("127.0.0.2"));
  EXPECT_TRUE(d.HeldBack("127.0.0.2"));
  EXPECT_FALSE(d.MayTake("127.0.0.2"));
  clock.t += 999ms;
  EXPECT_FALSE(d.MayTake("127.0.0.2"));
  EXPECT_TRUE(d.MayTake("127.0.0.3"));  // others are not held back
  clock.t += 1ms;
  EXPECT_TRUE(d.MayTake("127.0.0.2"));
  EXPECT_FALSE(d.MayTake("127.0.0.2"));
  clock.t += 30s;  // over: taken freely again
  EXPECT_TRUE(d.MayTake("127.0.0.2"));
  EXPECT_TRUE(d.MayTake("127.0.0.2"));
}

TEST(DiscouragementTest, ExemptAddressesAreNeverDiscouraged) {
  FakeClock clock;
  Discouragement d(clock.fn());
  d.Discourage("127.0.0.1");
  d.SetExempt({"127.0.0.1", "::1"});
  EXPECT_FALSE(d.IsDiscouraged("127.0.0.1"));  // an earlier one is lifted
  EXPECT_EQ(d.Discourage("::1"), 0s);
  EXPECT_FALSE(d.IsDiscouraged("::1"));
  EXPECT_TRUE(d.IsExempt("::1"));
  EXPECT_EQ(d.Discourage("127.0.0.2"), 30s);
}

TEST(DiscouragementTest, TheTableStaysWithinItsBound) {
  FakeClock clock;
  Discouragement d(clock.fn());
  const size_t n = Discouragement::kMaxEntries;
  for (size_t i = 0; i < n; ++i) {
    d.Discourage("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    clock.t += 1ms;
  }
  // Full: the one whose discouragement ends first makes room.
  d.Discourage("192.0.2.1");
  EXPECT_TRUE(d.IsDiscouraged("192.0.2.1"));
  EXPECT_FALSE(d.IsDiscouraged("10.0.0.0"));
  EXPECT_TRUE(d.IsDiscouraged("10.0.0.1"));
}

}  // namespace
}  // namespace orvane::p2p
