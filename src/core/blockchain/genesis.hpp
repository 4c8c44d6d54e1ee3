// The genesis description (configuration and starting balances) and ApplyGenesis, which
// credits the balances to a state and builds the genesis block from the resulting root.
// Plain records; ApplyGenesis writes only to the state it is given.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/common/error.hpp"
#include "core/types/records.hpp"
#include "core/types/rules.hpp"

namespace orvane::state {
class StateDB;
}

namespace orvane::blockchain {

// Carried with the genesis description; ApplyGenesis reads none of it.
struct GenesisConfig {
  uint64_t ChainID = 0;
  std::string ChainName;
  std::string Symbol;
  uint8_t Decimals = 0;
  int64_t BlockTime = 0;
  uint64_t BlockGasLimit = 0;
  std::string BlockReward;
  std::string MinStake;
  uint64_t EpochLength = 0;
  types::Rules Rules = types::Rules::k0;
  // Bytes of transactions one block of a network carries (as TxSizeInBlock counts them).
  uint64_t BlockSizeLimit = 0;
};

struct GenesisAccount {
  std::string Balance;  // smallest units, decimal digits with an optional sign
  std::string Stake;    // optional; not applied
};

struct Genesis {
  GenesisConfig Config;
  int64_t Timestamp = 0;  // of the genesis block, in seconds; 0: when ApplyGenesis runs
  std::string Faucet;     // the faucet's address in hex form; empty: none
  // Keyed by the account address in hex form ("0x" and 40 hex digits).
  std::map<std::string, GenesisAccount> Alloc;
};

// Credits every Alloc balance to sdb and returns the genesis block: version 1, height 0,
// Timestamp (or the current time), the state root after the credits, all other fields zero, no
// transactions. Errors: "invalid address %s: %w", "invalid balance for %s: %s"; balances
// credited before the failing entry stay in sdb.
Result<types::Block> ApplyGenesis(const Genesis& gen, state::StateDB& sdb);

}  // namespace orvane::blockchain
