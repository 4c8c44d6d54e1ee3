// The node's configuration: the built-in defaults, of which the command line replaces only
// the addresses and the data directory. A plain record, made once at start-up and never
// changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::config {

struct NodeFlags;

struct Config {
  uint64_t ChainID = 0;
  std::string ChainName;
  std::string Symbol;
  uint8_t Decimals = 0;
  std::chrono::milliseconds BlockTime{0};
  uint64_t BlockGasLimit = 0;  // the most gas (summed gas limits) one produced block carries
  uint64_t BlockReward = 0;    // smallest units per produced block
  uint64_t MinStake = 0;
  uint64_t MinGasPrice = 0;    // the least gas price the pool admits
  uint64_t EpochLength = 0;
  std::string DataDir;
  std::string GenesisFile;  // the network's genesis; empty: the node's own chain
  std::string ListenAddr;  // peer-to-peer
  std::string RPCAddr;     // JSON-RPC over HTTP and WebSocket
  std::string WebAddr;     // metrics, health and the block explorer; empty: none
  std::vector<std::string> SeedNodes;
  double SlashDoubleSign = 0;
  double SlashOffline = 0;
};

// A new record holding the built-in defaults.
Config DefaultConfig();

// The defaults with the data directory, the listen addresses, the genesis file and the block
// period taken from the command line. Seed nodes are left empty: the network start-up reads them from the flags itself.
Config ConfigFromFlags(const NodeFlags& flags);

}  // namespace orvane::config
