// The rules-1 executor with the compiler's own bytecode: storage that outlives a block, logs,
// return and revert data, addresses, the block context and the fees; and a change of branch
// that takes storage and the state root back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/abi/artifact.hpp"
#include "core/abi/revert.hpp"
#include "core/abi/signature.hpp"
#include "core/blockchain/builder.hpp"
#include "core/blockchain/chain.hpp"
#include "core/blockchain/chain_fixture.hpp"
#include "core/blockchain/evm_executor.hpp"
#include "core/blockchain/executor_fixture.hpp"
#include "core/blockchain/importer.hpp"
#include "core/blockchain/node_fixture.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/pos.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/digest.hpp"
#include "core/evm/executor.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

using types::Address;
using types::Bytes;
using types::Hash;
using TxRef = std::shared_ptr<types::Transaction>;

constexpr uint64_t kChainID = 7'734'919'262;
constexpr uint64_t kBlockGas = 10'000'000;
constexpr uint64_t kTxGas = 3'000'000;
const Address kAlice = fixture::kAlice;
const Address kBob = fixture::kBob;
const Address kValidator = fixture::kValidator;

abi::Artifact Load(const std::string& file, std::string_view contract = {}) {
  auto a = abi::LoadArtifact((testutil::TestDataDir() / "contracts" / file).string(), contract);
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  return a ? *a : abi::Artifact{};
}

Bytes Deploy(const std::string& file, std::vector<abi::Value> args = {}) {
  auto data = abi::DeployData(Load(file), args);
  EXPECT_TRUE(data) << (data ? "" : data.error().message());
  return data.value_or(Bytes{});
}

// Call data for a signature as people write it, "transfer(address,uint256)".
Bytes Call(std::string_view signature, std::vector<abi::Value> args = {}) {
  auto f = abi::ParseFunctionSignature(signature);
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  auto data = abi::EncodeCall(*f, args);
  EXPECT_TRUE(data) << (data ? "" : data.error().message());
  return data.value_or(Bytes{});
}

// Big-endian and padded on the left, as the EVM keeps numbers in storage: Word(2) has 2 in its
// last byte. The sign is not kept, so v must not be negative.
Hash Word(const BigInt& v) {
  Hash h;
  v.FillMagnitudeBytes(h.bytes);
  return h;
}

Bytes WordBytes(const BigInt& v) {
  const Hash h = Word(v);
  return Bytes(h.bytes.begin(), h.bytes.end());
}

// An address has 20 bytes and a word 32, so it is copied to offset 32 - 20 = 12. Indexed address
// arguments look like this in a log's topics.
Hash AddressWord(const Address& a) {
  Hash h;
  std::copy(a.bytes.begin(), a.bytes.end(), h.bytes.begin() + 12);
  return h;
}

Hash Keccak(std::span<const uint8_t> data) {
  const auto d = crypto::Keccak256Digest(data);
  Hash h;
  std::copy(d.begin(), d.end(), h.bytes.begin());
  return h;
}

// Topic 0 of a Solidity event is the Keccak-256 of its signature, written without spaces,
// parameter names or the word indexed. One different character gives an unrelated topic.
Hash EventTopic(std::string_view signature) {
  return Keccak({reinterpret_cast<const uint8_t*>(signature.data()), signature.size()});
}

// Where Solidity keeps mapping[key] of a mapping declared at slot.
Hash MappingSlot(const Address& key, uint64_t slot) {
  // The hash covers 64 bytes: the key padded on the left to 32, then the slot number as a
  // big-endian word. Only the last byte of the number is written, so slot must be below 256; slot
  // 3 puts 3 in pre[63].
  Bytes pre(64, 0);
  std::copy(key.bytes.begin(), key.bytes.end(), pre.begin() + 12);
  pre[63] = static_cast<uint8_t>(slot);
  return Keccak(pre);
}

