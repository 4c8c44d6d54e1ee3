// The state-test runner's own parts: RLP, the trie root, and how cases are judged.
#include "statetest/state_test.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"
#include "core/evm/transaction.hpp"
#include "statetest/fees.hpp"
#include "statetest/rlp.hpp"
#include "statetest/trie.hpp"
#include "statetest/world.hpp"
#include "testutil/testutil.hpp"

namespace orvane::statetest {
namespace {

rlp::Bytes Str(std::string_view s) { return rlp::Bytes(s.begin(), s.end()); }

// Gives no 0x prefix, unlike the Hex() of a hash used in the trie tests.
std::string Hex(const rlp::Bytes& b) { return HexEncode(b); }

// A single byte below 0x80 is its own encoding, while 0x80 itself needs the prefix 81. Short
// strings take 0x80 plus their length and short lists 0xc0 plus their payload: "cat" and "dog"
// encode to 4 bytes each, hence c8. Integers drop leading zeros, so 0 becomes the empty string,
// 80, and 1024 becomes 82 04 00.
TEST(RlpTest, KnownEncodings) {
  EXPECT_EQ(Hex(rlp::EncodeBytes(Str("dog"))), "83646f67");
  EXPECT_EQ(Hex(rlp::EncodeBytes({})), "80");
  EXPECT_EQ(Hex(rlp::EncodeBytes(rlp::Bytes{0x7f})), "7f");
  EXPECT_EQ(Hex(rlp::EncodeBytes(rlp::Bytes{0x80})), "8180");
  EXPECT_EQ(Hex(rlp::EncodeUint(0)), "80");
  EXPECT_EQ(Hex(rlp::EncodeUint(15)), "0f");
  EXPECT_EQ(Hex(rlp::EncodeUint(1024)), "820400");
  EXPECT_EQ(Hex(rlp::EncodeList({})), "c0");
  EXPECT_EQ(Hex(rlp::EncodeList({rlp::EncodeBytes(Str("cat")), rlp::EncodeBytes(Str("dog"))})),
            "c88363617483646f67");
  // One byte past the 55 that a short header can express. The long form is b8 followed by the
  // length, 0x38 = 56; the list around it then holds 2 + 56 = 58 = 0x3a bytes.
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";  // 56
  EXPECT_EQ(Hex(rlp::EncodeBytes(Str(lorem))).substr(0, 4), "b838");
  // A list whose payload is 56 bytes or more takes a long header.
  EXPECT_EQ(Hex(rlp::EncodeList({rlp::EncodeBytes(Str(lorem))})).substr(0, 4), "f83a");
}

// "doe" and "dog" part in their last nibble, and "dog" is a prefix of "dogglesworth", so the three
// keys exercise shared paths as well as a value stored in a branch node.
TEST(TrieTest, KnownRoots) {
  EXPECT_EQ(EmptyTrieRoot().Hex(),
            "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(TrieRoot({}).Hex(), EmptyTrieRoot().Hex());
  EXPECT_EQ(TrieRoot({{Str("doe"), Str("reindeer")},
                      {Str("dog"), Str("puppy")},
                      {Str("dogglesworth"), Str("cat")}})
                .Hex(),
            "0x8aad789dff2f538bca5d8ea56e8abe10f4c7ba3a5dea95fea4cd6e7c3a1168d3");
  // Insertion order does not matter.
  EXPECT_EQ(TrieRoot({{Str("dogglesworth"), Str("cat")},
                      {Str("dog"), Str("puppy")},
                      {Str("doe"), Str("reindeer")}})
                .Hex(),
            "0x8aad789dff2f538bca5d8ea56e8abe10f4c7ba3a5dea95fea4cd6e7c3a1168d3");
}

TEST(WorldStateTest, EmptyStateAndEmptyLogs) {
  WorldState world;
  EXPECT_EQ(world.Root(), EmptyTrieRoot());
  EXPECT_EQ(LogsHash({}).Hex(),
            "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
}

TEST(EthereumFeesTest, BaseFeeBurntTipToCoinbase) {
  const types::Address sender = evm::WordToAddress(0x5e);
  const types::Address coinbase = evm::WordToAddress(0xc0);
  const evm::Uint256 start = evm::Uint256(1) << 60;
  evm::BlockContext block;
  block.gas_limit = 1'000'000;
  block.base_fee = 10;
  block.coinbase = coinbase;
  // Without a tip the transaction is a legacy one and max_fee is its gas price.
  struct Case {
    const char* name;
    evm::Uint256 max_fee;
    std::optional<evm::Uint256> tip;
    evm::Uint256 paid_per_gas;  // by the sender
    evm::Uint256 tip_per_gas;   // to the coinbase
  };
  // The price paid is the lower of max_fee and base fee plus tip, and the coinbase gets what
  // exceeds the base fee of 10. A cap of 30 with tip 5 pays 15, of which 5 is the tip; a cap of 12
  // leaves room for only 2.
  const Case cases[] = {
      {"dynamic fee below its cap", 30, 5, 15, 5},
      {"dynamic fee at its cap", 12, 5, 12, 2},
      {"legacy", 13, std::nullopt, 13, 3},
      {"legacy at the base fee: the coinbase stays absent", 10, std::nullopt, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case, because Apply below changes the balances and may create the coinbase.
    WorldState world;
    world.accounts()[sender].balance = start;
    evm::Transaction tx;
    tx.sender = sender;
    tx.to = evm::WordToAddress(0x70);
    tx.gas_limit = 50'000;
    EthereumFees fees(block.base_fee, coinbase, c.max_fee, c.tip);
    // The fee rules work out the price, and the transaction has to carry it before it is executed.
    tx.gas_price = fees.EffectivePrice();
    EXPECT_EQ(tx.gas_price, c.paid_per_gas);
    auto r = evm::ExecuteTransaction(world, block, tx, fees);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The target has no code, so only the intrinsic 21000 of the 50000 limit is used.
    EXPECT_EQ(r->gas_used, 21000u);
    world.Apply(r->diff);
    // The unused 29000 gas is paid back. In the first case the sender loses 15 * 21000 = 315000;
    // the coinbase receives 105000 of it and the other 210000 goes to nobody.
    EXPECT_EQ(world.accounts()[sender].balance, start - c.paid_per_gas * 21000);
    // Asked with count() before any accounts()[coinbase], since indexing would itself create the
    // entry whose absence is checked.
    EXPECT_EQ(world.accounts().count(coinbase), c.tip_per_gas.IsZero() ? 0u : 1u);
    if (!c.tip_per_gas.IsZero()) {
      EXPECT_EQ(world.accounts()[coinbase].balance, c.tip_per_gas * 21000);
    }
  }
}

TEST(EthereumFeesTest, Refusals) {
  const types::Address sender = evm::WordToAddress(0x5e);
  evm::BlockContext block;
  block.gas_limit = 1'000'000;
  block.base_fee = 10;
  WorldState world;
  // Exactly the gas limit at a fee cap of 20, with nothing left for value. The lambda below drops
  // the diff of an accepted transaction, so this balance holds for each check.
  world.accounts()[sender].balance = 50'000 * 20;
  evm::Transaction tx;
  tx.sender = sender;
  tx.to = sender;
  tx.gas_limit = 50'000;
  auto refusal = [&](const evm::Uint256& max_fee, std::optional<evm::Uint256> tip,
                     const evm::Uint256& value) {
    EthereumFees fees(block.base_fee, {}, max_fee, tip);
    tx.value = value;
    auto r = evm::ExecuteTransaction(world, block, tx, fees);
    // An accepted transaction gives an empty Error, which tests as false.
    return r ? Error() : r.error();
  };
  EXPECT_TRUE(Is(refusal(9, std::nullopt, 0), ErrFeeCapBelowBaseFee));
  EXPECT_TRUE(Is(refusal(20, 21, 0), ErrTipAboveFeeCap));
  // The balance must cover the gas at the cap (not the price paid) plus the value.
  EXPECT_FALSE(refusal(20, 1, 0));
  // One unit of value is too much, although the price paid would be 10 + 1 = 11 and 550000 would
  // cover the gas. The cap of 20 decides.
  EXPECT_TRUE(Is(refusal(20, 1, 1), ErrInsufficientFundsForGas));
  EXPECT_TRUE(Is(refusal(~evm::Uint256(), 1, 0), ErrInsufficientFundsForGas));  // overflows
}

// A state test with one account holding code that stores 1 at slot 0, and a transaction
// calling it: `post` is filled by the test.
std::string StateTest(const std::string& tx_extra, const std::string& post) {
  // `tx_extra` is spliced in right after the last transaction field, so it must begin with a
  // comma; it supplies the fee fields, which decide the transaction type. `post` is a JSON object
  // keyed by fork name. Data, gas limit and value have one entry each, so 0 is the index to use
  // for them in `post`. The base fee is 10.
  return R"({"t": {
    "env": {"currentCoinbase": "0x2adc25665018aa1fe0e6bc666dac8fc2697ff9ba",
            "currentGasLimit": "0x05f5e100", "currentNumber": "0x01",
            "currentTimestamp": "0x03e8", "currentBaseFee": "0x0a",
            "currentRandom": "0x0000000000000000000000000000000000000000000000000000000000020000",
            "currentExcessBlobGas": "0x00"},
    "pre": {
      "0xa94f5374fce5edbc8e2a8697c15331677e6ebf0b": {"balance": "0x0de0b6b3a7640000",
                                                     "code": "0x", "nonce": "0x00",
                                                     "storage": {}},
      "0xcccccccccccccccccccccccccccccccccccccccc": {"balance": "0x00", "code": "0x600160005500",
                                                     "nonce": "0x00", "storage": {}}},
    "transaction": {"data": ["0x"], "gasLimit": ["0x0186a0"], "value": ["0x00"],
                    "nonce": "0x00", "to": "0xcccccccccccccccccccccccccccccccccccccccc",
                    "secretKey": "0x4169ab050a423087a279f385a9654cb6018905f21af3e8557702707af5d93693")" +
         tx_extra + R"(},
    "post": )" +
         post + "}}";
}

std::vector<CaseReport> RunText(const std::string& text, const RunOptions& options = {}) {
  testutil::TempDir dir;
  const std::string path = dir.str() + "/case.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // RunFile opens it.
  std::ofstream(path) << text;
  std::vector<CaseReport> out;
  RunFile(path, options, [&](const CaseReport& r) { out.push_back(r); });
  return out;
}

// Serves where a root mismatch is wanted, or where the verdict is settled before roots are
// compared.
const char* kAnyRoot = "0x0000000000000000000000000000000000000000000000000000000000000000";

TEST(StateTestTest, JudgesCasesByRootAndRefusal) {
  // The root the runner computes for the legacy transaction, taken from a first run.
  auto first = RunText(StateTest(R"(, "gasPrice": "0x0a")",
                                 std::string(R"({"Cancun": [{"hash": ")") + kAnyRoot +
                                     R"(", "indexes": {"data": 0, "gas": 0, "value": 0}}]})"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].verdict, Verdict::kFail);
  // The failure reason must name the computed root before any other hash, because the first "0x"
  // is taken: 66 characters, the prefix and 64 digits. Reading the root from a first run means
  // this test checks how cases are judged, not the root's value.
  const size_t at = first[0].reason.find("0x");
  ASSERT_NE(at, std::string::npos);
  const std::string root = first[0].reason.substr(at, 66);

  auto cases = RunText(StateTest(R"(, "gasPrice": "0x0a")",
                                 R"({"Cancun": [{"hash": ")" + root +
                                     R"(", "indexes": {"data": 0, "gas": 0, "value": 0},
                      "logs": "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347"},
                     {"hash": ")" + root +
                                     R"(", "indexes": {"data": 0, "gas": 0, "value": 0},
                      "expectException": "TransactionException.INTRINSIC_GAS_TOO_LOW"}],
          "Shanghai": [{"hash": ")" + root +
                                     R"(", "indexes": {"data": 0, "gas": 0, "value": 0}}]})"));
  // One report per entry of `post`, in order: two for Cancun, then one for Shanghai. The first two
  // share the right root and differ in the expected refusal alone, so the second shows that a
  // matching root does not make up for a missing refusal.
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].verdict, Verdict::kPass) << cases[0].reason;
  EXPECT_EQ(cases[1].verdict, Verdict::kFail);  // accepted though a refusal was expected
  EXPECT_EQ(cases[1].reason, "transaction accepted, want it refused");
  // A fork the runner does not handle is skipped, even with a root that would match.
  EXPECT_EQ(cases[2].verdict, Verdict::kSkip);
  EXPECT_EQ(cases[2].fork, "Shanghai");
}

