// BlockExecutor: what building and importing blocks need of a chain's execution rules — the
// public transactions of a block run one at a time, whole blocks, and the block reward. Each
// rules' executor implements it over the world state it shares (Executor for rules 0,
// EvmExecutor for rules 1); the builder and the importer hold one by reference.
#pragma once

#include <functional>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/records.hpp"

namespace orvane::blockchain {

// What a transaction's refusal wraps when the rules make it invalid on the current state (a
// block carrying it is invalid; the builder leaves it out for good).
inline const Error ErrTxRefused = Error::New("transaction refused");

// The least gas a transaction counts for against a block's capacity, whatever its limit.
inline constexpr uint64_t kMinTxCapacityGas = 21000;

class BlockExecutor {
 public:
  virtual ~BlockExecutor() = default;

  // The block the following ExecuteTx calls run in (its height, time, producer and parent).
  // ExecuteBlock sets it itself.
  virtual void BeginBlock(const types::BlockHeader& header) = 0;
  // Runs one public transaction; an error means it was refused and the state is unchanged.
  virtual Result<types::Receipt> ExecuteTx(const types::Transaction& tx) = 0;
  // Runs a whole block and pays reward to its validator; on an error the state is restored.
  virtual Result<std::vector<types::Receipt>> ExecuteBlock(const types::Block& block,
                                                           const BigInt& reward) = 0;
  virtual Error ApplyBlockReward(const types::Address& validator, const BigInt& reward) = 0;
  // Runs work, which executes a block's transactions through this executor, on the thread its
  // machine wants (one hand-over per block, not per transaction); by default right here.
  virtual void RunBlockWork(const std::function<void()>& work) { work(); }
};

}  // namespace orvane::blockchain
