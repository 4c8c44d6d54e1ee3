/*
 * Fills a block by running candidates one at a time on the live state, so each is judged after the
 * effects of those already kept. A candidate passes Runnable, then the gas and byte limits, then
 * ExecuteTx; the reward follows the last one. BeginBlock has to come before the first ExecuteTx,
 * and the snapshot lets an error undo the whole build. On success the changes stay in the state.
 */
#include "core/blockchain/builder.hpp"

#include <algorithm>

#include "core/blockchain/block_executor.hpp"
#include "core/state/state_db.hpp"

namespace orvane::blockchain {

namespace {

enum class Verdict { kRun, kWait, kNever };

// Whether tx can run next on sdb. These are the conditions under which ExecuteTx would
// refuse it, failing the block, or take nothing from its sender while still writing a
// receipt, which would let it be carried again by the next block.
Verdict Runnable(const state::StateDB& sdb, const types::Transaction& tx) {
  if (!tx.Value || tx.Value->Sign() < 0) return Verdict::kNever;
  const types::Account sender = sdb.GetOrCreateAccount(tx.From);
  // With the account at nonce 5, a transaction with nonce 4 can never run, while one with nonce 6
  // waits for 5 to be taken.
  if (tx.Nonce < sender.Nonce) return Verdict::kNever;
  if (tx.Nonce > sender.Nonce) return Verdict::kWait;
  const BigInt balance = sender.Balance ? *sender.Balance : BigInt();
  // The product is taken in BigInt because it can exceed 64 bits: a gas limit of 21,000 at a price
  // of 10^15 is already past 2^64. The transaction's value is not part of this test.
  if (balance < BigInt(tx.GasLimit) * BigInt(tx.GasPrice)) return Verdict::kNever;
  return Verdict::kRun;
}

Result<BuiltBlock> buildBlock(BlockExecutor& executor, state::StateDB& sdb,
                              const std::vector<std::shared_ptr<types::Transaction>>& candidates,
                              const types::BlockHeader& header, const BigInt& reward,
                              const BlockLimits& limits) {
  executor.BeginBlock(header);
  auto before = sdb.Snapshot();
  auto fail = [&](const Error& err) {
    sdb.RevertToSnapshot(before);
    return Fail(err);
  };

  BuiltBlock out;
  uint64_t gas = 0;
  size_t bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& tx : candidates) {
    if (limits.MaxTxs != 0 && out.Txs.size() == limits.MaxTxs) break;
    // The budget counts only once a transaction is kept, so one slow transaction cannot leave the
    // block empty. It is read between runs, so the last run may go past it.
    if (limits.MaxExecTime.count() != 0 && !out.Txs.empty() &&
        std::chrono::steady_clock::now() - started >= limits.MaxExecTime) {
      break;
    }
    if (!tx) continue;
    // Here continue moves on to the next candidate, while break leaves only the switch.
    switch (Runnable(sdb, *tx)) {
      case Verdict::kNever: out.Unrunnable.push_back(types::TxHash(*tx)); continue;
      case Verdict::kWait: continue;
      case Verdict::kRun: break;
    }
    // Left for a later block; the sender's next candidates then wait on its nonce.
    const uint64_t txGas = std::max(tx->GasLimit, kMinTxCapacityGas);
    // gas never exceeds MaxGas, so the subtraction cannot wrap, as adding a huge txGas could. With
    // 9,990,000 of 10,000,000 used, a limit of 5,000 counts as 21,000 and does not fit. The loop
    // goes on, since a smaller candidate still might.
    if (txGas > limits.MaxGas - gas) continue;
    const size_t size = types::TxSizeInBlock(*tx);
    if (size > limits.MaxBytes - bytes) continue;

    auto receipt = executor.ExecuteTx(*tx);
    if (!receipt) {
      // A refusal leaves the state unchanged, so building goes on; any other error gives up the
      // whole block.
      if (Is(receipt.error(), ErrTxRefused)) {
        out.Unrunnable.push_back(types::TxHash(*tx));
        continue;
      }
      return fail(Wrapf(receipt.error(), "tx {}", types::TxHash(*tx).Hex()));
    }
    gas += txGas;
    bytes += size;
    out.Txs.push_back(tx);
    out.Receipts.push_back(std::move(*receipt));
  }
  // Paid even when no candidate was kept, and after the transactions, so none of them can spend
  // it.
  if (auto err = executor.ApplyBlockReward(header.ValidatorAddr, reward))
    return fail(Wrap(err, "block reward"));
  return out;
}

}  // namespace

Result<BuiltBlock> BuildBlock(BlockExecutor& executor, state::StateDB& sdb,
                              const std::vector<std::shared_ptr<types::Transaction>>& candidates,
                              const types::Address& validator, const BigInt& reward,
                              const BlockLimits& limits) {
  types::BlockHeader header;
  header.ValidatorAddr = validator;
  return BuildBlock(executor, sdb, candidates, header, reward, limits);
}

Result<BuiltBlock> BuildBlock(BlockExecutor& executor, state::StateDB& sdb,
                              const std::vector<std::shared_ptr<types::Transaction>>& candidates,
                              const types::BlockHeader& header, const BigInt& reward,
                              const BlockLimits& limits) {
  // The work fills this local by reference, so RunBlockWork must not return before the work has
  // finished.
  Result<BuiltBlock> out;
  executor.RunBlockWork(
      [&] { out = buildBlock(executor, sdb, candidates, header, reward, limits); });
  return out;
}

}  // namespace orvane::blockchain
