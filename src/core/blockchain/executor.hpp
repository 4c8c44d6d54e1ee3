// Executor: applies public transfers, private transactions and whole blocks to the world
// state, and pays the block reward. Keeps no state between calls; meant for one caller at a
// time (the block production loop). The state is shared, not owned, and guards itself
// against concurrent readers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/records.hpp"

namespace orvane::state {
class StateDB;
}

namespace orvane::blockchain {

// The address of the contract that sender creates with the given nonce: the last 20 bytes
// of Keccak-256 over the sender's 20 bytes and the nonce as 8 bytes big-endian.
types::Address contractAddress(const types::Address& sender, uint64_t nonce);

class Executor {
 public:
  Executor(state::StateDB& sdb, uint64_t baseGasCost) : stateDB_(sdb), baseGasCost_(baseGasCost) {}
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs one public transaction. An error means the transaction is refused and the state
  // is unchanged: "invalid nonce: got %d, want %d", or a Value that is absent ("invalid
  // value: missing") or negative ("invalid value: negative"). A receipt with Success false
  // means it ran and failed; its gas is paid and the sender's nonce moves, except when the
  // sender cannot pay even the gas.
  Result<types::Receipt> ExecuteTx(const types::Transaction& tx);

  // Records the key images of the inputs, or fails the receipt with "double spend: key
  // image already used" when one of them was recorded before. Moves no balance.
  Result<types::Receipt> ExecutePrivateTx(const types::PrivateTransaction& ptx);

  // Runs the public transactions in order, then the private ones, then pays the reward to
  // the block's validator; one receipt per transaction, in that order. When a transaction
  // is refused ("tx %s: %w", "private tx %s: %w") the accounts are restored to before the
  // block (contract code and key images recorded meanwhile stay) and no reward is paid.
  // A block without header is refused before anything runs.
  Result<std::vector<types::Receipt>> ExecuteBlock(const types::Block& block,
                                                   const BigInt& blockReward);

  Error ApplyBlockReward(const types::Address& validator, const BigInt& reward);

 private:
  // The outcome of running contract code.
  struct ContractOutcome {
    uint64_t GasUsed = 0;
    std::vector<types::Log> Logs;
    types::Bytes ReturnData;
    Error Err;
  };

  // The contract paths of ExecuteTx; they fill the receipt and run after the gas was taken.
  void executeContractCreation(const types::Transaction& tx, types::Receipt& receipt);
  void executeContractCall(const types::Transaction& tx, types::Receipt& receipt);
  // Runs code as `address` called by `caller` with `value`, within `gasLimit`.
  ContractOutcome runContract(const types::Address& caller, const types::Address& address,
                              const BigInt& value, const types::Bytes& code, uint64_t gasLimit);

  state::StateDB& stateDB_;
  const uint64_t baseGasCost_;
};

}  // namespace orvane::blockchain
