// The genesis of a network as a JSON file its nodes share (genesis.json): the chain's
// settings, the genesis timestamp, the funded accounts, the validators (the accounts with a
// stake) and the faucet's address. Reading checks everything a node relies on. Functions only.
//
//   {"chainId": 1, "chainName": "ORVANE", "symbol": "TAVIK", "decimals": 18, "period": 5,
//    "timestamp": 1765843200, "blockGasLimit": 500000000, "blockSizeLimit": 6291456,
//    "blockReward": "500000000000000000", "minStake": "1000000000000000000",
//    "epochLength": 100, "faucet": "0x…", "rules": 1,
//    "alloc": {"0x…": {"balance": "500000000000000000000000", "stake": "10000000000000000000"}}}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/blockchain/builder.hpp"
#include "core/blockchain/genesis.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"

namespace orvane::blockchain {

// A genesis file is small; anything larger is not one.
inline constexpr size_t kMaxGenesisFileBytes = 1 << 20;

// The block byte limit of a genesis file written before the field existed.
inline constexpr uint64_t kDefaultBlockSizeLimit = 2 << 20;

struct GenesisValidator {
  types::Address Address;
  uint64_t Stake = 0;  // smallest units
};

// The genesis in path. Errors name the file and what is wrong: "read %s: …", "%s: not a
// genesis file: …" (bad JSON, a missing or ill-typed field, a period below 1 second, no
// validator, a stake below the minimum or past 64 bits, a bad address or balance, "rules"
// other than 0 or 1, a "blockSizeLimit" of 0 or above kMaxBlockSizeLimit). "rules" is optional:
// a file without it describes a chain of rules 0. A file without "blockSizeLimit" reads as
// kDefaultBlockSizeLimit.
Result<Genesis> ReadGenesisFile(const std::string& path);

// Writes gen to path as ReadGenesisFile reads it. Errors: "write %s: …".
Error WriteGenesisFile(const std::string& path, const Genesis& gen);

// The accounts of gen with a stake, in ascending address order.
Result<std::vector<GenesisValidator>> GenesisValidators(const Genesis& gen);

}  // namespace orvane::blockchain
