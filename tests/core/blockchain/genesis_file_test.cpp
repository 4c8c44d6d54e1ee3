/*
 * Writes genesis files, reads them back and checks that the result describes the same chain,
 * mostly by applying both versions to empty states and comparing the genesis block hashes.
 * Hand-written JSON covers what WriteGenesisFile would not produce: a file without the rules key,
 * and files that ReadGenesisFile must refuse with a message naming the path and the reason. Sample
 * supplies the valid starting point that the round-trip tests adjust.
 */
#include "core/blockchain/genesis_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/state/state_db.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

// 39 zeros and one digit make the 40 hex digits of a 20-byte address.
const std::string kValidator = "0x" + std::string(39, '0') + "2";
const std::string kOther = "0x" + std::string(39, '0') + "1";

Genesis Sample() {
  Genesis gen;
  // Filled by position, so a field inserted into the middle of the config would shift the values
  // after it. The fields after the last value keep their defaults, and tests that need a block
  // size limit or other rules set them by name.
  gen.Config = {7, "ORVANE", "TAVIK", 18, 3, 10'000'000, "500000000000000000", "1000000000000000000", 100};
  gen.Timestamp = 1'765'843'200;
  gen.Faucet = kOther;
  // Amounts are decimal strings because a balance may exceed 64 bits, as this one does. The stake
  // of 10^19 still fits below 2^64, about 1.8 * 10^19, but not in a signed 64-bit integer.
  gen.Alloc[kValidator] = {"500000000000000000000000", "10000000000000000000"};
  gen.Alloc[kOther] = {"100000000000000000000000", ""};
  return gen;
}

TEST(GenesisFileTest, WrittenFileReadsBackToTheSameGenesisBlock) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "genesis.json").string();
  const Genesis gen = Sample();
  ASSERT_OK(WriteGenesisFile(path, gen));
  auto back = ReadGenesisFile(path);
  ASSERT_OK(back);
  EXPECT_EQ(back->Config.ChainID, 7u);
  EXPECT_EQ(back->Config.BlockTime, 3);
  EXPECT_EQ(back->Config.BlockSizeLimit, kDefaultBlockSizeLimit);  // unset: left out, read as the default
  EXPECT_EQ(back->Timestamp, gen.Timestamp);
  EXPECT_EQ(back->Faucet, kOther);
  state::StateDB a, b;
  // Each genesis gets its own empty state, so neither result can depend on accounts left by the
  // other.
  EXPECT_EQ(types::BlockHash(*ApplyGenesis(gen, a)), types::BlockHash(*ApplyGenesis(*back, b)));
  auto validators = GenesisValidators(*back);
  ASSERT_OK(validators);
  // Two accounts are allocated but only kValidator has a stake, so kOther must not show up as a
  // validator.
  ASSERT_EQ(validators->size(), 1u);
  EXPECT_EQ(validators->front().Address.Hex(), kValidator);
  EXPECT_EQ(validators->front().Stake, 10'000'000'000'000'000'000u);
}

TEST(GenesisFileTest, RulesRoundTripAndAFileWithoutThemMeansRulesZero) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "genesis.json").string();
  Genesis gen = Sample();
  // The rules are set in the genesis and again in the StateDB that receives it further down, so
  // that the two agree.
  gen.Config.Rules = types::Rules::k1;
  ASSERT_OK(WriteGenesisFile(path, gen));
  auto back = ReadGenesisFile(path);
  ASSERT_OK(back);
  EXPECT_EQ(back->Config.Rules, types::Rules::k1);
  // The rules are part of the chain's identity: the same accounts give another genesis block.
  state::StateDB zero, one(types::Rules::k1);
  EXPECT_NE(types::BlockHash(*ApplyGenesis(Sample(), zero)), types::BlockHash(*ApplyGenesis(gen, one)));

  // Replaces the file written above with one that has no "rules" key. The stream is a temporary
  // that closes at the end of this statement, so the text is on disk before it is read back.
  std::ofstream(path) << R"({"chainId":7,"chainName":"O","symbol":"T","decimals":18,"period":1,)"
                         R"("timestamp":1765843200,"blockGasLimit":10000000,"blockReward":"5",)"
                         R"("minStake":"100","epochLength":100,"faucet":"","alloc":{")"
                      << kValidator << R"(":{"balance":"1","stake":"100"}}})";
  auto old = ReadGenesisFile(path);
  ASSERT_OK(old);
  EXPECT_EQ(old->Config.Rules, types::Rules::k0);
}