TEST(StateTestTest, RefusedTransactionsLeaveThePreState) {
  // A fee cap below the base fee is refused; the expected root is then the pre-state's.
  auto first = RunText(StateTest(R"(, "maxFeePerGas": "0x09", "maxPriorityFeePerGas": "0x01")",
                                 std::string(R"({"Cancun": [{"hash": ")") + kAnyRoot +
                                     R"(", "indexes": {"data": 0, "gas": 0, "value": 0},
                                 "expectException": "TransactionException.INSUFFICIENT_MAX_FEE_PER_GAS"}]})"));
  ASSERT_EQ(first.size(), 1u);
  // The refusal was expected and did happen, yet the case fails: the runner still compares the
  // state root, and this one is not the pre-state's.
  ASSERT_EQ(first[0].verdict, Verdict::kFail);
  EXPECT_NE(first[0].reason.find("state root"), std::string::npos) << first[0].reason;
  // Without the expectation, the refusal itself is the failure.
  auto second = RunText(StateTest(R"(, "maxFeePerGas": "0x09", "maxPriorityFeePerGas": "0x01")",
                                  std::string(R"({"Cancun": [{"hash": ")") + kAnyRoot +
                                      R"(", "indexes": {"data": 0, "gas": 0, "value": 0}}]})"));
  ASSERT_EQ(second.size(), 1u);
  // The refusal is reported ahead of the root, which does not match here either.
  EXPECT_EQ(second[0].reason, "refused: max fee per gas less than block base fee");
}

TEST(StateTestTest, UnsupportedTransactionTypesAreSkipped) {
  auto cases = RunText(StateTest(
      R"(, "maxFeePerGas": "0x10", "maxPriorityFeePerGas": "0x01", "maxFeePerBlobGas": "0x01",
         "blobVersionedHashes": ["0x0100000000000000000000000000000000000000000000000000000000000000"])",
      std::string(R"({"Cancun": [{"hash": ")") + kAnyRoot +
          R"(", "indexes": {"data": 0, "gas": 0, "value": 0}}]})"));
  ASSERT_EQ(cases.size(), 1u);
  // A skip, not a failure, and the reason names the type so that the gap shows in the results.
  EXPECT_EQ(cases[0].verdict, Verdict::kSkip);
  EXPECT_EQ(cases[0].reason, "blob transactions (type 3) are not supported");
}

TEST(StateTestTest, UnreadableFilesFail) {
  auto cases = RunText("{ not json");
  // A file that cannot be parsed still yields one failing report; with none, a broken file would
  // look like a run without failures.
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(cases[0].verdict, Verdict::kFail);
  EXPECT_EQ(cases[0].reason, "not a JSON object");
}

}  // namespace
}  // namespace orvane::statetest
