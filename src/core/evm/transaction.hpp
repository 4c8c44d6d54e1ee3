// The transaction step of the contract machine: checks a transaction on everything but fees,
// bumps the sender's nonce, warms what the rules warm, runs the call or creation, caps the
// refund and deletes what must go, reporting the result and the state changes as a diff over
// the Backend. Fee economics are left to a FeeRules the caller supplies, so Ethereum's rules
// (the state-test runner) and the chain's own share this step. Code runs on one of a few
// long-lived threads with a stack deep enough for 1024 nested frames (RunOnDeepStack); the
// call blocks until it is done.
// Stateless otherwise: concurrent calls over backends safe for concurrent reads are safe.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "core/common/error.hpp"
#include "core/evm/backend.hpp"
#include "core/evm/host.hpp"
#include "core/evm/overlay.hpp"

namespace orvane::evm {

// Refusals: the transaction is not executed and changes nothing.
inline const Error ErrNonceTooLow = Error::New("nonce too low");
inline const Error ErrNonceTooHigh = Error::New("nonce too high");
inline const Error ErrNonceMax = Error::New("nonce has max value");
inline const Error ErrSenderNotEoa = Error::New("sender not an eoa");
inline const Error ErrGasLimitExceedsBlock = Error::New("gas limit exceeds block gas limit");
inline const Error ErrGasLimitTooHigh = Error::New("gas limit too high");  // past 2^63 - 1
inline const Error ErrIntrinsicGas = Error::New("intrinsic gas too low");
inline const Error ErrInitcodeSize = Error::New("max initcode size exceeded");
inline const Error ErrInsufficientFunds = Error::New("insufficient funds for transfer");

struct AccessListEntry {
  Address address;
  std::vector<Uint256> keys;
};

struct Transaction {
  Address sender;             // already recovered from the signature by the caller
  std::optional<Address> to;  // none for a creation
  uint64_t nonce = 0;
  uint64_t gas_limit = 0;
  Uint256 value;
  Bytes data;
  Uint256 gas_price;  // what GASPRICE reads: the price paid per unit of gas
  std::vector<AccessListEntry> access_list;
};

// How gas is paid for. Charge runs after the other checks and before the nonce bump; Settle
// runs after execution, before empty accounts are deleted (so a zero payment to an absent
// account leaves nothing behind).
class FeeRules {
 public:
  virtual ~FeeRules() = default;
  // Takes what the sender pays up front from `state`, or refuses the transaction.
  virtual Error Charge(const Transaction& tx, Overlay& state) = 0;
  // Gives back what the sender is owed for gas_used (refund applied) and pays the block's
  // producer.
  virtual void Settle(const Transaction& tx, uint64_t gas_used, Overlay& state) = 0;
};

struct TransactionResult {
  Status status = Status::kSuccess;
  uint64_t gas_used = 0;    // after the refund
  uint64_t gas_refund = 0;  // what the refund gave back (at most a fifth of the gas spent)
  Bytes output;             // return data, or revert data
  std::vector<Log> logs;    // empty unless the transaction succeeded
  std::optional<Address> created_address;  // a creation that succeeded
  StateDiff diff;
};

// 21000, 4 per zero and 16 per non-zero data byte, 2400 per access-list address and 1900 per
// key, and for a creation 32000 plus 2 per 32-byte word of initcode.
uint64_t IntrinsicGas(const Transaction& tx);
// The same for a transaction without access list: its data, and whether it is a creation.
uint64_t IntrinsicGas(std::span<const uint8_t> data, bool creation);

// Runs task on a thread with a stack deep enough for 1024 nested frames and returns when it is
// done; on the caller's own thread when that is already one. A caller running many
// transactions in a row (a block) wraps them in one call, so they share one hand-over.
void RunOnDeepStack(const std::function<void()>& task);

// Runs tx over backend in block. Errors are refusals (the sentinels above, or what
// fees.Charge returns); a transaction that runs and fails is a result with its status.
// `cancel`, when set from another thread, stops execution (Status::kCancelled).
Result<TransactionResult> ExecuteTransaction(Backend& backend, const BlockContext& block,
                                             const Transaction& tx, FeeRules& fees,
                                             const std::atomic<bool>* cancel = nullptr);

}  // namespace orvane::evm
