/*
 * Supplies the node's configuration record: one function fills in the built-in values, and the
 * other starts from that record and overlays what the parsed command line holds.
 */
#include "config/config.hpp"

#include "config/flags.hpp"

namespace orvane::config {

Config DefaultConfig() {
  Config c;
  c.ChainID = 1;
  c.ChainName = "ORVANE";
  c.Symbol = "TAVIK";
  c.Decimals = 18;
  c.BlockTime = std::chrono::seconds(5);
  c.BlockGasLimit = 10'000'000;
  c.BlockReward = 500'000'000'000'000'000;  // 0.5 TAVIK
  c.MinStake = 1'000'000'000'000'000'000;   // 1 TAVIK
  c.EpochLength = 100;
  c.MinGasPrice = 1;
  c.DataDir = "./data";
  c.ListenAddr = ":30303";
  c.RPCAddr = ":8545";
  c.WebAddr = "127.0.0.1:8580";
  c.SlashDoubleSign = 0.1;
  c.SlashOffline = 0.01;
  return c;
}

Config ConfigFromFlags(const NodeFlags& flags) {
  Config c = DefaultConfig();
  c.DataDir = flags.DataDir;
  c.ListenAddr = flags.Listen;
  c.RPCAddr = flags.RPC;
  c.WebAddr = flags.Web;
  c.GenesisFile = flags.Genesis;
  // An empty or rejected period leaves the default 5 seconds in place; "12" gives 12 seconds,
  // stored as 12000 milliseconds.
  if (auto seconds = ParsePeriod(flags.Period)) c.BlockTime = std::chrono::seconds(*seconds);
  return c;
}

}  // namespace orvane::config
