/*
 * Tests that the raw topics and data of a log turn into named, typed event fields, and that a log
 * which does not fit its event is refused with an exact message. Small helpers build 32-byte words
 * from hex digits; some serve as topics, others are joined into the data section. DecodeLog then
 * takes either a parsed ABI, where the first topic picks the event, or a single event that was
 * parsed from a signature or built by hand. The outcome is checked through the decoded fields and
 * through the one-line text of FormatLog.
 */
#include "core/abi/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"
#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

using types::Hash;

// EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a function
// that returns one. Bad hex marks the test as failed and the default hash is returned.
Hash H(std::string_view hex) {
  auto h = types::HexToHash(hex);
  EXPECT_TRUE(h) << hex;
  return h ? *h : Hash{};
}
// An address or number as a topic: the hex digits given, left-padded.
Hash Word(std::string_view digits) {
  // At most 64 digits may be passed, because the subtraction is unsigned and would wrap for a
  // longer text. kFrom has 40 digits and gets 24 zeros in front.
  return H(std::string(64 - digits.size(), '0') + std::string(digits));
}

// Joins words into a data section, 32 bytes apiece: "3e8" becomes 30 zero bytes followed by 03 e8,
// which decodes as 1000.
std::vector<uint8_t> Data(std::initializer_list<std::string_view> words) {
  std::vector<uint8_t> out;
  for (std::string_view w : words) {
    auto h = Word(w);
    out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  }
  return out;
}

const Hash kTransferTopic = H("ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
constexpr const char* kFrom = "00000000000000000000000000000000000000aa";
constexpr const char* kTo = "00000000000000000000000000000000000000bb";

// Transfer has only inputs of fixed size, while Named has one string in a topic and another in the
// data, the two ways a string can arrive.
const char* kTokenAbi = R"([
  {"type": "event", "name": "Transfer", "anonymous": false, "inputs": [
    {"indexed": true, "name": "from", "type": "address"},
    {"indexed": true, "name": "to", "type": "address"},
    {"indexed": false, "name": "value", "type": "uint256"}]},
  {"type": "event", "name": "Named", "anonymous": false, "inputs": [
    {"indexed": true, "name": "name", "type": "string"},
    {"indexed": false, "name": "id", "type": "uint256"},
    {"indexed": false, "name": "note", "type": "string"}]}
])";

TEST(EventTest, DecodesByTheAbi) {
  auto abi = ParseAbiText(kTokenAbi);
  ASSERT_OK(abi);
  // The signature hash comes first and the indexed inputs follow in declaration order; value is
  // not indexed, so it travels in the data.
  std::vector<Hash> topics = {kTransferTopic, Word(kFrom), Word(kTo)};
  auto log = DecodeLog(*abi, topics, Data({"3e8"}));
  ASSERT_OK(log);
  EXPECT_EQ(log->name, "Transfer");
  ASSERT_EQ(log->fields.size(), 3u);
  EXPECT_EQ(log->fields[1].param.name, "to");
  EXPECT_EQ(log->fields[2].value, Value::Uint(1000));
  EXPECT_EQ(FormatLog(*log),
            std::string("Transfer(from: 0x") + kFrom + ", to: 0x" + kTo + ", value: 1000)");
}

// Indexed strings are kept as their hash; the topic cannot give the text back.
TEST(EventTest, IndexedDynamicValuesStayHashes) {
  auto abi = ParseAbiText(kTokenAbi);
  ASSERT_OK(abi);
  auto named = abi->FindEvent("Named");
  ASSERT_OK(named);
  Hash name_hash{crypto::Keccak256Digest(crypto::AsBytes("alice"))};
  std::vector<Hash> topics = {(*named)->Topic(), name_hash};
  // id 7 and the string "a\nb", which shows quoted.
  auto log = DecodeLog(
      *abi, topics,
      Data({"7", "40", "3", "610a620000000000000000000000000000000000000000000000000000000000"}));
  ASSERT_OK(log);
  // The input is declared as a string but its value is 32 raw bytes, so this flag is what sets the
  // hash apart from decoded text.
  EXPECT_TRUE(log->fields[0].hashed);
  EXPECT_EQ(log->fields[0].value, Value::FixedBytes(name_hash.Bytes()));
  EXPECT_EQ(FormatLog(*log), "Named(name: " + name_hash.Hex() + " (hash), id: 7, note: \"a\\nb\")");
}

