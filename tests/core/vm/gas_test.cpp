/*
 * Checks a gas meter's charging, its failure message and its refund cap, with a new meter in each
 * test.
 */
#include "core/vm/gas.hpp"

#include <gtest/gtest.h>

#include "testutil/testutil.hpp"

namespace orvane::vm {
namespace {

TEST(GasTest, UseUpToTheLimitThenFailWithoutCharging) {
  Gas g = NewGas(10);
  ASSERT_OK(g.Use(4));
  ASSERT_OK(g.Use(g.Remaining()));
  EXPECT_EQ(g.Remaining(), 0u);
  EXPECT_EQ(g.Used(), 10u);
  Error err = g.Use(1);
  EXPECT_EQ(err.message(), "out of gas: need 1, have 0");
  EXPECT_EQ(g.Used(), 10u);
}

TEST(GasTest, HugeChargeDoesNotWrapAround) {
  Gas g = NewGas(100);
  ASSERT_OK(g.Use(30));
  // 30 + UINT64_MAX wraps to 29, which a plain sum compared with the limit of 100 would accept.
  EXPECT_EQ(g.Use(UINT64_MAX).message(), "out of gas: need 18446744073709551615, have 70");
  EXPECT_EQ(g.Used(), 30u);
  Gas full = NewGas(UINT64_MAX);
  ASSERT_OK(full.Use(UINT64_MAX));
  EXPECT_EQ(full.Remaining(), 0u);
}

TEST(GasTest, RefundGivesBackAtMostHalf) {
  Gas g = NewGas(100);
  ASSERT_OK(g.Use(7));
  EXPECT_EQ(g.EffectiveUsed(), 7u);
  g.Refund(10);
  EXPECT_EQ(g.TotalRefund(), 10u);
  // Half of 7 rounds down to 3, so a refund of 10 lowers the use only to 7 - 3 = 4.
  EXPECT_EQ(g.EffectiveUsed(), 4u);
  g.Refund(UINT64_MAX);
  EXPECT_EQ(g.TotalRefund(), UINT64_MAX);
  EXPECT_EQ(g.EffectiveUsed(), 4u);
}

}  // namespace
}  // namespace orvane::vm
