/*
 * Exercises the reader of JSON contract interfaces. ParseAbiText turns the text into lists of
 * functions, events and errors plus an optional constructor, and the lookups then find entries by
 * name, full signature, topic or selector. One shared sample covers the valid kinds of entry and
 * the overloads, while a table of broken snippets pins the messages, which lead from the entry
 * down to the faulty parameter.
 */
#include "core/abi/abi_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

// Holds the awkward shapes on purpose: nested tuples with array suffixes, two functions called
// set, an entry without "type" and an anonymous event. The tests count and index these entries, so
// additions here can break them.
constexpr const char* kAbi = R"([
  {"type": "constructor", "stateMutability": "payable",
   "inputs": [{"name": "owner", "type": "address", "internalType": "address"}]},
  {"type": "function", "name": "get", "stateMutability": "view",
   "inputs": [{"name": "id", "type": "uint256"}],
   "outputs": [{"name": "", "type": "tuple", "components": [
     {"name": "a", "type": "uint8"},
     {"name": "b", "type": "tuple[2][]", "components": [
       {"name": "x", "type": "bytes"}, {"name": "y", "type": "bool"}]}]}]},
  {"type": "function", "name": "set", "inputs": [{"name": "v", "type": "uint256"}], "outputs": []},
  {"type": "function", "name": "set", "inputs": [{"name": "v", "type": "bytes32"}], "outputs": []},
  {"name": "old", "inputs": [], "outputs": [], "constant": true},
  {"type": "event", "name": "Moved", "anonymous": false, "inputs": [
     {"indexed": true, "name": "from", "type": "address"},
     {"indexed": false, "name": "amount", "type": "uint256"}]},
  {"type": "event", "name": "Quiet", "anonymous": true, "inputs": []},
  {"type": "error", "name": "Nope", "inputs": [{"name": "code", "type": "uint16"}]},
  {"type": "fallback", "stateMutability": "nonpayable"},
  {"type": "receive", "stateMutability": "payable"}
])";

TEST(AbiJsonTest, ReadsEveryKindOfEntry) {
  auto abi = ParseAbiText(kAbi);
  ASSERT_OK(abi);
  ASSERT_TRUE(abi->constructor);
  EXPECT_TRUE(abi->constructor->payable);
  ASSERT_EQ(abi->constructor->inputs.size(), 1u);
  EXPECT_EQ(abi->constructor->inputs[0].name, "owner");
  EXPECT_EQ(abi->constructor->inputs[0].type, Type::Address());

  // get, both overloads of set, and old, which has no "type" and is taken as a function.
  ASSERT_EQ(abi->functions.size(), 4u);
  auto get = abi->FindFunction("get");
  ASSERT_OK(get);
  EXPECT_EQ((*get)->Signature(), "get(uint256)");
  EXPECT_EQ((*get)->state_mutability, "view");
  EXPECT_TRUE((*get)->outputs_known);
  // Tuples are written out by their components with the array suffix kept, so "tuple[2][]" over
  // bytes and bool becomes (bytes,bool)[2][]. The outermost parentheses belong to the list of
  // outputs.
  EXPECT_EQ(ListText((*get)->outputs), "((uint8,(bytes,bool)[2][]))");

  auto old = abi->FindFunction("old()");
  ASSERT_OK(old);
  // An "outputs" list that is present but empty counts as known: the function returns nothing.
  EXPECT_TRUE((*old)->outputs_known);
  EXPECT_TRUE((*old)->outputs.empty());

  auto moved = abi->FindEvent("Moved");
  ASSERT_OK(moved);
  EXPECT_TRUE((*moved)->inputs[0].indexed);
  EXPECT_FALSE((*moved)->inputs[1].indexed);
  // Pointers are compared, since both lookups return the entry held inside abi and not a copy;
  // they are valid only as long as abi lives.
  EXPECT_EQ(abi->EventByTopic((*moved)->Topic()), *moved);
  auto quiet = abi->FindEvent("Quiet");
  ASSERT_OK(quiet);
  EXPECT_TRUE((*quiet)->anonymous);
  // Anonymous events' logs do not start with their topic.
  EXPECT_EQ(abi->EventByTopic((*quiet)->Topic()), nullptr);

  ASSERT_EQ(abi->errors.size(), 1u);
  // The selector depends on the parameter types as well as the name, so Nope(uint8) finds nothing.
  EXPECT_EQ(abi->ErrorBySelector(SelectorOf("Nope(uint16)")), &abi->errors[0]);
  EXPECT_EQ(abi->ErrorBySelector(SelectorOf("Nope(uint8)")), nullptr);
}

