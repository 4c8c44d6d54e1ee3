// A binary of its own, so that nothing runs before its first write: a Transaction, encoded
// during static initialisation. The process's hashes must still be the node's, as the
// reference vectors give them, whatever the process happened to write first.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/common/hex.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "testutil/testutil.hpp"

namespace orvane::types {
namespace {

using json = nlohmann::json;

const bool kTransactionWrittenFirst = [] {
  Transaction tx;
  tx.Value = BigInt(1);
  return Encode(tx).has_value();
}();

Bytes Unhex(const json& text) { return *HexDecode(text.get<std::string>()); }

TEST(NumberingTest, HashesDoNotDependOnWhatWasWrittenFirst) {
  ASSERT_TRUE(kTransactionWrittenFirst);
  std::ifstream in(testutil::TestDataDir() / "encoding" / "node.json");
  json v = json::parse(in, nullptr, false);
  ASSERT_FALSE(v.is_discarded());
  for (const json& c : v["transactions"]) {
    auto tx = DecodeTx(Unhex(c["encode"]));
    ASSERT_TRUE(tx) << c["name"];
    EXPECT_EQ(TxHash(*tx).Hex(), c["hash"]) << c["name"];
    EXPECT_EQ(HexEncode(*Encode(*tx)), c["encode"]) << c["name"];
  }
  for (const json& c : v["blocks"]) {
    auto block = DecodeBlock(Unhex(c["encode"]));
    ASSERT_TRUE(block) << c["name"];
    if (block->Header) {
      EXPECT_EQ(HeaderHash(*block->Header).Hex(), c["hash"]) << c["name"];
    }
    EXPECT_EQ(HexEncode(*Encode(*block)), c["encode"]) << c["name"];
  }

  // A program that chose the wallet's numbering hashes as the wallet signs.
  std::ifstream win(testutil::TestDataDir() / "encoding" / "wallet.json");
  json w = json::parse(win, nullptr, false);
  ASSERT_FALSE(w.is_discarded());
  TypeRegistry::UseForProcess(Numbering::kWallet);
  for (const json& c : w["transactions"]) {
    auto tx = DecodeTx(Unhex(c["encode"]));
    ASSERT_TRUE(tx) << c["name"];
    EXPECT_EQ(TxHash(*tx).Hex(), c["hash"]) << c["name"];
    EXPECT_EQ(TxHash(TypeRegistry::For(Numbering::kNode), *tx).Hex(), c["nodeHash"]) << c["name"];
    EXPECT_EQ(HexEncode(*Encode(*tx)), c["encode"]) << c["name"];
  }
  TypeRegistry::UseForProcess(Numbering::kNode);
}

}  // namespace
}  // namespace orvane::types
