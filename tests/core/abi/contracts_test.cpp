// The library against the committed artifacts of the test contracts: what it computes from
// signatures people write must be what the compiler built into the code.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/abi/arguments.hpp"
#include "core/abi/artifact.hpp"
#include "core/abi/revert.hpp"
#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

std::string ContractPath(const std::string& file) {
  return (testutil::TestDataDir() / "contracts" / file).string();
}

Artifact Load(const std::string& file, std::string_view contract = {}) {
  auto a = LoadArtifact(ContractPath(file), contract);
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  return a ? *a : Artifact{};
}

// The immediates of every PUSH in code, as hex without leading zero bytes: where the
// dispatcher keeps the selectors it compares with and the events keep their topics.
std::set<std::string> PushedValues(const std::vector<uint8_t>& code) {
  std::set<std::string> out;
  for (size_t i = 0; i < code.size(); ++i) {
    uint8_t op = code[i];
    if (op < 0x60 || op > 0x7f) continue;
    size_t n = op - 0x5f;
    size_t start = i + 1;
    while (start < i + 1 + n && start < code.size() && code[start] == 0) ++start;
    size_t end = std::min(i + 1 + n, code.size());
    out.insert(HexEncode(std::span(code).subspan(start, end - start)));
    i += n;
  }
  return out;
}

std::string Trimmed(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] == 0) ++i;
  return HexEncode(bytes.subspan(i));
}

struct ContractCase {
  std::string file;
  std::vector<std::string> functions;  // as people write them, with the return types
  std::vector<std::string> events;     // with the indexed inputs marked
  std::vector<std::string> errors;
};

const ContractCase kContracts[] = {
    {"Token.json",
     {"name()(string)", "symbol()(string)", "decimals()(uint8)", "totalSupply()(uint256)",
      "balanceOf(address)(uint256)", "allowance(address,address)(uint256)",
      "transfer(address,uint256)(bool)", "approve(address,uint256)(bool)",
      "transferFrom(address,address,uint256)(bool)"},
     {"Transfer(address indexed from, address indexed to, uint256 value)",
      "Approval(address indexed owner, address indexed spender, uint256 value)"},
     {}},
    {"Counter.json",
     {"number()(uint256)", "increment()()", "set(uint256)()"},
     {"NumberChanged(address indexed by, uint256 oldValue, uint256 newValue)"},
     {}},
    {"Factory.json",
     {"deploy(bytes32,uint256)(address)", "predict(bytes32,uint256)(address)",
      "addToChild(address,uint256)(uint256)"},
     {"Deployed(address indexed child, bytes32 salt, uint256 initial)"},
     {}},
    {"Child.json", {"creator()(address)", "total()(uint256)", "add(uint256)(uint256)"}, {}, {}},
    {"Reverter.json",
     {"calls()(uint256)", "succeed()(uint256)", "failWithReason()()",
      "requirePositive(int256)(int256)", "failWithCustomError(uint256)()",
      "divide(uint256,uint256)(uint256)", "failAssert()()", "failWithoutReason()()"},
     {},
     {"Unauthorized(address,uint256)"}},
};

