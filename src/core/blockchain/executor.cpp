/*
 * Applies blocks to the world state under rules 0. ExecuteBlock takes a snapshot, runs the public
 * transactions through ExecuteTx, then lets FinishBlock run the private ones and pay the reward; a
 * refusal on the way rolls the whole block back. ExecuteTx checks nonce and value and settles a
 * plain transfer itself; for contract code it takes the gas of the full limit, runs the code
 * through RunContract, refunds the unused part and moves the nonce. Two outcomes must be kept
 * apart: an error refuses the transaction and with it the block, while a receipt with Success
 * false stays in the block.
 */
#include "core/blockchain/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/crypto/digest.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/vm/contract.hpp"
#include "core/vm/interpreter.hpp"

namespace orvane::blockchain {
namespace {

// Gas reported for a private transaction: 2 inputs and 3 outputs make 50000 + 2 * 10000 + 3 * 5000
// = 85000, capped at the transaction's own limit.
constexpr uint64_t kPrivateTxBaseGas = 50000;
constexpr uint64_t kPrivateTxGasPerInput = 10000;
constexpr uint64_t kPrivateTxGasPerOutput = 5000;

// a * b + c, saturating at 2^64 - 1.
uint64_t MulAddSaturating(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t product, sum;
  // The builtins return true when the result does not fit. The sum is computed only if the product
  // fitted, so it may be read only after both checks passed.
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    return UINT64_MAX;
  }
  return sum;
}

// Balances as contract code sees them: read straight from the state.
class stateAccessAdapter final : public vm::StateAccess {
 public:
  explicit stateAccessAdapter(const state::StateDB& sdb) : sdb_(sdb) {}
  // While a transaction runs, the gas has already left the sender but the value has not moved, so
  // a called contract does not yet find that value in its own balance.
  BigInt GetBalance(const types::Address& address) override { return sdb_.GetBalance(address); }

 private:
  const state::StateDB& sdb_;
};

// The storage of one contract run. It lives only as long as the run: nothing is written
// back to the state, and every run starts with all slots reading zero.
class contractStorageAdapter final : public vm::ContractStorage {
 public:
  types::Hash Get(const types::Hash& key) override {
    // Looked up with find because operator[] would add an entry for each unset slot that is merely
    // read.
    auto it = store_.find(key);
    return it == store_.end() ? types::Hash{} : it->second;
  }
  void Set(const types::Hash& key, const types::Hash& value) override { store_[key] = value; }

 private:
  std::unordered_map<types::Hash, types::Hash> store_;
};

}  // namespace

vm::ExecutionResult RunContract(const state::StateDB& sdb, const types::Address& from,
                                const types::Address& address, const BigInt& value,
                                uint64_t gasLimit, types::Bytes code) {
  // Contract code sees a fixed block context whatever block it runs in.
  stateAccessAdapter stateAccess(sdb);
  // The context carries the caller's limit uncapped, while the frame below gets the capped one: a
  // limit of 30,000,000 shows as 30,000,000 in the context but lets the run burn at most
  // 10,000,000.
  const vm::VM machine = vm::NewVM(vm::BlockContext{0, 0, gasLimit}, stateAccess);
  contractStorageAdapter storage;
  vm::Contract frame = vm::NewContract(from, address, value, std::min(gasLimit, kMaxContractGas),
                                       std::move(code), storage);
  return machine.Execute(frame);
}

