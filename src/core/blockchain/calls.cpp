/*
 * Runs a request shaped like a transaction on the head state and reports its output and gas, or
 * searches for the smallest gas limit with which it succeeds. Run settles the gas limit, refuses a
 * negative value and picks the path for the configured rules. A run that fails still comes back as
 * a CallResult with its reason, while an error Result means the request was refused. EstimateGas
 * calls Run again and again with different limits, so it follows the same path as a single call.
 */
#include "core/blockchain/calls.hpp"

#include <algorithm>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/executor.hpp"
#include "core/blockchain/state_backend.hpp"
#include "core/common/hex.hpp"
#include "core/evm/overlay.hpp"
#include "core/evm/transaction.hpp"
#include "core/state/state_db.hpp"
#include "core/vm/contract.hpp"

namespace orvane::blockchain {
namespace {

// A call pays nothing: the gas is counted, not charged.
class NoFees final : public evm::FeeRules {
 public:
  Error Charge(const evm::Transaction&, evm::Overlay&) override { return {}; }
  void Settle(const evm::Transaction&, uint64_t, evm::Overlay&) override {}
};

}  // namespace

Calls::Calls(const Blockchain& chain, const state::StateDB& sdb, CallConfig config)
    : chain_(chain), stateDB_(sdb), config_(config) {}

Result<CallResult> Calls::Run(const CallRequest& req, const std::atomic<bool>* cancel) const {
  // With a cap of 50,000,000, a request for 60,000,000 runs with 50,000,000, and one for 0 also
  // gets the whole cap.
  const uint64_t gas = req.Gas == 0 ? config_.GasCap : std::min(req.Gas, config_.GasCap);
  if (req.Value.Sign() < 0) return Fail(Error::New("invalid value: negative"));
  if (config_.Rules == types::Rules::k0) return runRules0(req, gas);
  return runRules1(req, gas, cancel);
}

Result<CallResult> Calls::runRules0(const CallRequest& req, uint64_t gas) const {
  const types::Address from = req.From.value_or(types::Address());
  CallResult out;
  // Gas is not part of the comparison: a balance of 5 covers a value of 5. A failure here reports
  // the whole limit as used.
  if (req.Value.Sign() > 0 && stateDB_.GetBalance(from) < req.Value) {
    out.Error = "insufficient balance for gas + value";
    out.GasUsed = gas;
    return out;
  }
  if (req.To && req.Data.empty()) {
    // A plain transfer: its fixed cost, nothing runs.
    out.Success = gas >= config_.BaseGasCost;
    // With a base cost of 21000, a limit of 20000 fails and reports 20000 used; a limit of 50000
    // succeeds and reports 21000.
    out.GasUsed = std::min(gas, config_.BaseGasCost);
    if (!out.Success) out.Error = "out of gas";
    return out;
  }
  types::Address address;
  types::Bytes code;
  if (req.To) {
    address = *req.To;
    code = stateDB_.GetCode(address);
    if (code.empty()) {
      out.Error = "no code at address " + address.Hex();
      out.GasUsed = gas;
      return out;
    }
  } else {
    address = contractAddress(from, stateDB_.GetNonce(from));
    code = req.Data;
  }
  vm::ExecutionResult run = RunContract(stateDB_, from, address, req.Value, gas, std::move(code));
  // Gas and output are taken over before the error check, so a failed run still reports both.
  out.GasUsed = run.GasUsed;
  out.ReturnData = std::move(run.ReturnData);
  if (run.Err) {
    out.Error = run.Err.message();
    return out;
  }
  // Only a creation's output is code to be kept, so only then does the size limit apply. Exactly
  // kMaxCodeSize bytes still pass.
  if (!req.To && out.ReturnData.size() > kMaxCodeSize) {
    out.Error = fmt::format("contract code too large: {} bytes, limit {}", out.ReturnData.size(),
                            kMaxCodeSize);
    return out;
  }
  out.Success = true;
  return out;
}

Result<CallResult> Calls::runRules1(const CallRequest& req, uint64_t gas,
                                    const std::atomic<bool>* cancel) const {
  StateBackend backend(stateDB_, &chain_.ChainDB());
  const types::Block head = chain_.CurrentBlock();
  evm::BlockContext block;
  if (head.Header) {
    // The call runs as if in the next block.
    block.number = head.Header->Height + 1;
    // A negative timestamp would turn into a huge number in the unsigned cast, so it counts as 0.
    block.timestamp = static_cast<uint64_t>(std::max<int64_t>(head.Header->Timestamp, 0));
    block.coinbase = head.Header->ValidatorAddr;
    block.prevrandao = chain_.CurrentHash();
    backend.SetBlock(block.number, block.prevrandao);
  }
  // The block limit is never below the call's own gas. With BlockGasLimit 0 and a call of 100,000
  // gas it is 100,000.
  block.gas_limit = std::max(config_.BlockGasLimit, gas);
  block.chain_id = evm::Uint256(config_.ChainID);

  evm::Transaction tx;
  tx.sender = req.From.value_or(types::Address());
  if (req.To) tx.to = *req.To;
  // The request carries no nonce, so the sender's present one is used.
  tx.nonce = stateDB_.GetNonce(tx.sender);
  tx.gas_limit = gas;
  tx.value = WordOf(req.Value);
  tx.data = req.Data;
  NoFees fees;
  auto result = evm::ExecuteTransaction(backend, block, tx, fees, cancel);
  if (!result) return Fail(result.error());
  CallResult out;
  out.GasUsed = result->gas_used;
  out.ReturnData = std::move(result->output);
  out.Success = result->status == evm::Status::kSuccess;
  if (!out.Success) {
    out.Error = RunFailureText(result->status);
  }
  return out;
}

types::Hash Calls::Storage(const types::Address& addr, const types::Hash& slot) const {
  return stateDB_.GetStorage(addr, slot);
}

Result<uint64_t> Calls::EstimateGas(CallRequest req, const std::atomic<bool>* cancel) const {
  // Whatever limit the caller put in the request is replaced: the first run shows whether it can
  // succeed at all.
  req.Gas = config_.GasCap;
  auto top = Run(req, cancel);
  if (!top) return Fail(top.error());
  if (!top->Success) {
    if (top->ReturnData.empty()) return Fail(Error::New(top->Error));
    return Fail(Errorf("{} (data 0x{})", top->Error, HexEncode(top->ReturnData)));
  }
  // No limit below the gas the run used can succeed; most runs succeed with exactly it.
  uint64_t low = top->GasUsed;
  uint64_t high = config_.GasCap;
  // Searching on from 0 would mislead, because Run reads a gas of 0 as the cap.
  if (low == 0) return uint64_t{0};
  req.Gas = low;
  auto exact = Run(req, cancel);
  if (exact && exact->Success) return low;
  // low fails, high succeeds: halve the span until they meet.
  while (high - low > 1) {
    // Rules-0 runs are not given the cancel flag, so this check between runs is what stops their
    // search.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return Fail(Error::New("cancelled"));
    }
    const uint64_t mid = low + (high - low) / 2;
    req.Gas = mid;
    auto run = Run(req, cancel);
    if (!run) {
      // A limit the machine refuses outright (below the intrinsic gas) is too low.
      low = mid;
      continue;
    }
    if (run->Success) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return high;
}

}  // namespace orvane::blockchain
