#include "core/abi/artifact.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kAbiText =
    R"([{"type": "constructor", "inputs": [{"name": "n", "type": "uint8"}]}])";

TEST(ArtifactTest, ReadsEachShape) {
  struct Case {
    const char* name;
    std::string text;
    std::string contract;
    std::string want_name;
    bool has_abi;
    Bytes code;
  };
  const std::string combined = std::string(R"({"contracts": {
      "a.sol:A": {"abi": )") + kAbiText +
                               R"(, "bin": "6001"},
      "b.sol:B": {"abi": "[]", "bin": "6002"},
      "c.sol:A": {"abi": [], "bin": "6003"}}, "version": "0.8.28"})";
  const Case cases[] = {
      {"hex with prefix and newline",
       "0x6080604052\n",
       "",
       "",
       false,
       {0x60, 0x80, 0x60, 0x40, 0x52}},
      {"bare hex", "  6001", "", "", false, {0x60, 0x01}},
      {"artifact",
       std::string(R"({"abi": )") + kAbiText + R"(, "bytecode": "0x6001"})",
       "",
       "",
       true,
       {0x60, 0x01}},
      {"artifact with a bytecode object",
       R"({"abi": [], "bytecode": {"object": "6001"}})",
       "",
       "",
       true,
       {0x60, 0x01}},
      {"artifact without abi", R"({"bytecode": "0x6001"})", "", "", false, {0x60, 0x01}},
      {"combined by short name", combined, "B", "b.sol:B", true, {0x60, 0x02}},
      {"combined by full name", combined, "c.sol:A", "c.sol:A", true, {0x60, 0x03}},
      {"combined with one contract",
       R"({"contracts": {"x.sol:X": {"abi": "[]", "bin": "60ff"}}})",
       "",
       "x.sol:X",
       true,
       {0x60, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseArtifact(c.text, c.contract);
    ASSERT_OK(a);
    EXPECT_EQ(a->name, c.want_name);
    EXPECT_EQ(a->abi.has_value(), c.has_abi);
    EXPECT_EQ(a->bytecode, c.code);
  }
  // "abi" as the JSON text in a string, as older compilers write it, reads like the array.
  auto as_text = ParseArtifact(combined, "b.sol:B");
  ASSERT_OK(as_text);
  EXPECT_TRUE(as_text->abi->functions.empty());
}

TEST(ArtifactTest, RefusesWhatItCannotDeploy) {
  const std::string two = R"({"contracts": {"a.sol:A": {"bin": "60"}, "b.sol:A": {"bin": "61"}}})";
  struct Case {
    const char* name;
    std::string text;
    std::string contract;
    std::string error;
  };
  const Case cases[] = {
      {"empty file", "", "",
       "not hex bytecode, an artifact or combined JSON: no bytecode (an "
       "interface or abstract contract?)"},
      {"not hex", "hello", "",
       "not hex bytecode, an artifact or combined JSON: bytecode: invalid "
       "byte: U+0068 'h'"},
      {"unlinked library", "0x6080__$53aea86b7d70b31448b230b20ae141a537$__6000", "",
       "not hex bytecode, an artifact or combined JSON: the bytecode has unlinked library "
       "references"},
      {"bad JSON", "{\"abi\": [", "", "artifact: invalid JSON"},
      {"unknown shape", R"({"code": "0x60"})", "",
       "artifact: want {\"abi\", \"bytecode\"} or the compiler's combined JSON {\"contracts\"}"},
      {"empty bytecode", R"({"abi": [], "bytecode": "0x"})", "",
       "\"bytecode\": no bytecode (an interface or abstract contract?)"},
      {"bytecode not a string", R"({"abi": [], "bytecode": 5})", "",
       "\"bytecode\" is not a string"},
      {"bad abi", R"({"abi": [{"type": "function"}], "bytecode": "0x60"})", "",
       "abi entry 1: no \"name\""},
      {"several contracts, no name", two, "",
       "the file has 2 contracts (a.sol:A, b.sol:A): pick one by name"},
      {"ambiguous name", two, "A", "contract \"A\" is ambiguous: a.sol:A, b.sol:A"},
      {"missing name", two, "B", "no contract \"B\" in the file (it has: a.sol:A, b.sol:A)"},
      {"no contracts", R"({"contracts": {}})", "", "the file has no contracts"},
      {"abstract contract", R"({"contracts": {"i.sol:I": {"abi": [], "bin": ""}}})", "",
       "contract \"i.sol:I\": \"bin\": no bytecode (an interface or abstract contract?)"},
      {"abi text that is not JSON", R"({"contracts": {"a.sol:A": {"abi": "[", "bin": "60"}}})", "",
       "contract \"a.sol:A\": abi: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseArtifact(c.text, c.contract);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.error);
  }
}

TEST(ArtifactTest, DeployDataAppendsTheConstructorArguments) {
  auto a = ParseArtifact(std::string(R"({"abi": )") + kAbiText + R"(, "bytecode": "0x6001"})");
  ASSERT_OK(a);
  ASSERT_EQ(ConstructorInputs(*a).size(), 1u);
  auto data = DeployData(*a, std::vector<Value>{Value::Uint(7)});
  ASSERT_OK(data);
  EXPECT_EQ(HexEncode(*data), "6001" + std::string(62, '0') + "07");
  auto wrong = DeployData(*a, std::vector<Value>{Value::Uint(700)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "constructor arguments: value 1 (uint8): 700 is out of range");

  auto bare = ParseArtifact("0x6001");
  ASSERT_OK(bare);
  EXPECT_TRUE(ConstructorInputs(*bare).empty());
  auto plain = DeployData(*bare, {});
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, (Bytes{0x60, 0x01}));
  auto refused = DeployData(*bare, std::vector<Value>{Value::Uint(7)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "constructor arguments need the contract's ABI; the file has bytecode alone");
}

TEST(ArtifactTest, LoadsFiles) {
  testutil::TempDir dir;
  std::string path = dir.str() + "/c.hex";
  std::ofstream(path) << "0x6001\n";
  auto a = LoadArtifact(path);
  ASSERT_OK(a);
  EXPECT_EQ(a->bytecode, (Bytes{0x60, 0x01}));

  std::string bad = dir.str() + "/bad.json";
  std::ofstream(bad) << "{}";
  auto refused = LoadArtifact(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            bad +
                ": artifact: want {\"abi\", \"bytecode\"} or the compiler's combined JSON "
                "{\"contracts\"}");

  auto missing = LoadArtifact(dir.str() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + dir.str() + "/none: No such file or directory");
  auto folder = LoadArtifact(dir.str());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.str() + ": not a regular file");
}

}  // namespace
}  // namespace orvane::abi
