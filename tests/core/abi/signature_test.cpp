/*
 * Tests the text form of function and event signatures, from parsing to hashing and to coding
 * calls and results. A parsed signature is reduced to a canonical text with names, spaces and
 * short type names resolved, and the selector or topic depends on that text. Return types and
 * indexed marks are optional, so the parsed result also records whether they were given. Later
 * decoding relies on this: outputs that were never stated are refused instead of guessed.
 */
#include "core/abi/signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/abi/codec.hpp"
#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

// Selectors and topics published with the standards and the ABI documentation.
TEST(SignatureTest, HashesKnownSignatures) {
  struct Case {
    const char* signature;
    const char* selector;
  };
  // A selector is the first four bytes of the Keccak-256 of the signature, so a single changed
  // character gives another one. The texts here are already canonical and go to SelectorOf without
  // being parsed.
  const Case cases[] = {
      {"transfer(address,uint256)", "a9059cbb"},
      {"balanceOf(address)", "70a08231"},
      {"approve(address,uint256)", "095ea7b3"},
      {"transferFrom(address,address,uint256)", "23b872dd"},
      {"totalSupply()", "18160ddd"},
      {"baz(uint32,bool)", "cdcd77c0"},
      {"bar(bytes3[2])", "fce353f6"},
      {"sam(bytes,bool,uint256[])", "a5643bf2"},
      {"f(uint256,uint32[],bytes10,bytes)", "8be65246"},
      {"g(uint256[][],string[])", "2289b18c"},
      {"Error(string)", "08c379a0"},
      {"Panic(uint256)", "4e487b71"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(SelectorOf(c.signature)), c.selector) << c.signature;
  }
  // Names and indexed marks must drop out before hashing, or the topic would not match the one in
  // real logs.
  auto transfer = ParseEventSignature("Transfer(address indexed from,address indexed to,uint256)");
  ASSERT_OK(transfer);
  EXPECT_EQ(transfer->Topic().Hex(),
            "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
  auto approval = ParseEventSignature("Approval(address,address,uint256)");
  ASSERT_OK(approval);
  EXPECT_EQ(approval->Topic().Hex(),
            "0x8c5be1e5ebec7d5bd14f71427d1e84f3dd0314c0f7b2291e5b200ac8c7c3b925");
}

TEST(SignatureTest, ParsesFunctionSignatures) {
  struct Case {
    const char* text;
    const char* canonical;
    const char* outputs;  // null when not given
  };
  // A missing output list and an empty one differ: "f()" leaves the outputs unknown, while "f()()"
  // states that there are none. The short names uint and int widen to 256 bits, and a data
  // location such as memory is dropped.
  const Case cases[] = {
      {"balanceOf(address)(uint256)", "balanceOf(address)", "(uint256)"},
      {"balanceOf(address)", "balanceOf(address)", nullptr},
      {"f()()", "f()", "()"},
      {"f(uint,int)", "f(uint256,int256)", nullptr},
      {"transfer(address to, uint256 amount) returns (bool)", "transfer(address,uint256)",
       "(bool)"},
      {" g ( (uint256,string)[] , bool ok ) ( uint8 , bytes ) ", "g((uint256,string)[],bool)",
       "(uint8,bytes)"},
      {"setName(string memory name)", "setName(string)", nullptr},
      {"_x$1(bytes32)", "_x$1(bytes32)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ParseFunctionSignature(c.text);
    ASSERT_OK(f);
    EXPECT_EQ(f->Signature(), c.canonical);
    EXPECT_EQ(f->outputs_known, c.outputs != nullptr);
    // ListText is compared only when outputs were given, as there is no text to expect otherwise.
    if (c.outputs != nullptr) {
      EXPECT_EQ(ListText(f->outputs), c.outputs);
    }
  }
  auto f = ParseFunctionSignature("transfer(address to, uint256 amount)");
  ASSERT_OK(f);
  EXPECT_EQ(f->inputs[1].name, "amount");
}

TEST(SignatureTest, RefusesMalformedSignatures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions count from 0 and parameters from 1. In "f(uint8)x" the x is the ninth character, so
  // it is reported at position 8. The word indexed is accepted in event signatures only, which is
  // why a function that uses it is refused.
  const Case cases[] = {
      {"", "invalid signature \"\": want a name at the end"},
      {"(uint8)", "invalid signature \"(uint8)\": want a name at position 0, got \"(\""},
      {"f", "invalid signature \"f\": want \"(\" at the end"},
      {"f(uint7)",
       "invalid signature \"f(uint7)\": invalid type \"uint7\": the width must be a multiple of "
       "8 from 8 to 256"},
      {"f(uint8", "invalid signature \"f(uint8\": want \",\" or \")\" at the end"},
      {"f(uint8,)",
       "invalid signature \"f(uint8,)\": invalid type \"f(uint8,)\": unexpected "
       "\")\" at position 8"},
      {"f(uint8)x", "invalid signature \"f(uint8)x\": want \"(\" at position 8, got \"x\""},
      {"f(uint8)(bool)x",
       "invalid signature \"f(uint8)(bool)x\": want the end at position 14, "
       "got \"x\""},
      {"f(uint8 a b)", "invalid signature \"f(uint8 a b)\": unexpected \"b\" after parameter 1"},
      {"f(uint8 indexed x)",
       "invalid signature \"f(uint8 indexed x)\": unexpected \"indexed\" after parameter 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ParseFunctionSignature(c.text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.error);
  }
}

TEST(SignatureTest, EventSignaturesSayWhetherIndexedIsKnown) {
  auto marked = ParseEventSignature("Transfer(address indexed from, address indexed, uint256 v)");
  ASSERT_OK(marked);
  // One mark is enough to make the flags count for the whole event, so the unmarked third input is
  // known to be not indexed.
  EXPECT_TRUE(marked->indexed_known);
  EXPECT_TRUE(marked->inputs[0].indexed);
  EXPECT_EQ(marked->inputs[0].name, "from");
  EXPECT_TRUE(marked->inputs[1].indexed);
  EXPECT_EQ(marked->inputs[1].name, "");
  EXPECT_FALSE(marked->inputs[2].indexed);

  auto bare = ParseEventSignature("Transfer(address,address,uint256)");
  ASSERT_OK(bare);
  // Without a mark the parser cannot tell, and DecodeLog goes by the number of topics. The topic
  // is the same either way.
  EXPECT_FALSE(bare->indexed_known);
  EXPECT_EQ(bare->Topic(), marked->Topic());

  // The first indexed is taken as the mark; the second is not accepted as a name.
  auto bad = ParseEventSignature("Transfer(address indexed indexed)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid event signature \"Transfer(address indexed indexed)\": unexpected "
            "\"indexed\" after parameter 1");
}

TEST(SignatureTest, DecodesOutputsOnlyWhenKnown) {
  auto f = ParseFunctionSignature("balanceOf(address)");
  ASSERT_OK(f);
  // Numbers are big-endian in a 32-byte word, so 9 goes into the last byte.
  std::vector<uint8_t> word(32, 0);
  word[31] = 9;
  // The word is valid data, so the refusal comes only from the missing output list.
  auto none = DecodeOutputs(*f, word);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the return types of balanceOf(address) are not known");

  f = ParseFunctionSignature("balanceOf(address)(uint256)");
  ASSERT_OK(f);
  auto values = DecodeOutputs(*f, word);
  ASSERT_OK(values);
  EXPECT_EQ(*values, std::vector<Value>{Value::Uint(9)});

  // Three bytes cannot hold the one 32-byte word that uint256 needs, and the error names the
  // function as well as the shortage.
  auto short_data = DecodeOutputs(*f, std::span(word).first(3));
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message(),
            "decode the result of balanceOf(address): data too short: the values at byte 0 take "
            "32 bytes, 3 remain");

  // Values must have the kind of their input; a number is not converted to an address. The message
  // counts values from 1.
  auto call = EncodeCall(*f, std::vector<Value>{Value::Uint(1)});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(),
            "encode balanceOf(address): value 1 (address): want address, got an unsigned "
            "integer");
}

}  // namespace
}  // namespace orvane::abi
