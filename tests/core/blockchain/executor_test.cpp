/*
 * Runs plain transfers, contract creations, private transactions and whole blocks through
 * Executor, then checks both the receipt and the state left in the StateDB the executor was built
 * on. Three outcomes are kept apart: a successful receipt, a failed receipt, which may still cost
 * gas and a nonce, and an error, which leaves the accounts as they were. State carries over
 * between calls on one StateDB, so a sender's nonces must follow on from each other. One test
 * replays its transfers with StepByStep on a second StateDB and compares the state roots after
 * each.
 */
#include "core/blockchain/executor.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/common/hex.hpp"
#include "core/state/state_db.hpp"
#include "core/blockchain/executor_fixture.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

using types::Address;
using types::Receipt;
using types::Transaction;

using namespace fixture;

// gasLimit comes before gasPrice, and nonce, gasLimit and gasPrice share one type, so swapped
// arguments still compile. Data is left unset, which keeps the result a plain transfer or, with
// the zero address as receiver, a creation without code.
Transaction Tx(const Address& from, const Address& to, BigInt value, uint64_t nonce,
               uint64_t gasLimit, uint64_t gasPrice) {
  Transaction tx;
  tx.From = from;
  tx.To = to;
  tx.Value = std::move(value);
  tx.Nonce = nonce;
  tx.GasLimit = gasLimit;
  tx.GasPrice = gasPrice;
  return tx;
}

// GoogleTest builds a new fixture for each test, so balances, nonces and key images do not leak
// from one test to the next.
class ExecutorTest : public ::testing::Test {
 protected:
  void fund(const Address& a, const BigInt& amount) { ASSERT_OK(sdb_.AddBalance(a, amount)); }

  // Must stay declared above executor_, since members are initialised in declaration order and
  // executor_ is constructed from it.
  state::StateDB sdb_;
  Executor executor_{sdb_, kBaseGas};
};

TEST_F(ExecutorTest, PlainTransferChargesGasAndRefundsTheRest) {
  struct Case {
    uint64_t gasLimit, gasPrice;
    int64_t value;
    int64_t senderAfter;  // from a balance of 100000
  } cases[] = {
      {21000, 2, 5, 100000 - 5 - 42000},
      {30000, 2, 5, 100000 - 5 - 42000},  // 9000 unused gas refunded
      {20000, 1, 5, 100000 - 5 - 20000},  // below the base cost: pays the limit, no refund
      {21000, 0, 7, 100000 - 7},
      {21000, 1, 0, 100000 - 21000},
  };
  // Each row gets its own state, because every transaction here uses nonce 0 and senderAfter
  // counts from a fresh 100000. For the second row, 30000 * 2 = 60000 is the most the gas can
  // cost, 9000 * 2 = 18000 comes back, and 100000 - 42000 - 5 = 57995 remains.
  for (const auto& c : cases) {
    state::StateDB sdb;
    Executor executor(sdb, kBaseGas);
    ASSERT_OK(sdb.AddBalance(kAlice, BigInt(100000)));
    Transaction tx = Tx(kAlice, kBob, BigInt(c.value), 0, c.gasLimit, c.gasPrice);
    auto r = executor.ExecuteTx(tx);
    ASSERT_OK(r);
    EXPECT_TRUE(r->Success) << r->Error;
    EXPECT_EQ(r->Error, "");
    // Holds for the row with limit 20000 too: the receipt reports the base cost of 21000 although
    // the sender pays for only 20000.
    EXPECT_EQ(r->GasUsed, kBaseGas);
    EXPECT_EQ(r->TxHash, types::TxHash(tx));
    EXPECT_EQ(sdb.GetBalance(kAlice), BigInt(c.senderAfter)) << c.gasLimit << " " << c.gasPrice;
    EXPECT_EQ(sdb.GetBalance(kBob), BigInt(c.value));
    EXPECT_TRUE(sdb.GetAccount(kBob));  // stored even for a zero value
    EXPECT_EQ(sdb.GetNonce(kAlice), 1u);
    EXPECT_EQ(sdb.GetNonce(kBob), 0u);
  }
}