// The inverse of AddressWord for return data. Anything but exactly 32 bytes gives a default
// address, so a failed call leads to a failed comparison and not to a read past the end.
Address ReturnedAddress(const Bytes& data) {
  Address a;
  if (data.size() == 32) std::copy(data.begin() + 12, data.end(), a.bytes.begin());
  return a;
}

// Creation code that stores `runtime` as the contract's code.
Bytes InitCodeFor(const Bytes& runtime) {
  // The prefix is 12 bytes long, which is why 12 is also the offset where the runtime starts. The
  // length n has to fit in one byte, so runtime may have at most 255 bytes; the block context
  // test's has 7 * 5 + 2 * 9 + 6 = 59.
  const auto n = static_cast<uint8_t>(runtime.size());
  Bytes code = {0x60, n, 0x60, 12, 0x60, 0, 0x39, 0x60, n, 0x60, 0, 0xf3};
  code.insert(code.end(), runtime.begin(), runtime.end());
  return code;
}

// Plays a chain without storing blocks: the fixture keeps the sender's next nonce, the height and
// the last block's hash, and the StateDB carries accounts and storage from one Run to the next.
// Alice starts with 10^20.
class EvmExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(sdb_.AddBalance(kAlice, BigInt::Pow(BigInt(10), 20))); }

  // Takes the nonce when the transaction is built, not when it runs. Transactions must therefore
  // run in the order they were built, and one that is built but not accepted leaves a gap that a
  // test has to close by setting Nonce itself.
  TxRef Tx(const Address& to, Bytes data, uint64_t value = 0, uint64_t gas = kTxGas) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From = kAlice;
    tx->To = to;
    tx->Value = BigInt(value);
    tx->Nonce = nonce_++;
    tx->GasLimit = gas;
    tx->GasPrice = 2;
    tx->Data = std::move(data);
    return tx;
  }

  // Runs the next block with txs; every transaction must be accepted.
  std::vector<types::Receipt> Run(std::vector<TxRef> txs) {
    auto header = std::make_shared<types::BlockHeader>();
    header->Height = ++height_;
    header->Timestamp = 1'700'000'000 + static_cast<int64_t>(height_);
    header->ValidatorAddr = kValidator;
    header->PrevBlockHash = prev_;
    types::Block block = types::NewBlock(*header, std::move(txs));
    auto receipts = exec_.ExecuteBlock(block, BigInt(7));
    EXPECT_OK(receipts);
    // The hash is taken from the header that was executed and becomes the next block's
    // PrevBlockHash. The block at height h ends up at hashes_[h - 1].
    prev_ = types::HeaderHash(*block.Header);
    hashes_.push_back(prev_);
    return receipts.value_or(std::vector<types::Receipt>{});
  }
  types::Receipt RunOne(TxRef tx) {
    auto receipts = Run({std::move(tx)});
    return receipts.empty() ? types::Receipt{} : receipts[0];
  }
  Address DeployOK(const std::string& file, std::vector<abi::Value> args = {}) {
    const types::Receipt r = RunOne(Tx({}, Deploy(file, std::move(args))));
    EXPECT_TRUE(r.Success) << r.Error;
    return r.ContractAddress;
  }

  // Must stay above exec_, which is built from it. No ChainDB is passed to the executor here, so
  // BLOCKHASH of a block before the parent can be answered only from what it learned while running
  // earlier blocks.
  state::StateDB sdb_{types::Rules::k1};
  EvmExecutor exec_{sdb_, nullptr, EvmChainConfig{.ChainID = kChainID, .BlockGasLimit = kBlockGas}};
  uint64_t nonce_ = 0;
  uint64_t height_ = 0;
  Hash prev_;
  std::vector<Hash> hashes_;  // of the blocks run, from height 1
};