TEST(GenesisFileTest, RefusesWhatANodeCannotRunOn) {
  testutil::TempDir dir;
  // Lacks the braces, "period" and "alloc", so each row can add its own version of these without
  // writing a key twice. Apart from the rows for broken JSON and a missing period, a row is meant
  // to have one fault, so that the expected reason is the one reported.
  const std::string good = R"("chainId":7,"chainName":"O","symbol":"T","decimals":18,"timestamp":1765843200,)"
                           R"("blockGasLimit":10000000,"blockReward":"5","minStake":"100","epochLength":100,)"
                           R"("faucet":"")";
  const std::string alloc = R"("alloc":{")" + kValidator + R"(":{"balance":"1","stake":"100"}})";
  // The error is matched as a part of the message, since the path comes with it. The numbers sit
  // right at the limits: a stake of 99 against a minimum of 100, and 18446744073709551616, which
  // is exactly 2^64 and so one too many.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{", "invalid JSON"},
      {"[]", "want a JSON object"},
      {"{" + good + "," + alloc + "}", "missing \"period\""},
      {"{" + good + R"(,"period":0,)" + alloc + "}", "\"period\" must be 1 to 3600 seconds"},
      {"{" + good + R"(,"period":"1",)" + alloc + "}", "\"period\" must be a whole number"},
      {"{" + good + R"(,"period":1,"alloc":{}})", "no account has a stake"},
      {"{" + good + R"(,"period":1,"alloc":{"0x12":{"balance":"1","stake":"100"}}})", "alloc 0x12"},
      {"{" + good + R"(,"period":1,"alloc":{")" + kValidator + R"(":{"balance":"1","stake":"99"}}})",
       "stake 99 is below the minimum 100"},
      {"{" + good + R"(,"period":1,"alloc":{")" + kValidator + R"(":{"balance":"1","stake":"18446744073709551616"}}})",
       "not a whole number below 2^64"},
      {"{" + good + R"(,"period":1,"rules":2,)" + alloc + "}", "\"rules\" must be 0 or 1"},
      {"{" + good + R"(,"period":1,"rules":"1",)" + alloc + "}", "\"rules\" must be 0 or 1"},
      {"{" + good + R"(,"period":1,"rules":1,"alloc":{")" + kValidator + R"(":{"balance":"-1","stake":"100"}}})",
       "balance -1 is not a whole number below 2^256"},
      {"{" + good + R"(,"period":1,"alloc":{")" + kValidator + R"(":{"balance":"x","stake":"100"}}})", "invalid balance x"},
      {"{" + good + R"(,"period":1,"blockSizeLimit":"1",)" + alloc + "}", "\"blockSizeLimit\" must be a whole number"},
      {"{" + good + R"(,"period":1,"blockSizeLimit":0,)" + alloc + "}",
       "\"blockSizeLimit\" must be 1 to " + std::to_string(kMaxBlockSizeLimit) +
           " bytes, so that every block fits a peer-to-peer frame: got 0"},
      {"{" + good + R"(,"period":1,"blockSizeLimit":)" + std::to_string(kMaxBlockSizeLimit + 1) + "," + alloc + "}",
       "so that every block fits a peer-to-peer frame: got " + std::to_string(kMaxBlockSizeLimit + 1)},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "g.json").string();
    std::ofstream(path) << c.text;
    auto gen = ReadGenesisFile(path);
    ASSERT_FALSE(gen.has_value()) << c.text;
    EXPECT_NE(gen.error().message().find(c.error), std::string::npos) << gen.error().message();
    // The message must also name the file, whatever the reason for refusing it.
    EXPECT_NE(gen.error().message().find(path + ": not a genesis file"), std::string::npos) << gen.error().message();
  }
  EXPECT_FALSE(ReadGenesisFile((dir.path() / "missing.json").string()).has_value());
}

TEST(GenesisFileTest, BlockSizeLimitReadsBackUpToTheFrameFit) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "genesis.json").string();
  // Covers both ends of the accepted range and 6 MiB in between. The values just outside, 0 and
  // kMaxBlockSizeLimit + 1, are among the refused files above.
  for (uint64_t limit : {uint64_t{1}, uint64_t{6} << 20, uint64_t{kMaxBlockSizeLimit}}) {
    Genesis gen = Sample();
    gen.Config.BlockSizeLimit = limit;
    ASSERT_OK(WriteGenesisFile(path, gen));
    auto back = ReadGenesisFile(path);
    ASSERT_OK(back);
    EXPECT_EQ(back->Config.BlockSizeLimit, limit);
  }
}

}  // namespace
}  // namespace orvane::blockchain