TEST_F(ExecutorTest, SenderWhoCanPayGasButNotValue) {
  // Gas costs 21000 * 2 = 42000 and the value is 5, so the sender is exactly 1 short of the 42005
  // needed.
  fund(kAlice, BigInt(42000 + 4));
  auto r = executor_.ExecuteTx(Tx(kAlice, kBob, BigInt(5), 0, 21000, 2));
  ASSERT_OK(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "insufficient balance for gas + value");
  EXPECT_EQ(r->GasUsed, 21000u);
  // The gas is taken in full and the value is not, which leaves 42004 - 42000 = 4. The nonce moves
  // as well, so the same transaction cannot be charged twice.
  EXPECT_EQ(sdb_.GetBalance(kAlice), BigInt(4));
  EXPECT_EQ(sdb_.GetNonce(kAlice), 1u);
  EXPECT_FALSE(sdb_.GetAccount(kBob));
}

// Unlike the case where gas is covered but the value is not, nothing is charged here and the nonce
// stays, yet the result is still a receipt and not an error. In the second row the gas costs 2^63
// * 4 = 2^65, twice the balance of 2^64. In the third it is just under 2^128, against a balance of
// 2^127.
TEST_F(ExecutorTest, SenderWhoCannotPayGasChangesNothing) {
  struct Case {
    uint64_t gasLimit, gasPrice;
    BigInt balance;
  } cases[] = {
      {21000, 2, BigInt(41999)},
      // The product exceeds 64 bits; wrapping would make it 0 and let the sender through.
      {uint64_t{1} << 63, 4, BigInt::Pow(BigInt(2), 64)},
      {UINT64_MAX, UINT64_MAX, BigInt::Pow(BigInt(2), 127)},
  };
  for (const auto& c : cases) {
    state::StateDB sdb;
    Executor executor(sdb, kBaseGas);
    ASSERT_OK(sdb.AddBalance(kAlice, c.balance));
    auto root = sdb.StateRoot();
    auto r = executor.ExecuteTx(Tx(kAlice, kBob, BigInt(0), 0, c.gasLimit, c.gasPrice));
    ASSERT_OK(r);
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Error, "insufficient balance for gas + value");
    // The receipt reports the whole limit as used even though no balance was touched.
    EXPECT_EQ(r->GasUsed, c.gasLimit);
    EXPECT_EQ(sdb.StateRoot(), root);
    EXPECT_EQ(sdb.GetNonce(kAlice), 0u);
  }
}

