// EthereumFees: Ethereum's fee rules for the state-test runner (legacy, access-list and
// dynamic-fee transactions): the effective gas price, the base fee burnt, the tip to the
// block's coinbase, and the balance check against the maximum fee. One transaction each.
#pragma once

#include <optional>

#include "core/evm/transaction.hpp"

namespace orvane::statetest {

inline const Error ErrFeeCapBelowBaseFee = Error::New("max fee per gas less than block base fee");
inline const Error ErrTipAboveFeeCap =
    Error::New("max priority fee per gas higher than max fee per gas");
inline const Error ErrInsufficientFundsForGas =
    Error::New("insufficient funds for gas * price + value");

class EthereumFees final : public evm::FeeRules {
 public:
  // max_fee is the legacy gas price or the dynamic-fee cap; priority_fee is set only for
  // dynamic-fee transactions.
  EthereumFees(const evm::Uint256& base_fee, const types::Address& coinbase,
               const evm::Uint256& max_fee, std::optional<evm::Uint256> priority_fee);

  // What the sender pays per gas: the price, or min(cap, base fee + tip).
  const evm::Uint256& EffectivePrice() const { return effective_; }

  Error Charge(const evm::Transaction& tx, evm::Overlay& state) override;
  void Settle(const evm::Transaction& tx, uint64_t gas_used, evm::Overlay& state) override;

 private:
  evm::Uint256 base_fee_;
  types::Address coinbase_;
  evm::Uint256 max_fee_;
  std::optional<evm::Uint256> priority_fee_;
  evm::Uint256 effective_;
};

}  // namespace orvane::statetest