TEST(AbiJsonTest, OverloadsNeedTheSignature) {
  auto abi = ParseAbiText(kAbi);
  ASSERT_OK(abi);
  // A bare name works only while it is unique. The error lists the candidates in the order of the
  // JSON, ready to be used as the signature.
  auto set = abi->FindFunction("set");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "function \"set\" is overloaded: set(uint256), set(bytes32); give the signature");
  auto by_signature = abi->FindFunction("set(bytes32)");
  ASSERT_OK(by_signature);
  EXPECT_EQ((*by_signature)->inputs[0].type, Type::FixedBytes(32));
  auto missing = abi->FindFunction("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no function \"nope\"");
  // Once a signature is given the name alone is not enough: Moved exists, but with
  // (address,uint256).
  auto missing_event = abi->FindEvent("Moved(address)");
  ASSERT_FALSE(missing_event);
  EXPECT_EQ(missing_event.error().message(), "no event \"Moved(address)\"");
}

TEST(AbiJsonTest, RefusesMalformedEntries) {
  std::string deep = R"({"name": "x", "type": "uint8"})";
  // Because of the <=, the leaf is wrapped kMaxTypeDepth + 1 times, 33 tuples for the limit of 32
  // named in the expected message.
  for (size_t i = 0; i <= kMaxTypeDepth; ++i) {
    deep = R"({"name": "x", "type": "tuple", "components": [)" + deep + "]}";
  }
  struct Case {
    std::string json;
    std::string error;
  };
  // Entries, inputs and outputs are counted from 1 in the messages, and the entry's name is added
  // when it has one. The second output of f is therefore reported as 'entry 1 ("f"): output 2'.
  const Case cases[] = {
      {"{}", "abi: not a JSON array"},
      {"[", "abi: invalid JSON"},
      {"[1]", "abi entry 1: not an object"},
      {R"([{"type": "function", "name": "f", "inputs": [{"type": "uint7"}]}])",
       "abi entry 1 (\"f\"): input 1: invalid type \"uint7\": the width must be a multiple of 8 "
       "from 8 to 256"},
      {R"([{"type": "function", "name": "f", "inputs": [{"name": "a"}]}])",
       "abi entry 1 (\"f\"): input 1: no \"type\""},
      {R"([{"type": "function", "name": "f", "inputs": [{"type": "tuple"}]}])",
       "abi entry 1 (\"f\"): input 1: a tuple without \"components\""},
      {R"([{"name": "f", "outputs": [{"type": "uint8"}, {"type": "tuplex"}]}])",
       "abi entry 1 (\"f\"): output 2: unknown type \"tuplex\""},
      {R"([{"name": "f", "inputs": [{"type": "tuple[0]", "components": [{"type": "bool"}]}]}])",
       "abi entry 1 (\"f\"): input 1: invalid type \"(bool)[0]\": an array of fixed length needs "
       "at least one element"},
      {R"([{"type": "function", "name": "f", "inputs": {}}])",
       "abi entry 1 (\"f\"): \"inputs\" is not an array"},
      {R"([{"type": "event", "name": "E", "inputs": [{"type": "uint8", "indexed": "yes"}]}])",
       "abi entry 1 (\"E\"): input 1: \"indexed\" is not a bool"},
      {R"([{"type": "function", "inputs": []}])", "abi entry 1: no \"name\""},
      {R"([{"type": 5, "name": "f"}])", "abi entry 1 (\"f\"): \"type\" is not a string"},
      {R"([{"type": "thing", "name": "x"}])", "abi entry 1 (\"x\"): unknown entry type \"thing\""},
      {R"([{"type": "constructor"}, {"type": "constructor"}])",
       "abi entry 2: a second constructor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    auto abi = ParseAbiText(c.json);
    ASSERT_FALSE(abi);
    EXPECT_EQ(abi.error().message(), c.error);
  }
  auto nested = ParseAbiText("[{\"name\": \"f\", \"inputs\": [" + deep + "]}]");
  ASSERT_FALSE(nested);
  // The path names a component for each level it descends, so only the start and the end of this
  // long message are compared.
  EXPECT_TRUE(nested.error().message().starts_with("abi entry 1 (\"f\"): input 1: component 1: "));
  EXPECT_TRUE(nested.error().message().ends_with(": type nests deeper than 32 levels"));
}

}  // namespace
}  // namespace orvane::abi
