// Executor: applies public transfers, contract creations and calls, private transactions and
// whole blocks to the world state, and pays the block reward. Keeps no state between calls; meant
// for one caller at a time (the block production loop). The state is shared, not owned, and guards
// itself against concurrent readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/blockchain/block_executor.hpp"
#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/records.hpp"

namespace orvane::state {
class StateDB;
}
namespace orvane::vm {
struct ExecutionResult;
}

namespace orvane::blockchain {

// One run of rules-0 contract code as `address` for `from` and `value`, with gasLimit up to
// kMaxContractGas, a fixed block context and fresh storage dropped afterwards (no slot outlives
// a run). The state is only read. The executor's runs and read-only calls share it.
vm::ExecutionResult RunContract(const state::StateDB& sdb, const types::Address& from,
                                const types::Address& address, const BigInt& value,
                                uint64_t gasLimit, types::Bytes code);

// The address of the contract that sender creates with the given nonce: the last 20 bytes
// of Keccak-256 over the sender's 20 bytes and the nonce as 8 bytes big-endian.
types::Address contractAddress(const types::Address& sender, uint64_t nonce);

// The most gas one contract creation or call may burn, whatever the transaction's limit. No
// block gas limit is enforced and gas may be free, so without it one transaction could keep
// the block loop busy for hours; this is the chain's advertised block gas limit. A run that
// reaches it ends out of gas; the unused part of the transaction's limit is refunded.
inline constexpr uint64_t kMaxContractGas = 10'000'000;

// The largest code a creation may store. Code lives in memory for the node's whole life and
// a few million gas, possibly free, would otherwise store tens of MiB per transaction. A
// creation returning more fails as "contract code too large: %d bytes, limit %d".
inline constexpr size_t kMaxCodeSize = 24576;

// The executor of rules 0.
class Executor final : public BlockExecutor {
 public:
  Executor(state::StateDB& sdb, uint64_t baseGasCost) : stateDB_(sdb), baseGasCost_(baseGasCost) {}
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs one public transaction: a contract creation when To is zero, a contract call when
  // Data is not empty, else a plain transfer. An error means the transaction is refused and the
  // state is unchanged: "invalid nonce: got %d, want %d", or a Value that is absent ("invalid
  // value: missing") or negative ("invalid value: negative"). A receipt with Success false
  // means it ran and failed; its gas is paid and the sender's nonce moves, except when the
  // sender cannot pay even the gas.
  Result<types::Receipt> ExecuteTx(const types::Transaction& tx) override;

  // Contract code sees a fixed block context whatever block it runs in: nothing to set.
  void BeginBlock(const types::BlockHeader&) override {}

  // Records the key images of the inputs, or fails the receipt with "double spend: key
  // image already used" when one of them was recorded before. Moves no balance.
  Result<types::Receipt> ExecutePrivateTx(const types::PrivateTransaction& ptx);

  // Runs the public transactions in order, then the private ones, then pays the reward to
  // the block's validator; one receipt per transaction, in that order. When a transaction
  // is refused ("tx %s: %w", "private tx %s: %w") the state is restored to before the block,
  // contract code and key images included, and no reward is paid.
  // A block without header is refused before anything runs.
  Result<std::vector<types::Receipt>> ExecuteBlock(const types::Block& block,
                                                   const BigInt& blockReward) override;

  Error ApplyBlockReward(const types::Address& validator, const BigInt& reward) override;

  // The tail of a block that both rules share: its private transactions, in order, then the
  // reward to its validator. Appends their receipts; an error leaves restoring the state to the
  // caller.
  Error FinishBlock(const types::Block& block, const types::Hash& blockHash, const BigInt& reward,
                    std::vector<types::Receipt>& receipts);

 private:
  // The contract paths of ExecuteTx; they fill the receipt and run after the gas was taken.
  // Each run gets fresh storage that is dropped afterwards, so no slot outlives it.
  void executeContractCreation(const types::Transaction& tx, types::Receipt& receipt);
  void executeContractCall(const types::Transaction& tx, types::Receipt& receipt);

  state::StateDB& stateDB_;
  const uint64_t baseGasCost_;
};

}  // namespace orvane::blockchain