// A wrong nonce or an unusable value gives an error and no receipt, in contrast to a sender who is
// short of funds.
TEST_F(ExecutorTest, RefusalsChangeNothing) {
  fund(kAlice, BigInt(1000000));
  auto root = sdb_.StateRoot();
  Transaction ahead = Tx(kAlice, kBob, BigInt(1), 1, 21000, 1);
  Transaction missing = Tx(kAlice, kBob, BigInt(1), 0, 21000, 1);
  // A value that is absent is a different case from a value of zero, which is accepted.
  missing.Value.reset();
  Transaction negative = Tx(kAlice, kBob, BigInt(-1), 0, 21000, 1);
  struct Case {
    const Transaction* tx;
    std::string want;
  } cases[] = {
      {&ahead, "invalid nonce: got 1, want 0"},
      {&missing, "invalid value: missing"},
      {&negative, "invalid value: negative"},
  };
  for (const auto& c : cases) {
    auto r = executor_.ExecuteTx(*c.tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(sdb_.StateRoot(), root);
  }
  // An account that does not exist has nonce 0.
  auto r = executor_.ExecuteTx(Tx(kBob, kAlice, BigInt(0), 3, 0, 0));
  // Value, gas limit and gas price are all 0 in this transaction, so the nonce is the only thing
  // left to object to.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid nonce: got 3, want 0");
}

// Applies a plain transfer one state operation at a time, as the steps read.
void StepByStep(state::StateDB& sdb, const Transaction& tx, uint64_t baseGas) {
  // Multiplied as BigInt because the product of two 64-bit numbers can need 128 bits.
  BigInt gasCost = BigInt(tx.GasLimit) * BigInt(tx.GasPrice);
  BigInt balance = sdb.GetBalance(tx.From);
  // Gas is priced at the full limit here, before any refund, so a sender must be able to cover the
  // limit even if less gas is used in the end.
  if (balance < gasCost + *tx.Value) {
    if (balance >= gasCost) {
      ASSERT_OK(sdb.SubBalance(tx.From, gasCost));
      ASSERT_OK(sdb.IncrementNonce(tx.From));
    }
    return;
  }
  ASSERT_OK(sdb.SubBalance(tx.From, gasCost));
  ASSERT_OK(sdb.Transfer(tx.From, tx.To, *tx.Value));
  // Without this check the unsigned subtraction below would wrap: a limit of 10 minus a base of
  // 21000 would become a huge refund.
  if (baseGas < tx.GasLimit) {
    ASSERT_OK(sdb.AddBalance(tx.From, BigInt(tx.GasLimit - baseGas) * BigInt(tx.GasPrice)));
  }
  ASSERT_OK(sdb.IncrementNonce(tx.From));
}

// The executor and StepByStep start from equal balances and get the same transactions, so equal
// roots mean equal accounts. The order matters: kBob holds just 5 from the first transfer when he
// fails to pay 21000 gas, and the oversized transfer with nonce 3 must still use up that nonce, or
// the last one with nonce 4 would be refused.
TEST_F(ExecutorTest, TransfersLeaveTheSameStateAsTheSingleSteps) {
  std::vector<Transaction> txs = {
      Tx(kAlice, kBob, BigInt(5), 0, 21000, 2),
      Tx(kAlice, kAlice, BigInt(70), 1, 50000, 3),  // to oneself
      Tx(kAlice, Addr(0xc0), BigInt(0), 2, 21000, 0),
      Tx(kBob, kAlice, BigInt(6), 0, 21000, 1),  // cannot pay the gas: nothing happens
      Tx(kAlice, kBob, BigInt(1) + BigInt::Pow(BigInt(10), 30), 3, 21000, 1),  // gas only
      Tx(kAlice, Addr(0xc1), BigInt(11), 4, 10, 9),
  };
  state::StateDB reference;
  fund(kAlice, BigInt(10000000));
  ASSERT_OK(reference.AddBalance(kAlice, BigInt(10000000)));
  for (const auto& tx : txs) {
    ASSERT_OK(executor_.ExecuteTx(tx));
    StepByStep(reference, tx, kBaseGas);
    // Compared after every transaction, so a mismatch points at the transfer that caused it and
    // not at the end of the list.
    EXPECT_EQ(sdb_.StateRoot(), reference.StateRoot()) << "nonce " << tx.Nonce;
  }
}

TEST_F(ExecutorTest, PrivateTransactionsRecordKeyImages) {
  auto image = [](uint8_t b) {
    types::Hash h;
    h.bytes.fill(b);
    return h;
  };
  // Builds the same transaction for the same arguments, which lets the test hash a second copy and
  // compare it with the receipt. Outputs are left at their defaults, as only their number matters
  // here.
  auto ptx = [&](std::vector<uint8_t> images, size_t outputs, uint64_t gasLimit) {
    types::PrivateTransaction p;
    for (uint8_t b : images) p.Inputs.push_back({image(b), {}, {}});
    p.Outputs.resize(outputs);
    p.GasLimit = gasLimit;
    return p;
  };

  auto root = sdb_.StateRoot();
  auto r = executor_.ExecutePrivateTx(ptx({1, 2}, 3, 100000));
  ASSERT_OK(r);
  EXPECT_TRUE(r->Success);
  // The expected figures fit 50000 plus 10000 per input and 5000 per output: 50000 + 20000 + 15000
  // = 85000.
  EXPECT_EQ(r->GasUsed, 85000u);
  EXPECT_EQ(r->TxHash, types::PrivateTxHash(ptx({1, 2}, 3, 100000)));
  EXPECT_TRUE(sdb_.HasKeyImage(image(1)));
  EXPECT_TRUE(sdb_.HasKeyImage(image(2)));
  // Key images are stored by now and the root is still the same, so a root comparison cannot show
  // whether one was recorded. That has to be asked with HasKeyImage.
  EXPECT_EQ(sdb_.StateRoot(), root);  // no balance moves

  r = executor_.ExecutePrivateTx(ptx({3, 4}, 3, 60000));
  ASSERT_OK(r);
  // The same shape would cost 85000, so the gas used is capped at the limit.
  EXPECT_EQ(r->GasUsed, 60000u);

  // Reusing image 2 fails the whole transaction: image 5 is not recorded either.
  r = executor_.ExecutePrivateTx(ptx({5, 2}, 1, 70000));
  ASSERT_OK(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "double spend: key image already used");
  EXPECT_EQ(r->GasUsed, 70000u);
  EXPECT_FALSE(sdb_.HasKeyImage(image(5)));

  // The same image twice within one transaction is only checked against earlier ones.
  r = executor_.ExecutePrivateTx(ptx({6, 6}, 0, 1000000));
  ASSERT_OK(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->GasUsed, 70000u);
}

// The fixed addresses pin the derivation from sender and nonce. A change to it would move every
// contract created afterwards, even if the function stayed consistent with itself.
TEST(ContractAddressTest, KnownAddresses) {
  EXPECT_EQ(contractAddress(Addr(0x11), 0).Hex(), "0xf543fc987698cc4a46b2b039ae24ffe5196344a4");
  EXPECT_EQ(contractAddress(Addr(0x11), 1).Hex(), "0x5f9065b98dc6d1ecd99c9400c1f2b4df7af5d09e");
  EXPECT_EQ(contractAddress(Addr(0x11), 1), contractAddress(Addr(0x11), 1));
  EXPECT_NE(contractAddress(Addr(0x11), 0), contractAddress(Addr(0x12), 0));
}

// The zero address as receiver turns the transaction into a creation.
TEST_F(ExecutorTest, CreationWithoutCodeMovesTheValueAndUsesNoGas) {
  fund(kAlice, BigInt(1000000));
  auto r = executor_.ExecuteTx(Tx(kAlice, Address{}, BigInt(300), 0, 50000, 2));
  ASSERT_OK(r);
  EXPECT_TRUE(r->Success) << r->Error;
  EXPECT_EQ(r->GasUsed, 0u);
  // The address comes from the nonce the transaction carried, 0, and not from the sender's nonce
  // after execution, which is already 1.
  Address created = contractAddress(kAlice, 0);
  EXPECT_EQ(r->ContractAddress, created);
  EXPECT_EQ(sdb_.GetBalance(created), BigInt(300));
  EXPECT_TRUE(sdb_.GetCode(created).empty());
  EXPECT_FALSE(sdb_.GetAccount(created)->IsContract());
  EXPECT_EQ(sdb_.GetBalance(kAlice), BigInt(1000000 - 300));  // all gas refunded
  EXPECT_EQ(sdb_.GetNonce(kAlice), 1u);

  // The next creation uses the next nonce, so a new address.
  r = executor_.ExecuteTx(Tx(kAlice, Address{}, BigInt(1), 1, 50000, 2));
  ASSERT_OK(r);
  EXPECT_EQ(r->ContractAddress, contractAddress(kAlice, 1));
}

// Data is what makes this a call. The same transfer without it would succeed, as an account
// without code can receive value.
TEST_F(ExecutorTest, CallToAddressWithoutCodeFails) {
  fund(kAlice, BigInt(1000000));
  Transaction tx = Tx(kAlice, kBob, BigInt(50), 0, 30000, 2);
  tx.Data = {0x01, 0x02};
  auto r = executor_.ExecuteTx(tx);
  ASSERT_OK(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "no code at address " + kBob.Hex());
  EXPECT_EQ(r->GasUsed, 30000u);
  EXPECT_EQ(sdb_.GetBalance(kAlice), BigInt(1000000 - 60000));  // value stays, no refund
  EXPECT_EQ(sdb_.GetBalance(kBob), BigInt(0));
  EXPECT_EQ(sdb_.GetNonce(kAlice), 1u);
}

TEST_F(ExecutorTest, BlockReceiptsAndReward) {
  fund(kAlice, BigInt(1000000));
  types::BlockHeader h;
  h.Version = 1;
  h.Height = 9;
  h.ValidatorAddr = kValidator;
  std::vector<std::shared_ptr<Transaction>> txs;
  for (uint64_t n = 0; n < 3; ++n) {
    txs.push_back(std::make_shared<Transaction>(Tx(kAlice, kBob, BigInt(10), n, 21000, 1)));
  }
  types::Block block = types::NewBlock(h, txs);
  types::PrivateTransaction ptx;
  ptx.Inputs.push_back({});
  ptx.GasLimit = 100000;
  block.PrivateTransactions.push_back(std::make_shared<types::PrivateTransaction>(ptx));

  auto receipts = executor_.ExecuteBlock(block, BigInt(1000));
  ASSERT_OK(receipts);
  // Three plain transactions and one private one. Receipts follow that order, so index 3 is the
  // private transaction.
  ASSERT_EQ(receipts->size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*receipts)[i].TxHash, types::TxHash(*txs[i]));
    EXPECT_TRUE((*receipts)[i].Success);
  }
  EXPECT_EQ((*receipts)[3].TxHash, types::PrivateTxHash(ptx));
  EXPECT_EQ((*receipts)[3].GasUsed, 60000u);
  for (const Receipt& r : *receipts) {
    EXPECT_EQ(r.BlockHash, types::HeaderHash(h));
    EXPECT_EQ(r.Height, 9u);
  }
  EXPECT_EQ(sdb_.GetBalance(kBob), BigInt(30));
  EXPECT_EQ(sdb_.GetBalance(kValidator), BigInt(1000));  // paid once; fees go to nobody
  // Each transfer costs 21000 gas at price 1 plus the value of 10, hence 21010.
  EXPECT_EQ(sdb_.GetBalance(kAlice), BigInt(1000000 - 3 * 21010));

  // An empty block is paid as well.
  auto empty = executor_.ExecuteBlock(types::NewBlock(h, {}), BigInt(1000));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(sdb_.GetBalance(kValidator), BigInt(2000));
}

