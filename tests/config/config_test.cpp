/*
 * Pins the built-in configuration and the step that lays parsed node flags over it. Command-line
 * text goes through ParseNodeFlags, then ConfigFromFlags turns the result into a Config, and
 * fields without a flag in the arguments must keep their defaults.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "config/flags.hpp"

namespace orvane::config {
namespace {

TEST(ConfigTest, DefaultConfigHoldsTheBuiltInValues) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.ChainID, 1u);
  EXPECT_EQ(c.ChainName, "ORVANE");
  EXPECT_EQ(c.Symbol, "TAVIK");
  EXPECT_EQ(c.Decimals, 18);
  EXPECT_EQ(c.BlockTime, std::chrono::seconds(5));
  EXPECT_EQ(c.BlockGasLimit, 10000000u);
  // With 18 decimals this reward is 0.5 of a coin, and the minimum stake below is exactly 1.
  EXPECT_EQ(c.BlockReward, 500000000000000000u);
  EXPECT_EQ(c.MinStake, 1000000000000000000u);
  EXPECT_EQ(c.EpochLength, 100u);
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(c.ListenAddr, ":30303");
  EXPECT_EQ(c.RPCAddr, ":8545");
  EXPECT_TRUE(c.SeedNodes.empty());
  EXPECT_DOUBLE_EQ(c.SlashDoubleSign, 0.1);
  EXPECT_DOUBLE_EQ(c.SlashOffline, 0.01);
}

TEST(ConfigTest, FlagsReplaceOnlyTheirFields) {
  std::vector<std::string> args{"-datadir", "x", "-listen", ":4000", "-rpc", "127.0.0.1:9000",
                                "-seed-nodes", "a:1,b:2"};
  auto flags = ParseNodeFlags(args);
  ASSERT_TRUE(flags.has_value()) << flags.error().message();
  Config c = ConfigFromFlags(*flags);
  EXPECT_EQ(c.DataDir, "x");
  EXPECT_EQ(c.ListenAddr, ":4000");
  EXPECT_EQ(c.RPCAddr, "127.0.0.1:9000");
  EXPECT_TRUE(c.SeedNodes.empty());  // split by the network start-up

  Config defaults = DefaultConfig();
  EXPECT_EQ(c.ChainID, defaults.ChainID);
  EXPECT_EQ(c.BlockTime, defaults.BlockTime);
  EXPECT_EQ(c.BlockReward, defaults.BlockReward);

  // The flags carry defaults of their own, so an empty command line has to arrive at the same
  // addresses and folder as DefaultConfig; changing one side alone breaks this.
  auto none = ParseNodeFlags({});
  ASSERT_TRUE(none.has_value());
  Config d = ConfigFromFlags(*none);
  EXPECT_EQ(d.DataDir, "./data");
  EXPECT_EQ(d.ListenAddr, ":30303");
  EXPECT_EQ(d.RPCAddr, ":8545");
  EXPECT_TRUE(d.SeedNodes.empty());
}

}  // namespace
}  // namespace orvane::config
