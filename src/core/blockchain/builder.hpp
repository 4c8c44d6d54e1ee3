// BuildBlock: fills the next block from candidate transactions by running each, in the order
// given, on the state the block builds on, and leaving out every one the block cannot carry.
// What it returns is exactly what ExecuteBlock accepts: re-executing the kept transactions
// and the reward from the same state gives the same state. Meant for the block producer
// only, one build at a time; the state is changed in place, as ExecuteBlock changes it.
#pragma once

#include <chrono>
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

// What one block may carry. Gas sums the transactions' gas limits, each counted as at least
// kMinTxCapacityGas; bytes sum their sizes inside the block (TxSizeInBlock). MaxTxs 0 sets no
// count cap, and MaxExecTime 0 no time budget: with one, the builder stops taking transactions
// once executing the block has taken that long, so that its peers can import it in time
// whatever the transactions cost to run.
struct BlockLimits {
  size_t MaxTxs = 100;
  uint64_t MaxGas = 10'000'000;
  size_t MaxBytes = 2 << 20;
  std::chrono::nanoseconds MaxExecTime{0};
};

// Room an encoded block needs beyond the bytes of its transactions: the type descriptions,
// the header, the counts. Far more than they take, so a block within MaxBytes plus this
// always fits what MaxBytes promises.
inline constexpr size_t kBlockEncodingReserve = 64 << 10;

// The largest block byte limit a network may set: a block of that many transaction bytes,
// written in base64 inside a Blocks answer, still fits one peer-to-peer frame (10 MiB), so
// every block can be sent to a peer that asks for it (about 7.4 MiB). Eight bytes of the frame
// are left for the list's brackets, quotes and the base64 padding.
inline constexpr size_t kMaxBlockSizeLimit = ((10u << 20) - 8) / 4 * 3 - kBlockEncodingReserve;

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
// too), stops once MaxTxs are taken or MaxExecTime has passed since the first was run, and
// pays reward to header's validator. On an error the state is restored to what it was before
// the call.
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
