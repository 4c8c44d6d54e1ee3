// Calls: runs a transaction-shaped request on the head state without a transaction: nothing
// it does is kept. Under rules 0 the code runs on the rules-0 machine as the executor runs it
// (fresh storage, dropped afterwards; the call data is not handed to the code); under rules 1
// on the contract machine over a read-only view of the world state. Safe for concurrent use:
// it keeps no state of its own and only reads the state and the chain, which guard
// themselves. Both must outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"
#include "core/types/rules.hpp"

namespace orvane::state {
class StateDB;
}

namespace orvane::blockchain {

class Blockchain;

struct CallRequest {
  std::optional<types::Address> From;  // the zero address when absent
  std::optional<types::Address> To;    // absent: the data is creation code
  std::vector<uint8_t> Data;
  BigInt Value;
  uint64_t Gas = 0;  // 0: the cap
};

struct CallResult {
  std::vector<uint8_t> ReturnData;  // the output, or the revert data
  uint64_t GasUsed = 0;
  bool Success = false;
  std::string Error;  // why it failed; empty on success
};

// What a chain's calls run with.
struct CallConfig {
  types::Rules Rules = types::Rules::k0;
  uint64_t GasCap = 50'000'000;  // the most gas one call may use, whatever it asks for
  uint64_t BaseGasCost = 21000;  // a plain transfer's gas under rules 0
  uint64_t ChainID = 0;          // rules 1: CHAINID
  uint64_t BlockGasLimit = 0;    // rules 1: GASLIMIT (the cap when 0)
};

class Calls {
 public:
  Calls(const Blockchain& chain, const state::StateDB& sdb, CallConfig config);
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  const CallConfig& Config() const { return config_; }

  // Runs req on the head state. A run that fails is a result; an error is a request the
  // machine refuses outright (rules 1: "insufficient funds for transfer", "intrinsic gas too
  // low", ...). cancel, when set from another thread, stops a rules-1 run ("cancelled").
  Result<CallResult> Run(const CallRequest& req, const std::atomic<bool>* cancel = nullptr) const;

  // The least gas limit with which req succeeds, by binary search between the gas a run at
  // the cap used and the cap. The error of the run at the cap when even that fails:
  // "execution reverted: <reason data>" keeps the revert data's hex.
  Result<uint64_t> EstimateGas(CallRequest req, const std::atomic<bool>* cancel = nullptr) const;

  // Rules 1: the value of a contract's storage slot on the head state.
  types::Hash Storage(const types::Address& addr, const types::Hash& slot) const;

 private:
  Result<CallResult> runRules0(const CallRequest& req, uint64_t gas) const;
  Result<CallResult> runRules1(const CallRequest& req, uint64_t gas,
                               const std::atomic<bool>* cancel) const;

  const Blockchain& chain_;
  const state::StateDB& stateDB_;
  const CallConfig config_;
};

}  // namespace orvane::blockchain