TEST_F(EvmExecutorTest, CounterIncrementsPersistAcrossBlocks) {
  const Address counter = DeployOK("Counter.json");
  EXPECT_EQ(counter, evm::CreateAddress(kAlice, 0));
  EXPECT_FALSE(sdb_.GetCode(counter).empty());

  const types::Receipt first = RunOne(Tx(counter, Call("increment()")));
  ASSERT_TRUE(first.Success) << first.Error;
  const types::Receipt second = RunOne(Tx(counter, Call("increment()")));
  ASSERT_TRUE(second.Success) << second.Error;
  EXPECT_EQ(sdb_.GetStorage(counter, Hash{}), Word(BigInt(2)));

  // NumberChanged(by indexed, old, new) of the second run: 1 -> 2 by the sender.
  ASSERT_EQ(second.Logs.size(), 1u);
  const types::Log& log = second.Logs[0];
  EXPECT_EQ(log.Address, counter);
  EXPECT_EQ(log.Topics, (std::vector<Hash>{EventTopic("NumberChanged(address,uint256,uint256)"),
                                           AddressWord(kAlice)}));
  Bytes data(64, 0);
  data[31] = 1;
  data[63] = 2;
  EXPECT_EQ(log.Data, data);

  const types::Receipt read = RunOne(Tx(counter, Call("number()")));
  ASSERT_TRUE(read.Success) << read.Error;
  EXPECT_EQ(read.ReturnData, WordBytes(BigInt(2)));
}

TEST_F(EvmExecutorTest, TokenTransferEmitsTransferAndKeepsBalancesInStorage) {
  const Address token = DeployOK(
      "Token.json",
      {abi::Value::String("Tavik Test"), abi::Value::String("TT"), abi::Value::Uint(BigInt(1000))});
  // The constructor gives the whole supply of 1000 to the deployer, so after 250 to Bob 750 are
  // left, and the sum still equals totalSupply in slot 2.
  const types::Receipt r =
      RunOne(Tx(token, Call("transfer(address,uint256)",
                            {abi::Value::Addr(kBob), abi::Value::Uint(BigInt(250))})));
  ASSERT_TRUE(r.Success) << r.Error;
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Address, token);
  EXPECT_EQ(r.Logs[0].Topics, (std::vector<Hash>{EventTopic("Transfer(address,address,uint256)"),
                                                 AddressWord(kAlice), AddressWord(kBob)}));
  EXPECT_EQ(r.Logs[0].Data, WordBytes(BigInt(250)));

  // balanceOf is the mapping at slot 3 (name, symbol, totalSupply before it).
  EXPECT_EQ(sdb_.GetStorage(token, MappingSlot(kAlice, 3)), Word(BigInt(750)));
  EXPECT_EQ(sdb_.GetStorage(token, MappingSlot(kBob, 3)), Word(BigInt(250)));
  EXPECT_EQ(sdb_.GetStorage(token, Word(BigInt(2))), Word(BigInt(1000)));

  // Too much: the require's reason comes back and nothing moves.
  const types::Receipt refused =
      RunOne(Tx(token, Call("transfer(address,uint256)",
                            {abi::Value::Addr(kBob), abi::Value::Uint(BigInt(751))})));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(abi::DecodeRevert(refused.ReturnData).reason, "insufficient balance");
  EXPECT_TRUE(refused.Logs.empty());
  EXPECT_EQ(sdb_.GetStorage(token, MappingSlot(kBob, 3)), Word(BigInt(250)));
}