// The first transaction is good and the second is refused, so the block has to undo work already
// done. The "want 1" in the error shows that the first one had run and moved the nonce before the
// accounts were restored.
TEST_F(ExecutorTest, RefusedTransactionRestoresTheBlocksAccounts) {
  fund(kAlice, BigInt(1000000));
  auto root = sdb_.StateRoot();
  types::BlockHeader h;
  h.Height = 1;
  h.ValidatorAddr = kValidator;
  auto good = std::make_shared<Transaction>(Tx(kAlice, kBob, BigInt(10), 0, 21000, 1));
  auto ahead = std::make_shared<Transaction>(Tx(kAlice, kBob, BigInt(10), 5, 21000, 1));
  types::Block block = types::NewBlock(h, {good, ahead});
  types::PrivateTransaction ptx;
  ptx.Inputs.push_back({});
  block.PrivateTransactions.push_back(std::make_shared<types::PrivateTransaction>(ptx));

  auto receipts = executor_.ExecuteBlock(block, BigInt(1000));
  ASSERT_FALSE(receipts);
  EXPECT_EQ(receipts.error().message(),
            "tx " + types::TxHash(*ahead).Hex() + ": invalid nonce: got 5, want 1");
  EXPECT_EQ(sdb_.StateRoot(), root);
  EXPECT_EQ(sdb_.GetBalance(kAlice), BigInt(1000000));
  EXPECT_EQ(sdb_.GetBalance(kValidator), BigInt(0));
  // The private transaction's only input has the all-default key image, so this is the one to look
  // for. The root check above would not notice it.
  EXPECT_FALSE(sdb_.HasKeyImage(types::Hash{}));  // private transactions never ran

  // A default-constructed block is refused with an error, and no reward changes the state.
  auto headless = executor_.ExecuteBlock(types::Block{}, BigInt(1000));
  ASSERT_FALSE(headless);
  EXPECT_EQ(sdb_.StateRoot(), root);
}

}  // namespace
}  // namespace orvane::blockchain