types::Address contractAddress(const types::Address& sender, uint64_t nonce) {
  uint8_t preimage[28];
  std::memcpy(preimage, sender.data(), 20);
  // Highest byte first: nonce 258 (0x0102) puts 1 in preimage[26], 2 in preimage[27] and zeros in
  // the six bytes before. Changing this layout changes the address of every contract created from
  // then on.
  for (int i = 0; i < 8; ++i) preimage[20 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
  crypto::Digest digest = crypto::Keccak256Digest(preimage);
  types::Address address;
  std::memcpy(address.data(), digest.data() + 12, 20);
  return address;
}

Result<types::Receipt> Executor::ExecuteTx(const types::Transaction& tx) {
  types::Receipt receipt;
  receipt.TxHash = types::TxHash(tx);

  types::Account sender = stateDB_.GetOrCreateAccount(tx.From);
  sender.Address = tx.From;
  // The nonce must match exactly, neither behind nor ahead, so a sender's transactions apply once
  // and in order. Nothing has been written yet when this refuses.
  if (tx.Nonce != sender.Nonce) {
    return Fail(Errorf("invalid nonce: got {}, want {}", tx.Nonce, sender.Nonce));
  }
  // The pool admits neither; a negative value would move coins from the recipient.
  if (!tx.Value) return Fail(Errorf("invalid value: missing"));
  if (tx.Value->Sign() < 0) return Fail(Errorf("invalid value: negative"));
  const BigInt& value = *tx.Value;

  // Both factors are widened first, since the product of two 64-bit numbers can need 128 bits.
  const BigInt gasCost = BigInt(tx.GasLimit) * BigInt(tx.GasPrice);
  const BigInt balance = sender.Balance ? *sender.Balance : BigInt();

  // A failed receipt, not a refusal. With a gas cost of 100 and a value of 80, a balance of 150
  // pays the 100, keeps 50 and moves the nonce; a balance of 90 is left alone and the nonce stays,
  // although the receipt still reports the full limit as used.
  if (balance < gasCost + value) {
    receipt.Success = false;
    receipt.GasUsed = tx.GasLimit;
    receipt.Error = "insufficient balance for gas + value";
    if (balance >= gasCost) {
      sender.Balance = balance - gasCost;
      sender.Nonce += 1;
      if (auto err = stateDB_.SetAccount(sender)) return Fail(err);
    }
    return receipt;
  }

  if (!tx.IsContractCreation() && tx.Data.empty()) {
    // Plain transfer. The sender's gas, value, refund and nonce all land on one account,
    // so it is read and written once; the stored result is the same as applying each step
    // on its own. The transfer cannot fail: the balance covers gas and value.
    receipt.GasUsed = baseGasCost_;
    receipt.Success = true;
    // With balance 100000, value 5000, limit 30000, price 2 and a base cost of 21000: 100000 -
    // 60000 - 5000 + 9000 * 2 = 53000, which is the balance less 42000 for gas and the value.
    BigInt next = balance - gasCost;
    if (tx.To != tx.From) next -= value;
    if (receipt.GasUsed < tx.GasLimit) {
      next += BigInt(tx.GasLimit - receipt.GasUsed) * BigInt(tx.GasPrice);
    }
    sender.Balance = std::move(next);
    sender.Nonce += 1;
    if (auto err = stateDB_.SetAccount(sender)) return Fail(err);
    if (tx.To != tx.From) {
      if (auto err = stateDB_.AddBalance(tx.To, value)) return Fail(err);
    }
    return receipt;
  }

  // Taken before the run, so the code cannot see or count on coins that are owed for gas. The
  // check above leaves at least the value in the account for the later transfer.
  if (auto err = stateDB_.SubBalance(tx.From, gasCost)) return Fail(err);
  if (tx.IsContractCreation()) {
    executeContractCreation(tx, receipt);
  } else {
    executeContractCall(tx, receipt);
  }
  // Failed runs get their unused gas back too. A limit of 100000 at price 2 took 200000; a run
  // that used 30000 returns 140000.
  if (receipt.GasUsed < tx.GasLimit) {
    BigInt refund = BigInt(tx.GasLimit - receipt.GasUsed) * BigInt(tx.GasPrice);
    if (auto err = stateDB_.AddBalance(tx.From, refund)) return Fail(err);
  }
  if (auto err = stateDB_.IncrementNonce(tx.From)) return Fail(err);
  return receipt;
}

// Runs the transaction's data as code and stores what it returns as the contract's code. Gas, logs
// and address go into the receipt before the outcome is looked at, so a failed creation reports
// them as well. The value moves last and stays with the sender when the run fails.
void Executor::executeContractCreation(const types::Transaction& tx, types::Receipt& receipt) {
  const BigInt& value = *tx.Value;
  // The sender's nonce is still the transaction's own: it moves after this returns.
  types::Address address = contractAddress(tx.From, stateDB_.GetNonce(tx.From));
  vm::ExecutionResult out = RunContract(stateDB_, tx.From, address, value, tx.GasLimit, tx.Data);
  receipt.GasUsed = out.GasUsed;
  receipt.Logs = std::move(out.Logs);
  receipt.ContractAddress = address;
  if (out.Err) {
    receipt.Success = false;
    receipt.Error = out.Err.message();
    return;
  }
  if (out.ReturnData.size() > kMaxCodeSize) {
    receipt.Success = false;
    receipt.Error = fmt::format("contract code too large: {} bytes, limit {}",
                                out.ReturnData.size(), kMaxCodeSize);
    return;
  }
  // A run that returns nothing stores no code, yet the creation still succeeds and the value is
  // moved.
  if (!out.ReturnData.empty()) {
    if (auto err = stateDB_.SetCode(address, out.ReturnData)) {
      receipt.Success = false;
      receipt.Error = err.message();
      return;
    }
  }
  if (value.Sign() > 0) {
    if (auto err = stateDB_.Transfer(tx.From, address, value)) {
      receipt.Success = false;
      receipt.Error = err.message();
      return;
    }
  }
  receipt.Success = true;
}

void Executor::executeContractCall(const types::Transaction& tx, types::Receipt& receipt) {
  const BigInt& value = *tx.Value;
  types::Bytes code = stateDB_.GetCode(tx.To);
  // ExecuteTx sends every transaction with data and a nonzero To here, so data sent to an account
  // without code fails. Reporting the whole limit as used leaves ExecuteTx nothing to refund; the
  // value stays with the sender.
  if (code.empty()) {
    receipt.Success = false;
    receipt.Error = "no code at address " + tx.To.Hex();
    receipt.GasUsed = tx.GasLimit;
    return;
  }
  // The call data is not handed to the code.
  vm::ExecutionResult out =
      RunContract(stateDB_, tx.From, tx.To, value, tx.GasLimit, std::move(code));
  receipt.GasUsed = out.GasUsed;
  receipt.Logs = std::move(out.Logs);
  if (out.Err) {
    receipt.Success = false;
    receipt.Error = out.Err.message();
    return;
  }
  // The contract ran before the value arrived.
  if (value.Sign() > 0) {
    if (auto err = stateDB_.Transfer(tx.From, tx.To, value)) {
      receipt.Success = false;
      receipt.Error = err.message();
      return;
    }
  }
  receipt.Success = true;
  receipt.ReturnData = std::move(out.ReturnData);
}

Result<types::Receipt> Executor::ExecutePrivateTx(const types::PrivateTransaction& ptx) {
  types::Receipt receipt;
  receipt.TxHash = types::PrivateTxHash(ptx);
  // All inputs are checked before the first key image is recorded, so a transaction refused for
  // one spent input does not mark its other inputs as spent.
  for (const types::TxInput& in : ptx.Inputs) {
    if (stateDB_.HasKeyImage(in.KeyImage)) {
      receipt.Success = false;
      receipt.Error = "double spend: key image already used";
      receipt.GasUsed = ptx.GasLimit;
      return receipt;
    }
  }
  for (const types::TxInput& in : ptx.Inputs) stateDB_.AddKeyImage(in.KeyImage);
  uint64_t gas = MulAddSaturating(kPrivateTxGasPerInput, ptx.Inputs.size(), kPrivateTxBaseGas);
  gas = MulAddSaturating(kPrivateTxGasPerOutput, ptx.Outputs.size(), gas);
  receipt.Success = true;
  receipt.GasUsed = std::min(ptx.GasLimit, gas);
  return receipt;
}

Result<std::vector<types::Receipt>> Executor::ExecuteBlock(const types::Block& block,
                                                           const BigInt& blockReward) {
  if (!block.Header) return Fail(Wrap(storage::ErrMissingHeader, "invalid block"));
  const types::BlockHeader& header = *block.Header;
  const types::Hash blockHash = types::HeaderHash(header);

  const state::StateSnapshot snapshot = stateDB_.Snapshot();
  // Every refusal after the snapshot must go through here; a bare return would leave the effects
  // of the earlier transactions in the state.
  auto refuse = [&](const Error& err) {
    stateDB_.RevertToSnapshot(snapshot);
    return Fail(err);
  };

  std::vector<types::Receipt> receipts;
  receipts.reserve(block.Transactions.size() + block.PrivateTransactions.size());
  for (const auto& tx : block.Transactions) {
    if (!tx) return refuse(Errorf("invalid block: missing transaction"));
    auto receipt = ExecuteTx(*tx);
    if (!receipt) return refuse(Wrapf(receipt.error(), "tx {}", types::TxHash(*tx).Hex()));
    receipt->BlockHash = blockHash;
    receipt->Height = header.Height;
    receipts.push_back(std::move(*receipt));
  }
  if (auto err = FinishBlock(block, blockHash, blockReward, receipts)) return refuse(err);
  return receipts;
}

// Reads the header unchecked, so the caller must have made sure it is there. The reward comes
// after all transactions, so the validator cannot spend it in the same block. On an error,
// receipts may already hold entries of this block.
Error Executor::FinishBlock(const types::Block& block, const types::Hash& blockHash,
                            const BigInt& reward, std::vector<types::Receipt>& receipts) {
  const types::BlockHeader& header = *block.Header;
  for (const auto& ptx : block.PrivateTransactions) {
    if (!ptx) return Errorf("invalid block: missing private transaction");
    auto receipt = ExecutePrivateTx(*ptx);
    if (!receipt) return Wrapf(receipt.error(), "private tx {}", types::PrivateTxHash(*ptx).Hex());
    receipt->BlockHash = blockHash;
    receipt->Height = header.Height;
    receipts.push_back(std::move(*receipt));
  }
  if (auto err = ApplyBlockReward(header.ValidatorAddr, reward)) return Wrap(err, "block reward");
  return {};
}

Error Executor::ApplyBlockReward(const types::Address& validator, const BigInt& reward) {
  return stateDB_.AddBalance(validator, reward);
}

}  // namespace orvane::blockchain