TEST_F(EvmExecutorTest, FactoryCreatesChildAtTheCreate2AddressAndCallsIt) {
  const Address factory = DeployOK("Factory.json", {});
  Bytes salt(32, 0);
  salt[31] = 0x2a;
  const types::Receipt made =
      RunOne(Tx(factory, Call("deploy(bytes32,uint256)",
                              {abi::Value::FixedBytes(salt), abi::Value::Uint(BigInt(7))})));
  ASSERT_TRUE(made.Success) << made.Error << " " << abi::DecodeRevert(made.ReturnData).text;
  const Address child = ReturnedAddress(made.ReturnData);
  // CREATE2 hashes the init code together with the creator and the salt, and the init code
  // includes the constructor argument. The 7 here must be the one passed to deploy, or the address
  // would differ.
  const Bytes childInit = Deploy("Child.json", {abi::Value::Uint(BigInt(7))});
  EXPECT_EQ(child, evm::Create2Address(factory, evm::Uint256::FromBigEndian(salt), childInit));
  EXPECT_FALSE(sdb_.GetCode(child).empty());
  ASSERT_EQ(made.Logs.size(), 1u);
  EXPECT_EQ(made.Logs[0].Topics[1], AddressWord(child));

  const types::Receipt added =
      RunOne(Tx(factory, Call("addToChild(address,uint256)",
                              {abi::Value::Addr(child), abi::Value::Uint(BigInt(5))})));
  ASSERT_TRUE(added.Success) << added.Error;
  EXPECT_EQ(added.ReturnData, WordBytes(BigInt(12)));
  EXPECT_EQ(sdb_.GetStorage(child, Hash{}), Word(BigInt(12)));  // total; creator is immutable
}

TEST_F(EvmExecutorTest, RevertCarriesTheReasonAndStillCostsTheSender) {
  const Address reverter = DeployOK("Reverter.json");
  const BigInt before = sdb_.GetBalance(kAlice);
  const types::Receipt r = RunOne(Tx(reverter, Call("failWithReason()")));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "execution reverted");
  const abi::RevertReason reason = abi::DecodeRevert(r.ReturnData);
  EXPECT_EQ(reason.kind, abi::RevertKind::kError);
  EXPECT_EQ(reason.reason, "something went wrong");
  EXPECT_GT(r.GasUsed, 21000u);
  // A revert undoes the contract's changes but not the charge: the sender pays GasUsed at the gas
  // price of 2 and gets the rest of kTxGas back. nonce_ is the next nonce Tx would hand out, so
  // the failed transaction has used its own.
  EXPECT_EQ(sdb_.GetBalance(kAlice), before - BigInt(r.GasUsed * 2));
  EXPECT_EQ(sdb_.GetNonce(kAlice), nonce_);

  const types::Receipt ok = RunOne(Tx(reverter, Call("succeed()")));
  ASSERT_TRUE(ok.Success) << ok.Error;
  EXPECT_EQ(sdb_.GetStorage(reverter, Hash{}), Word(BigInt(1)));
}

