// The testnet command: writes a network ready to start on one machine or several — its
// genesis file and one data folder per validator holding that validator's key, the first
// also the faucet's. Functions only.
//
//   orvane-node testnet -validators 3 -out net [-period 1] [-rules 0|1] [-block-gas N]
//                       [-block-size N]
//     net/genesis.json, net/node1 (validator and faucet keys), net/node2, net/node3
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"
#include "core/types/rules.hpp"

namespace orvane::node {

inline constexpr int kMaxTestnetValidators = 64;
// A network's blocks by default: room for 23,809 transfers by gas, and about 30,000 by bytes.
inline constexpr uint64_t kTestnetBlockGas = 500'000'000;
inline constexpr uint64_t kTestnetBlockSize = 6 << 20;

// The chain ID a rules-1 testnet gets: one no public Ethereum network uses, so that what is
// signed for contracts here cannot be replayed there.
inline constexpr uint64_t kContractTestnetChainID = 7'734'919'262;

struct TestnetOptions {
  int Validators = 0;    // -validators, 1 to kMaxTestnetValidators
  std::string Out;       // -out, a folder that is missing or empty
  int64_t Period = 5;    // -period, seconds per slot
  types::Rules Rules = types::Rules::k1;  // -rules
  uint64_t BlockGas = kTestnetBlockGas;    // -block-gas, at least one transfer's (21000)
  uint64_t BlockSize = kTestnetBlockSize;  // -block-size, 1 to kMaxBlockSizeLimit bytes
};

// Reads the testnet command's options. Errors: "flag provided but not defined: -%s", "flag
// needs an argument: -%s", "invalid value \"%s\" for flag -%s: %v", "-validators and -out
// are required", "unexpected argument: %s".
Result<TestnetOptions> ParseTestnetFlags(std::span<const std::string> args);

// The usage of the testnet command.
std::string TestnetUsage();

struct TestnetNode {
  std::string DataDir;
  types::Address Validator;
  std::optional<types::Address> Faucet;
};

// Writes the network: keys first, into a staging folder beside Out, then the genesis with
// every validator staked and funded and the faucet funded, and the staging folder renamed to
// Out, so that a failure leaves nothing. defaults gives the chain's settings (ID, name,
// symbol, reward, minimum stake, epoch length); the block limits are the options'; under
// rules 1 the chain ID is kContractTestnetChainID. Errors: "%s exists and is not
// empty", and the file system's.
Result<std::vector<TestnetNode>> WriteTestnet(const TestnetOptions& opts, const config::Config& defaults);

}  // namespace orvane::node
