/*
 * Prices one transaction's gas: the constructor fixes the effective price, Charge checks the
 * sender and takes the whole gas limit up front, and Settle, which must come after it, returns the
 * unused part and pays the coinbase.
 */
#include "statetest/fees.hpp"

namespace orvane::statetest {

namespace {

// a * b, or nullopt past 256 bits.
std::optional<evm::Uint256> CheckedMul(const evm::Uint256& a, uint64_t b) {
  if (b == 0) return evm::Uint256();
  const evm::Uint256 p = a * evm::Uint256(b);
  // Uint256 products wrap, so dividing back exposes a lost high part.
  if (p / evm::Uint256(b) != a) return std::nullopt;
  return p;
}

}  // namespace

EthereumFees::EthereumFees(const evm::Uint256& base_fee, const types::Address& coinbase,
                           const evm::Uint256& max_fee, std::optional<evm::Uint256> priority_fee)
    : base_fee_(base_fee), coinbase_(coinbase), max_fee_(max_fee), priority_fee_(priority_fee) {
  effective_ = max_fee_;
  if (priority_fee_) {
    const evm::Uint256 sum = base_fee_ + *priority_fee_;
    // A wrapped sum is below the base fee, and then the cap stays. With base 10 and tip 2, a cap
    // of 15 gives 12 and a cap of 11 gives 11.
    if (sum >= base_fee_ && sum < max_fee_) effective_ = sum;
  }
}

Error EthereumFees::Charge(const evm::Transaction& tx, evm::Overlay& state) {
  if (priority_fee_ && *priority_fee_ > max_fee_) return ErrTipAboveFeeCap;
  // Keeps effective_ at or above base_fee_, which the subtraction in Settle relies on.
  if (max_fee_ < base_fee_) return ErrFeeCapBelowBaseFee;
  const auto worst = CheckedMul(max_fee_, tx.gas_limit);
  if (!worst) return ErrInsufficientFundsForGas;
  const evm::Uint256 needed = *worst + tx.value;
  if (needed < *worst || state.Balance(tx.sender) < needed) return ErrInsufficientFundsForGas;
  // Taken before execution, so BALANCE of the sender sees it.
  state.SubBalance(tx.sender, effective_ * evm::Uint256(tx.gas_limit));
  return {};
}

void EthereumFees::Settle(const evm::Transaction& tx, uint64_t gas_used, evm::Overlay& state) {
  state.AddBalance(tx.sender, effective_ * evm::Uint256(tx.gas_limit - gas_used));
  // The base fee is burnt; only the tip reaches the coinbase.
  state.AddBalance(coinbase_, (effective_ - base_fee_) * evm::Uint256(gas_used));
}

}  // namespace orvane::statetest