TEST_F(EvmExecutorTest, CodeReadsTheBlockContext) {
  // Stores NUMBER, TIMESTAMP, COINBASE, CHAINID, GASLIMIT, BASEFEE, PREVRANDAO and
  // BLOCKHASH(NUMBER - 1), BLOCKHASH(NUMBER - 2) in eight words and returns them.
  Bytes runtime;
  // The memory offset of the next word, and at the end the size to return. Nine words take 288
  // bytes and the last starts at 256, more than one byte can express, hence a two-byte push with
  // the high byte first.
  unsigned at = 0;
  auto push2 = [&](unsigned v) {
    runtime.insert(runtime.end(), {0x61, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  };
  for (uint8_t op : {0x43, 0x42, 0x41, 0x46, 0x45, 0x48, 0x44}) {
    runtime.push_back(op);
    push2(at);
    runtime.push_back(0x52);  // MSTORE
    at += 32;
  }
  for (uint8_t back : {1, 2}) {
    // back is pushed before NUMBER because SUB takes the top of the stack and subtracts the value
    // below it.
    runtime.insert(runtime.end(), {0x60, back, 0x43, 0x03, 0x40});  // BLOCKHASH(NUMBER - back)
    push2(at);
    runtime.push_back(0x52);
    at += 32;
  }
  push2(at);
  runtime.insert(runtime.end(), {0x60, 0, 0xf3});
  // Two empty blocks put the creation at height 3 and the call at 4, so that NUMBER - 1 and NUMBER
  // - 2 are both blocks already run, with their hashes in hashes_.
  Run({});
  Run({});
  const types::Receipt deployed = RunOne(Tx({}, InitCodeFor(runtime)));
  ASSERT_TRUE(deployed.Success) << deployed.Error;

  const types::Receipt r = RunOne(Tx(deployed.ContractAddress, {}));
  ASSERT_TRUE(r.Success) << r.Error;
  ASSERT_EQ(r.ReturnData.size(), 9u * 32);
  auto word = [&](size_t i) {
    Hash h;
    std::copy(r.ReturnData.begin() + 32 * i, r.ReturnData.begin() + 32 * (i + 1), h.bytes.begin());
    return h;
  };
  EXPECT_EQ(word(0), Word(BigInt(height_)));
  EXPECT_EQ(word(1), Word(BigInt(1'700'000'000 + static_cast<int64_t>(height_))));
  EXPECT_EQ(word(2), AddressWord(kValidator));
  EXPECT_EQ(word(3), Word(BigInt(kChainID)));
  EXPECT_EQ(word(4), Word(BigInt(kBlockGas)));
  EXPECT_EQ(word(5), Hash{});
  // Guards the fixed indexes below. At height 4 the parent is block 3, whose hash is hashes_[2],
  // and the block before it has hashes_[1]. PREVRANDAO gives the parent's hash as well, so word(6)
  // equals word(7).
  ASSERT_EQ(height_, 4u);
  EXPECT_EQ(word(6), hashes_[2]);  // the parent's hash
  EXPECT_EQ(word(7), hashes_[2]);
  EXPECT_EQ(word(8), hashes_[1]);
}

TEST_F(EvmExecutorTest, PlainTransferPaysGasUsedAndNobodyGetsTheFee) {
  const BigInt alice = sdb_.GetBalance(kAlice);
  const types::Receipt r = RunOne(Tx(kBob, {}, 1000, 50'000));
  ASSERT_TRUE(r.Success) << r.Error;
  // Of the 50,000 gas bought, 21,000 is the whole cost of a transfer without data; the other
  // 29,000 are paid back. At price 2 Alice loses 1000 + 42,000.
  EXPECT_EQ(r.GasUsed, 21000u);
  EXPECT_EQ(sdb_.GetBalance(kAlice), alice - BigInt(1000) - BigInt(21000 * 2));
  EXPECT_EQ(sdb_.GetBalance(kBob), BigInt(1000));
  EXPECT_EQ(sdb_.GetBalance(kValidator), BigInt(7));  // the reward alone
}

TEST_F(EvmExecutorTest, RefusedTransactionRefusesTheBlockAndChangesNothing) {
  struct Case {
    std::string name;
    TxRef tx;
    std::string error;
  };
  auto missing = Tx(kBob, {});
  missing->Value.reset();
  // Two limits sit just under the standard intrinsic cost: 21,000 plus 16 for each of three
  // nonzero bytes is 21,048, and a creation costs 53,000 plus 4 for a zero byte, 53,004, before
  // any charge for the size of its init code.
  std::vector<Case> cases = {
      {"below intrinsic gas", Tx(kBob, {1, 2, 3}, 0, 21047), "intrinsic gas too low"},
      {"creation below intrinsic gas", Tx({}, {0x00}, 0, 53'003), "intrinsic gas too low"},
      {"above the block gas limit", Tx(kBob, {}, 0, kBlockGas + 1),
       "gas limit exceeds block gas limit"},
      {"more than the balance", Tx(kBob, {}, 0, 21000), "insufficient funds"},
      {"value missing", missing, "invalid value: missing"},
  };
  cases[3].tx->GasPrice = 10'000'000'000'000'000;  // 2.1e20 wei of gas, above the balance
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The transactions were built with nonces 0 to 4, but none is accepted, so the account stays
    // at 0. Each is set back to 0, so that its own fault and not the nonce gets it refused.
    nonce_ = 0;
    c.tx->Nonce = 0;
    const Hash root = sdb_.StateRoot();
    auto header = std::make_shared<types::BlockHeader>();
    header->Height = 1;
    header->ValidatorAddr = kValidator;
    auto receipts = exec_.ExecuteBlock(types::NewBlock(*header, {c.tx}), BigInt(7));
    ASSERT_FALSE(receipts.has_value());
    EXPECT_NE(receipts.error().message().find(c.error), std::string::npos)
        << receipts.error().message();
    // The error's kind marks a bad transaction as the cause, and the equal root shows that neither
    // the gas payment nor the reward of 7 was left behind.
    EXPECT_TRUE(Is(receipts.error(), ErrTxRefused));
    EXPECT_EQ(sdb_.StateRoot(), root);
  }
}

TEST_F(EvmExecutorTest, BuilderLeavesOutWhatTheRulesRefuse) {
  // tooMuch and its copy fine share nonce 0, so leaving out the first must not use up that nonce.
  // belowIntrinsic follows with nonce 1 and would need 21,000 + 16 for its one byte of data.
  const TxRef tooMuch = Tx(kBob, {}, 0, 21000);
  tooMuch->Value = sdb_.GetBalance(kAlice);  // the gas does not fit beside it
  auto fine = std::make_shared<types::Transaction>(*tooMuch);
  fine->Value = BigInt(5);
  fine->GasPrice = 3;
  const TxRef belowIntrinsic = Tx(kBob, {1}, 0, 21000);
  belowIntrinsic->Nonce = 1;
  types::BlockHeader header;
  header.Height = 1;
  header.ValidatorAddr = kValidator;
  auto built = BuildBlock(exec_, sdb_, {tooMuch, fine, belowIntrinsic}, header, BigInt(7),
                          BlockLimits{.MaxGas = kBlockGas});
  ASSERT_OK(built);
  ASSERT_EQ(built->Txs.size(), 1u);
  EXPECT_EQ(built->Txs[0], fine);
  EXPECT_EQ(built->Unrunnable,
            (std::vector<Hash>{types::TxHash(*tooMuch), types::TxHash(*belowIntrinsic)}));
  EXPECT_EQ(sdb_.GetBalance(kBob), BigInt(5));
}

// --- A change of branch on a chain of rules 1 ---

const crypto::KeyPair& kValidatorKey = fixture::kValidatorKey;

// These settings repeat what ContractNode gives its executor, so both have to change together. The
// sender's entry from TestGenesis is replaced, as Alloc is keyed by address.
Genesis ContractGenesis() {
  Genesis gen = fixture::TestGenesis();
  gen.Config.Rules = types::Rules::k1;
  gen.Config.ChainID = kChainID;
  gen.Config.BlockGasLimit = kBlockGas;
  gen.Alloc[fixture::kSender.Address().Hex()] = {"1000000000000000000", ""};
  return gen;
}

TxRef Signed(uint64_t nonce, const Address& to, Bytes data) {
  auto tx = std::make_shared<types::Transaction>();
  tx->From = fixture::kSender.Address();
  tx->To = to;
  tx->Value = BigInt(0);
  tx->Nonce = nonce;
  tx->GasLimit = kTxGas;
  tx->GasPrice = 1;
  tx->Data = std::move(data);
  // Comes last: the signature covers the hash of the fields as they stand, so a field set later
  // would no longer match it.
  tx->Signature = crypto::Sign(fixture::kSender, types::TxHash(*tx));
  return tx;
}

// One node of a rules-1 chain, whose produced blocks must run every transaction successfully.
class ContractNode : public fixture::Node {
 public:
  ContractNode()
      : Node(
            ContractGenesis(),
            [](state::StateDB& sdb, const storage::ChainDB& cdb) {
              return std::make_unique<EvmExecutor>(
                  sdb, &cdb, EvmChainConfig{.ChainID = kChainID, .BlockGasLimit = kBlockGas});
            },
            BlockLimits{.MaxGas = kBlockGas}) {}

  types::Block Produce(std::vector<TxRef> txs = {}) {
    auto made = ProduceAll(std::move(txs));
    if (!made) return {};
    for (const auto& r : made->receipts) EXPECT_TRUE(r.Success) << r.Error;
    return made->block;
  }
};

TEST(EvmReorgTest, BranchSwitchRestoresStorageAndRoot) {
  ContractNode a, b;
  const Address counter = evm::CreateAddress(fixture::kSender.Address(), 0);
  const types::Block common = a.Produce({Signed(0, {}, Deploy("Counter.json"))});
  ASSERT_OK(b.importer().Import(common));
  EXPECT_EQ(b.state().StateRoot(), a.state().StateRoot());

  // a: increment twice over two blocks; b: set 100 in one block, then a block without any.
  const types::Block a2 = a.Produce({Signed(1, counter, Call("increment()"))});
  const types::Block a3 = a.Produce({Signed(2, counter, Call("increment()"))});
  const types::Block a4 = a.Produce();
  b.Produce({Signed(1, counter, Call("set(uint256)", {abi::Value::Uint(BigInt(100))}))});
  b.Produce();
  EXPECT_EQ(b.state().GetStorage(counter, Hash{}), Word(BigInt(100)));

  auto reorged = b.importer().Reorg({a2, a3, a4});
  ASSERT_OK(reorged);
  // Depth counts b's own two blocks that were undone, not the three taken in. The counter ends at
  // 2, since both increments start from the state after the common block and not from b's 100.
  EXPECT_EQ(reorged->depth, 2u);
  EXPECT_EQ(b.chain().CurrentHash(), a.chain().CurrentHash());
  EXPECT_EQ(b.state().GetStorage(counter, Hash{}), Word(BigInt(2)));
  EXPECT_EQ(b.state().StateRoot(), a.state().StateRoot());

  // What is on disk is the branch switched to, storage included.
  b.Open();
  EXPECT_EQ(b.state().GetStorage(counter, Hash{}), Word(BigInt(2)));
  EXPECT_EQ(b.state().StateRoot(), a.state().StateRoot());
  // And the chain goes on from there on both.
  const types::Block a5 = a.Produce({Signed(3, counter, Call("increment()"))});
  // a5 uses nonce 3, after the creation's 0 and the increments' 1 and 2. b's own branch had
  // brought the sender to 2, so the block runs only if the nonce switched with the branch and came
  // back from disk.
  ASSERT_OK(b.importer().Import(a5));
  EXPECT_EQ(b.state().GetStorage(counter, Hash{}), Word(BigInt(3)));
}

TEST(EvmReorgTest, FolderOfOtherRulesIsRefused) {
  testutil::TempDir dir;
  auto store = storage::NewKVStore((dir.path() / "chaindb").string());
  ASSERT_OK(store);
  storage::ChainDB cdb(**store);
  {
    state::StateDB sdb;
    ASSERT_OK(OpenBlockchain(cdb, sdb, ContractGenesis()));
    EXPECT_EQ(sdb.Rules(), types::Rules::k1);
  }
  // The rules are kept in the folder from the first open on, so a later genesis can be compared
  // with them even though the new StateDB knows nothing of the old chain.
  EXPECT_EQ(cdb.GetRules(), types::Rules::k1);
  state::StateDB sdb;
  auto chain = OpenBlockchain(cdb, sdb, fixture::TestGenesis());
  ASSERT_FALSE(chain.has_value());
  EXPECT_EQ(chain.error().message(), "the data folder holds a chain of rules 1, not rules 0");
}

}  // namespace
}  // namespace orvane::blockchain
