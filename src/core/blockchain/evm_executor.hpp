// EvmExecutor: the executor of rules 1. Runs each public transaction on the contract machine
// (src/core/evm) over the world state — accounts, code and storage — and applies what it
// changed; private transactions and the block reward are the chain's own, as under rules 0.
// The sender pays the gas used at the transaction's gas price, and as under rules 0 the fee
// reaches nobody. Keeps caches of code and of block ancestry between calls; meant for one
// caller at a time (the importer, under its lock). The state and the chain database are
// shared, not owned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/blockchain/block_executor.hpp"
#include "core/blockchain/executor.hpp"
#include "core/evm/host.hpp"
#include "core/types/records.hpp"

namespace orvane::state {
class StateDB;
}
namespace orvane::storage {
class ChainDB;
}

namespace orvane::blockchain {

class StateBackend;

// The chain-wide values contract code reads.
struct EvmChainConfig {
  uint64_t ChainID = 0;
  uint64_t BlockGasLimit = 0;  // GASLIMIT, and the most one transaction or block may use
};

class EvmExecutor final : public BlockExecutor {
 public:
  // chainDB serves the hashes of earlier blocks (BLOCKHASH); without one, only the blocks this
  // executor ran are known.
  EvmExecutor(state::StateDB& sdb, const storage::ChainDB* chainDB, EvmChainConfig config);
  ~EvmExecutor() override;
  EvmExecutor(const EvmExecutor&) = delete;
  EvmExecutor& operator=(const EvmExecutor&) = delete;

  // The block context: NUMBER the height, TIMESTAMP the header's, COINBASE the validator,
  // PREVRANDAO the parent's hash (known in advance, not random), BASEFEE zero, BLOCKHASH the
  // 256 blocks before, along the header's own ancestry.
  void BeginBlock(const types::BlockHeader& header) override;

  // Runs tx in the current block: To zero creates a contract at CreateAddress(From, Nonce),
  // else the code at To runs with Data as call data. Refusals (wrapping ErrTxRefused, the
  // state unchanged): "invalid value: missing", "invalid value: negative", "invalid value:
  // past 256 bits", and the machine's ("nonce too low", "nonce too high", "intrinsic gas too
  // low", "gas limit exceeds block gas limit", "max initcode size exceeded", "insufficient
  // funds for gas * price + value", ...). A receipt with Success false ran and failed:
  // "execution reverted" with the revert data in ReturnData, or the machine's status text.
  Result<types::Receipt> ExecuteTx(const types::Transaction& tx) override;

  // As ExecuteBlock of rules 0, and refused when the gas used passes the block gas limit:
  // "block uses %d gas, more than the limit %d".
  Result<std::vector<types::Receipt>> ExecuteBlock(const types::Block& block,
                                                   const BigInt& reward) override;
  Error ApplyBlockReward(const types::Address& validator, const BigInt& reward) override;
  // On one of the machine's deep-stack threads.
  void RunBlockWork(const std::function<void()>& work) override;

 private:
  Result<std::vector<types::Receipt>> executeBlock(const types::Block& block, const BigInt& reward);

  state::StateDB& stateDB_;
  const storage::ChainDB* const chainDB_;
  const EvmChainConfig config_;
  Executor chainOwn_;  // private transactions and the reward, the same under both rules
  std::unique_ptr<StateBackend> backend_;
  evm::BlockContext block_;  // of the block set by BeginBlock
};

}  // namespace orvane::blockchain
