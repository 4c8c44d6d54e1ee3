/*
 * Executes blocks on the contract machine and writes their effects to the shared world state.
 * ExecuteBlock moves the work to a deep stack, where executeBlock sets the block context, runs the
 * public transactions one by one and leaves private transactions and the reward to chainOwn_.
 * ExecuteTx runs a transaction against backend_, gets back a diff and applies it to stateDB_
 * before the next one starts. Snapshots around each diff and around the whole block undo partial
 * work on failure. BeginBlock has to come before ExecuteTx, which reads the context it sets.
 */
#include "core/blockchain/evm_executor.hpp"

#include <algorithm>
#include <utility>

#include "core/blockchain/state_backend.hpp"
#include "core/evm/executor.hpp"
#include "core/evm/transaction.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"

namespace orvane::blockchain {
namespace {

const Error ErrInsufficientFunds = Error::New("insufficient funds for gas * price + value");

BigInt ToBigInt(const evm::Uint256& v) {
  const auto bytes = v.Bytes();
  return BigInt::FromBytes(bytes);
}

// Wrapping ErrTxRefused lets callers tell a transaction that was refused from one that ran and
// failed.
Error Refused(const std::string& why) { return Wrap(ErrTxRefused, why); }

// The sender pays the gas it uses at its price; the fee goes to nobody, as under rules 0.
class ChainFees final : public evm::FeeRules {
 public:
  Error Charge(const evm::Transaction& tx, evm::Overlay& state) override {
    const evm::Uint256 gas = tx.gas_price * evm::Uint256(tx.gas_limit);  // below 2^128
    const evm::Uint256 needed = gas + tx.value;
    // A sum below one of its parts has wrapped past 256 bits: gas 5 plus a value of 2^256 - 1
    // gives 4. The value is only checked here; the next line takes just the gas.
    if (needed < gas || state.Balance(tx.sender) < needed) return ErrInsufficientFunds;
    state.SubBalance(tx.sender, gas);
    return {};
  }
  void Settle(const evm::Transaction& tx, uint64_t gas_used, evm::Overlay& state) override {
    // With a limit of 50000, a price of 2 and 21000 used, Charge took 100000 and 58000 goes back,
    // so the sender pays 42000. The gas used must not exceed the limit, or the subtraction wraps.
    state.AddBalance(tx.sender, tx.gas_price * evm::Uint256(tx.gas_limit - gas_used));
  }
};

}  // namespace

EvmExecutor::EvmExecutor(state::StateDB& sdb, const storage::ChainDB* chainDB,
                         EvmChainConfig config)
    : stateDB_(sdb),
      chainDB_(chainDB),
      config_(config),
      chainOwn_(sdb, 21000),
      backend_(std::make_unique<StateBackend>(sdb, chainDB)) {
  // These two are the same for every block; BeginBlock fills in the rest.
  block_.gas_limit = config_.BlockGasLimit;
  block_.chain_id = evm::Uint256(config_.ChainID);
}

EvmExecutor::~EvmExecutor() = default;

void EvmExecutor::BeginBlock(const types::BlockHeader& header) {
  block_.number = header.Height;
  block_.timestamp = static_cast<uint64_t>(std::max<int64_t>(header.Timestamp, 0));
  block_.coinbase = header.ValidatorAddr;
  block_.prevrandao = header.PrevBlockHash;
  backend_->SetBlock(header.Height, header.PrevBlockHash);
}

Result<types::Receipt> EvmExecutor::ExecuteTx(const types::Transaction& tx) {
  if (!tx.Value) return Fail(Refused("invalid value: missing"));
  if (tx.Value->Sign() < 0) return Fail(Refused("invalid value: negative"));
  // Has to come before WordOf, as the machine's words hold 256 bits: 2^256 needs 257 and is
  // refused.
  if (tx.Value->BitLen() > 256) return Fail(Refused("invalid value: past 256 bits"));

  evm::Transaction etx;
  etx.sender = tx.From;
  if (!tx.IsContractCreation()) etx.to = tx.To;
  etx.nonce = tx.Nonce;
  etx.gas_limit = tx.GasLimit;
  etx.value = WordOf(*tx.Value);
  etx.data = tx.Data;
  etx.gas_price = evm::Uint256(tx.GasPrice);
  ChainFees fees;
  auto result = evm::ExecuteTransaction(*backend_, block_, etx, fees);
  // A refused transaction gets no receipt. One that ran and failed gets a receipt with its error
  // and gas, and its diff is still applied below.
  if (!result) return Fail(Refused(result.error().message()));

  types::Receipt receipt;
  receipt.TxHash = types::TxHash(tx);
  receipt.GasUsed = result->gas_used;
  receipt.Success = result->status == evm::Status::kSuccess;
  if (!receipt.Success) {
    receipt.Error = RunFailureText(result->status);
  }
  // Follows from sender and nonce alone, and is set even when the creation failed.
  if (tx.IsContractCreation()) receipt.ContractAddress = evm::CreateAddress(tx.From, tx.Nonce);
  receipt.ReturnData = std::move(result->output);
  receipt.Logs.reserve(result->logs.size());
  for (auto& log : result->logs) {
    receipt.Logs.push_back(types::Log{log.address, std::move(log.topics), std::move(log.data)});
  }

  // The diff is applied as one step: a write the state refuses undoes the others.
  const state::StateSnapshot before = stateDB_.Snapshot();
  auto fail = [&](const Error& err) {
    stateDB_.RevertToSnapshot(before);
    return Fail(Wrap(err, "apply state changes"));
  };
  for (const evm::AccountChange& change : result->diff.changed) {
    // Must come before the slot writes below, or it would wipe the new values as well.
    if (change.storage_reset) stateDB_.ClearStorage(change.address);
    // Starting from the stored account keeps the fields that the change does not carry.
    types::Account account = stateDB_.GetOrCreateAccount(change.address);
    account.Address = change.address;
    account.Nonce = change.nonce;
    account.Balance = ToBigInt(change.balance);
    if (auto err = stateDB_.SetAccount(account)) return fail(err);
    if (change.new_code) {
      if (auto err = stateDB_.SetCode(change.address, *change.new_code)) return fail(err);
    }
    for (const auto& [slot, value] : change.storage) {
      if (auto err =
              stateDB_.SetStorage(change.address, evm::WordToHash(slot), evm::WordToHash(value))) {
        return fail(err);
      }
    }
  }
  for (const types::Address& addr : result->diff.deleted) stateDB_.DeleteAccount(addr);
  return receipt;
}

Result<std::vector<types::Receipt>> EvmExecutor::ExecuteBlock(const types::Block& block,
                                                              const BigInt& reward) {
  Result<std::vector<types::Receipt>> out;
  // The result is captured by reference, so RunBlockWork may return only when the work is done.
  RunBlockWork([&] { out = executeBlock(block, reward); });
  return out;
}

void EvmExecutor::RunBlockWork(const std::function<void()>& work) { evm::RunOnDeepStack(work); }

Result<std::vector<types::Receipt>> EvmExecutor::executeBlock(const types::Block& block,
                                                              const BigInt& reward) {
  if (!block.Header) return Fail(Wrap(storage::ErrMissingHeader, "invalid block"));
  const types::BlockHeader& header = *block.Header;
  const types::Hash blockHash = types::HeaderHash(header);

  // Taken before the first transaction, so a refusal at any later point also undoes the
  // transactions already applied.
  const state::StateSnapshot snapshot = stateDB_.Snapshot();
  auto refuse = [&](const Error& err) {
    stateDB_.RevertToSnapshot(snapshot);
    return Fail(err);
  };

  BeginBlock(header);
  // Blocks that build on this one before it is stored (a change of branch) find it as parent.
  backend_->Remember(blockHash, header.Height, header.PrevBlockHash);
  std::vector<types::Receipt> receipts;
  receipts.reserve(block.Transactions.size() + block.PrivateTransactions.size());
  uint64_t gas = 0;
  for (const auto& tx : block.Transactions) {
    if (!tx) return refuse(Errorf("invalid block: missing transaction"));
    auto receipt = ExecuteTx(*tx);
    if (!receipt) return refuse(Wrapf(receipt.error(), "tx {}", types::TxHash(*tx).Hex()));
    gas += receipt->GasUsed;  // each at most the block gas limit: no overflow
    // Gas used is known only after a run. With a limit of 30,000,000, two transactions using
    // 20,000,000 each refuse the block at the second, and the first is undone too.
    if (gas > config_.BlockGasLimit) {
      return refuse(
          Errorf("block uses {} gas, more than the limit {}", gas, config_.BlockGasLimit));
    }
    receipt->BlockHash = blockHash;
    receipt->Height = header.Height;
    receipts.push_back(std::move(*receipt));
  }
  // Private transactions and the reward are the same under both rules.
  if (auto err = chainOwn_.FinishBlock(block, blockHash, reward, receipts)) return refuse(err);
  return receipts;
}

Error EvmExecutor::ApplyBlockReward(const types::Address& validator, const BigInt& reward) {
  return chainOwn_.ApplyBlockReward(validator, reward);
}

}  // namespace orvane::blockchain