// Selectors and topics computed from the signatures above are the ones in the compiled code,
// and the ABI the compiler wrote lists exactly those entries.
TEST(ContractsTest, SignaturesMatchTheCompiledCode) {
  for (const ContractCase& c : kContracts) {
    SCOPED_TRACE(c.file);
    Artifact a = Load(c.file);
    ASSERT_TRUE(a.abi);
    ASSERT_FALSE(a.bytecode.empty());
    std::set<std::string> pushed = PushedValues(a.deployed_bytecode);

    std::set<std::string> want, got;
    for (const std::string& text : c.functions) {
      auto f = ParseFunctionSignature(text);
      ASSERT_OK(f);
      want.insert(f->Signature() + ListText(f->outputs));
      EXPECT_TRUE(pushed.contains(Trimmed(f->selector()))) << text;
    }
    for (const Function& f : a.abi->functions) got.insert(f.Signature() + ListText(f.outputs));
    EXPECT_EQ(got, want);

    ASSERT_EQ(a.abi->events.size(), c.events.size());
    for (const std::string& text : c.events) {
      auto e = ParseEventSignature(text);
      ASSERT_OK(e);
      EXPECT_TRUE(pushed.contains(Trimmed(e->Topic().bytes))) << text;
      const Event* compiled = a.abi->EventByTopic(e->Topic());
      ASSERT_NE(compiled, nullptr) << text;
      EXPECT_EQ(compiled->inputs, e->inputs);
    }

    ASSERT_EQ(a.abi->errors.size(), c.errors.size());
    for (const std::string& text : c.errors) {
      auto e = ParseFunctionSignature(text);
      ASSERT_OK(e);
      EXPECT_NE(a.abi->ErrorBySelector(e->selector()), nullptr) << text;
    }
  }
}

TEST(ContractsTest, EncodesTheTokenConstructor) {
  Artifact token = Load("Token.json");
  std::vector<std::string> texts = {"Orvane Token", "ORV", "1000000000000000000000000"};
  auto args = ParseArguments(ConstructorInputs(token), texts);
  ASSERT_OK(args);
  auto data = DeployData(token, *args);
  ASSERT_OK(data);
  ASSERT_GT(data->size(), token.bytecode.size());
  EXPECT_TRUE(std::equal(token.bytecode.begin(), token.bytecode.end(), data->begin()));
  auto word = [](std::string_view digits) {
    return std::string(64 - digits.size(), '0') + std::string(digits);
  };
  auto left = [](std::string_view digits) {
    return std::string(digits) + std::string(64 - digits.size(), '0');
  };
  EXPECT_EQ(HexEncode(std::span(*data).subspan(token.bytecode.size())),
            word("60") + word("a0") + word("d3c21bcecceda1000000") + word("c") +
                left("4f7276616e6520546f6b656e") + word("3") + left("4f5256"));

  texts[2] = "-5";
  auto refused = ParseArguments(ConstructorInputs(token), texts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "argument 3 (uint256 initialSupply): -5 is out of range");
}

TEST(ContractsTest, CombinedJsonHoldsTheSameContracts) {
  for (const char* name : {"Token", "Counter", "Factory", "Child", "Reverter"}) {
    SCOPED_TRACE(name);
    Artifact single = Load(std::string(name) + ".json");
    Artifact picked = Load("combined.json", name);
    EXPECT_EQ(picked.bytecode, single.bytecode);
    ASSERT_TRUE(picked.abi);
    EXPECT_EQ(picked.abi->functions.size(), single.abi->functions.size());
    EXPECT_EQ(picked.abi->events.size(), single.abi->events.size());
  }
  Artifact child = Load("combined.json", "Factory.sol:Child");
  EXPECT_EQ(child.name, "Factory.sol:Child");
  auto unnamed = LoadArtifact(ContractPath("combined.json"));
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().message().ends_with(
      ": the file has 5 contracts (Counter.sol:Counter, Factory.sol:Child, Factory.sol:Factory, "
      "Reverter.sol:Reverter, Token.sol:Token): pick one by name"))
      << unnamed.error().message();
}

TEST(ContractsTest, NamesTheReverterCustomError) {
  Artifact reverter = Load("Reverter.json");
  std::vector<uint8_t> data = {0x00, 0x00, 0x00, 0x00};
  auto selector = SelectorOf("Unauthorized(address,uint256)");
  std::copy(selector.begin(), selector.end(), data.begin());
  data.resize(4 + 64, 0);
  data[4 + 31] = 0xaa;
  data[4 + 63] = 5;
  RevertReason r = DecodeRevert(data, &*reverter.abi);
  EXPECT_EQ(r.kind, RevertKind::kCustom);
  EXPECT_EQ(r.text, "Unauthorized(caller: 0x00000000000000000000000000000000000000aa, needed: 5)");
}

}  // namespace
}  // namespace orvane::abi