// Without "indexed" in the signature, the topics tell how many of the first inputs are
// indexed: ERC-20's Transfer has three topics, ERC-721's four, under one signature.
TEST(EventTest, SignatureWithoutIndexedTakesTheTopicCount) {
  auto e = ParseEventSignature("Transfer(address,address,uint256)");
  ASSERT_OK(e);
  std::vector<Hash> erc20 = {kTransferTopic, Word(kFrom), Word(kTo)};
  auto log = DecodeLog(*e, erc20, Data({"5"}));
  ASSERT_OK(log);
  // The signature names no parameters, so the values print without labels.
  EXPECT_EQ(FormatLog(*log), std::string("Transfer(0x") + kFrom + ", 0x" + kTo + ", 5)");

  // Four topics less the signature hash leave three indexed inputs, so the data is empty and 0x2a
  // = 42 comes from the last topic.
  std::vector<Hash> erc721 = {kTransferTopic, Word(kFrom), Word(kTo), Word("2a")};
  log = DecodeLog(*e, erc721, {});
  ASSERT_OK(log);
  EXPECT_TRUE(log->fields[2].param.indexed);
  EXPECT_EQ(log->fields[2].value, Value::Uint(42));
}

TEST(EventTest, AnonymousEventsHaveNoTopicOfTheirOwn) {
  Event e{"Ping", {{Type::Address(), "who", true}, {Type::Bool(), "ok", false}}, true, true};
  // With no signature hash in front, the first topic already belongs to the first indexed input.
  std::vector<Hash> topics = {Word(kFrom)};
  auto log = DecodeLog(e, topics, Data({"1"}));
  ASSERT_OK(log);
  EXPECT_EQ(FormatLog(*log), std::string("Ping(who: 0x") + kFrom + ", ok: true)");
}

TEST(EventTest, RefusesLogsThatDoNotMatch) {
  auto marked = ParseEventSignature("Transfer(address indexed, address indexed, uint256)");
  ASSERT_OK(marked);
  auto bare = ParseEventSignature("Transfer(address,address,uint256)");
  ASSERT_OK(bare);
  auto strings = ParseEventSignature("Note(string,string)");
  ASSERT_OK(strings);
  struct Case {
    const char* name;
    // Refers to one of the events parsed above, which must outlive the table.
    const Event& event;
    std::vector<Hash> topics;
    std::vector<uint8_t> data;
    std::string error;
  };
  // Two rows need a closer look. The extra "1" before kFrom lands in byte 11 of the word, just
  // above the 20 address bytes, which must stay zero. In the last row two topics make the first
  // string indexed, and the data for the second holds the offset 0x20 = 32 and a length of 1 but
  // no text after it.
  const Case cases[] = {
      {"another event",
       *marked,
       {Word("1"), Word(kFrom), Word(kTo)},
       Data({"5"}),
       "the log is not a Transfer(address,address,uint256) event"},
      {"no topics", *marked, {}, {}, "the log is not a Transfer(address,address,uint256) event"},
      {"too few topics",
       *marked,
       {kTransferTopic, Word(kFrom)},
       Data({"5"}),
       "the log has 1 indexed values, Transfer(address,address,uint256) has 2 indexed inputs"},
      {"more topics than inputs",
       *bare,
       {kTransferTopic, Word(kFrom), Word(kTo), Word("1"), Word("2")},
       {},
       "the log has 4 indexed values, more than the 3 inputs of "
       "Transfer(address,address,uint256)"},
      {"dirty address topic",
       *marked,
       {kTransferTopic, Word(std::string("1") + kFrom), Word(kTo)},
       Data({"5"}),
       "decode Transfer(address,address,uint256): topic "
       "0x00000000000000000000000100000000000000000000000000000000000000aa: invalid address at "
       "byte 0: the high bytes are not zero"},
      {"short data",
       *marked,
       {kTransferTopic, Word(kFrom), Word(kTo)},
       {},
       "decode Transfer(address,address,uint256): data: data too short: the values at byte 0 "
       "take 32 bytes, 0 remain"},
      {"guess that does not fit",
       *strings,
       {strings->Topic(), Word("1")},
       Data({"20", "1"}),
       "decode Note(string,string) with its first 1 inputs indexed, as the topics tell (mark the "
       "indexed inputs in the signature if others are): data: data too short: the length 1 at "
       "byte 32 points past its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = DecodeLog(c.event, c.topics, c.data);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), c.error);
  }

  // Given a whole ABI there is no single event to name in the message, so an unmatched topic and
  // an absent one get errors of their own.
  auto abi = ParseAbiText(kTokenAbi);
  ASSERT_OK(abi);
  std::vector<Hash> unknown = {Word("1")};
  auto log = DecodeLog(*abi, unknown, {});
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "no event of the ABI has the topic " + Word("1").Hex());
  log = DecodeLog(*abi, std::vector<Hash>{}, {});
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "the log has no topic to tell its event by");
}

}  // namespace
}  // namespace orvane::abi
