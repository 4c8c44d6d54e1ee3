// BuildBlock: fills the next block from candidate transactions by running each, in the order
// given, on the state the block builds on, and leaving out every one the block cannot carry.
// What it returns is exactly what ExecuteBlock accepts: re-executing the kept transactions
// and the reward from the same state gives the same state. Meant for the block producer
// only, one build at a time; the state is changed in place, as ExecuteBlock changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/records.hpp"

namespace orvane::state {
class StateDB;
}

namespace orvane::blockchain {

class BlockExecutor;

// What one block may carry. Gas counts the transactions' gas limits, each as at least
// kMinTxCapacityGas, bytes their encodings (as EncodedTxSizeBound counts them).
struct BlockLimits {
  size_t MaxTxs = 100;
  uint64_t MaxGas = 10'000'000;
  size_t MaxBytes = 2 << 20;
};

// At least the size of tx's encoding: its data and a bound on everything else, which is
// small and fixed. Cheaper than encoding every candidate of every block.
inline size_t EncodedTxSizeBound(const types::Transaction& tx) { return tx.Data.size() + 512; }

struct BuiltBlock {
  std::vector<std::shared_ptr<types::Transaction>> Txs;  // the block's, in order
  std::vector<types::Receipt> Receipts;  // one per kept transaction; no BlockHash or Height
  // Candidates that can never run: a nonce below the sender's, a missing or negative value,
  // or a sender who cannot pay even the gas. The rest of those left out may run later.
  std::vector<types::Hash> Unrunnable;
};

// Runs the candidates in order on the executor's state in the block header begins (its
// height, time, validator and parent), skipping a candidate whose nonce is not its sender's
// next, whose sender cannot pay its gas, that the rules refuse on this state (ErrTxRefused:
// left out as unrunnable), or that would pass limits (a sender's later candidates then wait
// too), and pays reward to header's validator. On an error the state is restored to what it
// was before the call.
Result<BuiltBlock> BuildBlock(BlockExecutor& executor, state::StateDB& sdb,
                              const std::vector<std::shared_ptr<types::Transaction>>& candidates,
                              const types::BlockHeader& header, const BigInt& reward,
                              const BlockLimits& limits);
// The same for a block of validator whose other header fields do not matter to the rules.
Result<BuiltBlock> BuildBlock(BlockExecutor& executor, state::StateDB& sdb,
                              const std::vector<std::shared_ptr<types::Transaction>>& candidates,
                              const types::Address& validator, const BigInt& reward,
                              const BlockLimits& limits);

}  // namespace orvane::blockchain
