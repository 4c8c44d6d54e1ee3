/*
 * Pins the exact bytes and error texts of the peer-to-peer payloads. Handshakes, peer lists, block
 * ranges and block lists are JSON, with blocks as base64 strings inside it, while transaction
 * batches are binary with big-endian counts and lengths. Encoders are compared with literal
 * output, then decoders are given that output, other spellings a peer may send, and malformed
 * input. Error messages are often compared word for word, so rewording one breaks a test here. The
 * last test ties the block size limit of the chain to the payload limit of a frame. Tests share
 * two conversion helpers and no state.
 */
#include "core/p2p/payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/blockchain/builder.hpp"
#include "core/p2p/seeds.hpp"
#include "core/types/records.hpp"
#include "testutil/testutil.hpp"

namespace orvane::p2p {
namespace {

// Going through a string_view leaves the terminating zero of a literal out of the payload, where
// the JSON reader would meet it as trailing data.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(PayloadTest, HandshakeWritesKeysInOrderCompactly) {
  EXPECT_EQ(S(EncodeHandshake({1, "0.1.0", 0})), R"({"chainId":1,"version":"0.1.0","height":0})");
  // 2^64 - 1 has no exact double, so a writer that passed numbers through floating point would
  // print a different value here.
  EXPECT_EQ(S(EncodeHandshake({18446744073709551615u, "", 7})),
            R"({"chainId":18446744073709551615,"version":"","height":7})");
  // Text is escaped so it stays safe inside HTML, as every JSON writer of the node does.
  EXPECT_EQ(S(EncodeHandshake({2, "a<b>&\"c\"\n", 3})),
            R"({"chainId":2,"version":"a\u003cb\u003e\u0026\"c\"\n","height":3})");
  // A network node's: the genesis, then the listen port; a port without a genesis is not sent.
  EXPECT_EQ(S(EncodeHandshake({1, "0.1.0", 4, "0xab", 30303})),
            R"({"chainId":1,"version":"0.1.0","height":4,"genesis":"0xab","listenPort":30303})");
  EXPECT_EQ(S(EncodeHandshake({1, "0.1.0", 4, "", 30303})),
            R"({"chainId":1,"version":"0.1.0","height":4})");
  // The round trip covers genesis and listenPort on the reading side, which the decoding cases of
  // the next test leave at their defaults.
  EXPECT_EQ(*DecodeHandshake(EncodeHandshake({1, "0.1.0", 4, "0xab", 30303})),
            HandshakeData(1, "0.1.0", 4, "0xab", 30303));
}

TEST(PayloadTest, HandshakeReadsLikeTheWriterOfThePeer) {
  struct Case {
    const char* json;
    HandshakeData want;
  };
  const Case cases[] = {
      {R"({"chainId":1,"version":"0.1.0","height":5})", {1, "0.1.0", 5}},
      {R"({"CHAINID":2,"Version":"x","HEIGHT":3})", {2, "x", 3}},          // any letter case
      {R"({"chainId":1,"extra":[1,2],"height":9})", {1, "", 9}},           // unknown key, missing key
      {R"({"chainId":null,"version":null})", {0, "", 0}},                  // null leaves zero
      {R"({"chainid":4,"chainId":5})", {5, "", 0}},                        // the later key wins
      {"null", {0, "", 0}},
      {R"( {"height":18446744073709551615} )", {0, "", 18446744073709551615u}},
  };
  for (const auto& c : cases) {
    auto got = DecodeHandshake(B(c.json));
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.json;
  }
  // Numbers are judged by their spelling as well as their value: -0 equals 0 and 1e2 equals 100,
  // yet both are refused because they are not plain unsigned digits.
  const char* bad[] = {
      R"({"chainId":"1"})",                    // string for a number
      R"({"chainId":-1})",                     // negative
      R"({"chainId":-0})",
      R"({"height":1.5})",                     // fractional
      R"({"height":1e2})",
      R"({"height":18446744073709551616})",    // above 2^64 - 1
      R"({"version":7})",
      R"([1,2])",                              // not an object
      R"({"chainId":1)",                       // cut short
      R"({"chainId":1} x)",                    // trailing data
      "",
  };
  for (const char* json : bad) EXPECT_FALSE(DecodeHandshake(B(json))) << json;
  EXPECT_EQ(DecodeHandshake(B(R"({"chainId":"1"})")).error().message(),
            R"(cannot read "chainId": want an unsigned 64-bit integer, got string)");
}

TEST(PayloadTest, PeerListIsAnArrayOfAtMost32Texts) {
  EXPECT_EQ(S(EncodePeerList({})), "[]");
  EXPECT_EQ(S(EncodePeerList({"127.0.0.1:30301", "[::1]:30302"})),
            R"(["127.0.0.1:30301","[::1]:30302"])");
  std::vector<std::string> full;
  for (int i = 0; i < 32; ++i) full.push_back("192.0.2." + std::to_string(i) + ":1");
  EXPECT_EQ(*DecodePeerList(EncodePeerList(full)), full);
  EXPECT_EQ(DecodePeerList(B("null"))->size(), 0u);
  // The 33rd address. The encoder writes the longer list without complaint and the decoder
  // enforces the limit, so a sender has to keep to 32 itself.
  full.push_back("192.0.2.32:1");
  EXPECT_EQ(DecodePeerList(EncodePeerList(full)).error().message(), "too many addresses: 33");
  // One wrong entry refuses the whole list; the valid text before it is not returned.
  EXPECT_EQ(DecodePeerList(B(R"(["a",1])")).error().message(),
            "cannot read peer list: want texts, got number");
  EXPECT_EQ(DecodePeerList(B(R"({"a":1})")).error().message(),
            "cannot read peer list: want a JSON array, got object");
  EXPECT_FALSE(DecodePeerList(B("[")));
}

TEST(PayloadTest, BlockRangeRoundTrip) {
  EXPECT_EQ(S(EncodeBlockRange({1, 5})), R"({"from":1,"to":5})");
  // The capital F shows that keys match in any letter case here too, and the two values are the
  // ends of the unsigned 64-bit range.
  auto r = DecodeBlockRange(B(R"({"From":0,"to":18446744073709551615})"));
  ASSERT_OK(r);
  EXPECT_EQ(*r, (BlockRange{0, 18446744073709551615u}));
  EXPECT_FALSE(DecodeBlockRange(B(R"({"from":-1,"to":2})")));
  EXPECT_FALSE(DecodeBlockRange(B("not json")));
}

TEST(PayloadTest, JsonNestedPastTheLimitIsRefusedBeforeParsing) {
  // Builds balanced brackets, so that depth is the one thing wrong with the text: nested(2, "x")
  // gives [[x]].
  auto nested = [](size_t depth, std::string_view inner) {
    return B(std::string(depth, '[') + std::string(inner) + std::string(depth, ']'));
  };
  const std::string deep = "JSON nested deeper than 1000 levels";
  // One level over the limit is refused with the same text by every JSON payload reader.
  const Bytes over = nested(1001, "");
  EXPECT_EQ(DecodeHandshake(over).error().message(), deep);
  EXPECT_EQ(DecodeBlockRange(over).error().message(), deep);
  EXPECT_EQ(DecodeBlockList(over).error().message(), deep);
  // A valid base64 string at the innermost level changes nothing, since depth is judged before
  // content.
  EXPECT_EQ(DecodeBlockList(nested(1001, R"("AQI=")")).error().message(), deep);
  // At the limit the text is parsed, and judged on what it holds.
  EXPECT_EQ(DecodeHandshake(nested(1000, "")).error().message(), "cannot read handshake: want a JSON object, got array");
  // The outermost array is accepted as the list itself; its first entry is another array, and that
  // is what the error names.
  EXPECT_EQ(DecodeBlockList(nested(1000, "")).error().message(), "cannot read block list: want base64 strings, got array");
  // Brackets inside strings are text, not nesting.
  auto quoted = DecodeHandshake(B(R"({"version":")" + std::string(5000, '[') + R"("})"));
  // The 5000 brackets are five times the limit, so a depth check that ignored quotes would refuse
  // this handshake.
  ASSERT_OK(quoted);
  EXPECT_EQ(quoted->Version.size(), 5000u);
}

TEST(PayloadTest, BlockListIsBase64Strings) {
  EXPECT_EQ(S(EncodeBlockList({})), "[]");
  std::vector<Bytes> blocks = {{0x01, 0x02}, {}, {0xff, 0xfe, 0xfd, 0xfc}};
  Bytes encoded = EncodeBlockList(blocks);
  EXPECT_EQ(S(encoded), R"(["AQI=","","//79/A=="])");
  // The text above is 22 bytes: 2 brackets, 2 commas, 6 quotes and 12 base64 characters. The sum
  // of the size helpers must therefore be 22 or 23. It may not fall short, or a list sized by it
  // could outgrow its frame, and the one spare byte leaves room for counting a comma with the last
  // entry. BlockListEntrySize takes the raw block size, not the base64 length.
  size_t bound = kEmptyBlockListSize;
  for (const auto& b : blocks) bound += BlockListEntrySize(b.size());
  EXPECT_LE(encoded.size(), bound);
  EXPECT_GE(encoded.size() + 1, bound);

  auto back = DecodeBlockList(encoded);
  ASSERT_OK(back);
  EXPECT_EQ(*back, blocks);

  for (const char* empty : {"null", "[]", " [ ] "}) {
    auto got = DecodeBlockList(B(empty));
    ASSERT_OK(got);
    EXPECT_TRUE(got->empty()) << empty;
  }
  // Any JSON spelling of the same list reads the same.
  for (const char* same : {R"([null,"AQI="])", R"( [ "" , "\u0041QI=" ] )", "[\"\",\n\"AQ\\u0049=\"]"}) {
    auto got = DecodeBlockList(B(same));
    ASSERT_OK(got);
    EXPECT_EQ(*got, (std::vector<Bytes>{{}, {1, 2}})) << same;
  }

  // In order: missing padding, a number as entry, an object, a list cut after its comma, a bare
  // string outside a list, and text that is not JSON.
  for (const char* bad : {R"(["AQI"])", R"([1])", R"({"a":"AQI="})", R"(["AQI=",)", "\"AQI=\"", "garbage"}) {
    EXPECT_FALSE(DecodeBlockList(B(bad))) << bad;
  }
}

TEST(PayloadTest, Base64IsStrictStandardWithPadding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(Base64Encode(B(plain)), enc);
    auto dec = Base64Decode(enc);
    ASSERT_OK(dec);
    EXPECT_EQ(S(*dec), plain);
  }
  // Covers each byte value once. 256 is 85 groups of three and one byte over, so the padded ending
  // is exercised as well.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto round = Base64Decode(Base64Encode(all));
  ASSERT_OK(round);
  EXPECT_EQ(*round, all);

  auto split = Base64Decode("Zm9v\r\nYmFy");  // line breaks are skipped
  ASSERT_OK(split);
  EXPECT_EQ(S(*split), "foobar");

  // The number is the zero-based offset where decoding fails. For input that ends too early it is
  // the length of the text: 2 for "Zg", 3 for "Zg=".
  const std::pair<const char*, int> bad[] = {
      {"Zg", 2},       // missing padding
      {"Zg=", 3},      // short padding
      {"Z===", 1},     // padding too early
      {"Zg==Zg==", 4},  // data after the end
      {"Zm9-", 3},     // URL alphabet
      {"Zm 9v", 2},    // spaces are not skipped
      {"Zg=a", 3},
  };
  for (const auto& [text, pos] : bad) {
    auto got = Base64Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(pos)) << text;
  }
}

TEST(PayloadTest, TxBatchIsACountAndLengthPrefixedTransactions) {
  // These vectors own the bytes; the spans below merely view them, so they must outlive the
  // encoding and the comparison.
  const Bytes a = {1, 2, 3}, b(300, 0x7f), c = {9};
  const std::vector<std::span<const uint8_t>> txs = {a, b, c};
  const Bytes payload = EncodeTxBatch(txs);
  // Count 3, then length 3 with its bytes, then length 0x012c, which is 300 and shows the byte
  // order.
  Bytes want = {0, 0, 0, 3, 0, 0, 0, 3, 1, 2, 3, 0, 0, 0x01, 0x2c};
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), {0, 0, 0, 1, 9});
  EXPECT_EQ(payload, want);
  auto got = DecodeTxBatch(payload);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u);
  for (size_t i = 0; i < txs.size(); ++i) {
    EXPECT_TRUE(std::equal(txs[i].begin(), txs[i].end(), (*got)[i].begin(), (*got)[i].end())) << i;
  }

  // The bounds themselves are taken: the most transactions, and the most bytes.
  const std::vector<std::span<const uint8_t>> most(kMaxBatchTxs, std::span<const uint8_t>(c));
  // Each one-byte transaction takes 5 bytes with its length, so 1024 of them make 5124 bytes with
  // the count, far below the byte limit. This tests the count bound alone.
  auto full = DecodeTxBatch(EncodeTxBatch(most));
  ASSERT_OK(full);
  EXPECT_EQ(full->size(), kMaxBatchTxs);
  // Subtracting the count and one length prefix makes the encoded batch land exactly on
  // kMaxBatchBytes, as the assertion below checks.
  const Bytes largest(kMaxBatchBytes - kBatchCountSize - kBatchEntryOverhead, 0x11);
  const std::vector<std::span<const uint8_t>> one = {largest};
  const Bytes widest = EncodeTxBatch(one);
  ASSERT_EQ(widest.size(), kMaxBatchBytes);
  auto wide = DecodeTxBatch(widest);
  ASSERT_OK(wide);
  EXPECT_EQ((*wide)[0].size(), largest.size());
}

TEST(PayloadTest, TxBatchRefusesMalformedAndOversizedPayloads) {
  // One byte more than the largest transaction that fits, which gives the 65532-byte payload named
  // in the table. The encoder does not check the bounds, so it can build both oversized payloads.
  const Bytes over(kMaxBatchBytes - kBatchCountSize - kBatchEntryOverhead + 1, 0x11);
  const std::vector<std::span<const uint8_t>> overOne = {over};
  const Bytes one = {9};
  const std::vector<std::span<const uint8_t>> tooMany(kMaxBatchTxs + 1, std::span<const uint8_t>(one));
  struct Case {
    const char* name;
    Bytes payload;
    std::string err;
  };
  // A count of 0x80000001 must be read as unsigned, or it would turn negative and could slip under
  // the maximum. A length of 0xffffffff must be compared with the bytes that remain without
  // overflowing. Entry numbers in the errors start at 0, so a missing second entry is reported as
  // entry 1.
  const Case cases[] = {
      {"empty", {}, "tx batch too short: 0 bytes"},
      {"count cut", {0, 0, 1}, "tx batch too short: 3 bytes"},
      {"no transactions", {0, 0, 0, 0}, "tx batch of 0 transactions: want 1 to 1024"},
      {"too many", EncodeTxBatch(tooMany), "tx batch of 1025 transactions: want 1 to 1024"},
      {"count past 2^31", {0x80, 0, 0, 1, 0, 0, 0, 1, 9}, "tx batch of 2147483649 transactions: want 1 to 1024"},
      {"too large", EncodeTxBatch(overOne), "tx batch too large: 65532 bytes"},
      {"length cut", {0, 0, 0, 1, 0, 0}, "tx batch entry 0 cut short"},
      {"entry cut", {0, 0, 0, 1, 0, 0, 0, 5, 1, 2}, "tx batch entry 0 cut short"},
      {"length past any payload", {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 1}, "tx batch entry 0 cut short"},
      {"fewer entries than counted", {0, 0, 0, 2, 0, 0, 0, 1, 9}, "tx batch entry 1 cut short"},
      {"bytes after the last entry", {0, 0, 0, 1, 0, 0, 0, 1, 9, 8}, "tx batch: 1 bytes after the last entry"},
  };
  for (const auto& c : cases) {
    auto got = DecodeTxBatch(c.payload);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.err) << c.name;
  }
}

TEST(SeedsTest, SplitTrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitSeedNodes(" a:1 , ,\tb:2 "), (V{"a:1", "b:2"}));
  EXPECT_EQ(SplitSeedNodes("127.0.0.1:30303"), (V{"127.0.0.1:30303"}));
  // An empty setting gives no seeds at all, not one seed with an empty address.
  EXPECT_EQ(SplitSeedNodes(""), V{});
  EXPECT_EQ(SplitSeedNodes(" , ,"), V{});
  // Pieces are split at commas only, so the colons of an IPv6 address stay intact, and a trailing
  // comma adds nothing.
  EXPECT_EQ(SplitSeedNodes("[::1]:1,x:2,"), (V{"[::1]:1", "x:2"}));
}

// A block filled to the largest byte limit a genesis may set, with every field at its widest
// encoding, still fits one frame as a Blocks answer.
TEST(PayloadTest, ABlockAtTheLargestSizeLimitFitsABlocksAnswer) {
  types::BlockHeader header;
  header.Version = UINT32_MAX;
  header.Height = UINT64_MAX;
  header.Timestamp = INT64_MIN;
  for (auto* h : {&header.PrevBlockHash, &header.StateRoot, &header.TxRoot}) h->bytes.fill(0xff);
  header.ValidatorAddr.bytes.fill(0xff);
  header.Signature.fill(0xff);
  auto wide = [](size_t data) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From.bytes.fill(0xff);
    tx->To.bytes.fill(0xff);
    // 2^256 - 1, which is 32 bytes of 0xff.
    tx->Value = BigInt::Pow(2, 256) - BigInt(1);
    tx->Nonce = tx->GasLimit = tx->GasPrice = UINT64_MAX;
    tx->Data.assign(data, 0xff);
    tx->Signature.fill(0xff);
    return tx;
  };
  std::vector<std::shared_ptr<types::Transaction>> txs;
  size_t bytes = 0;
  for (size_t data : {size_t{100'000}, size_t{1'000}, size_t{0}}) {
    // Fills greedily from large to small: each size is repeated until one more would pass the
    // limit, then the next smaller size fills the gap. The same transaction object is listed many
    // times, which keeps memory low while the encoder still writes it out at each place.
    for (auto tx = wide(data); bytes + types::TxSizeInBlock(*tx) <= blockchain::kMaxBlockSizeLimit;) {
      bytes += types::TxSizeInBlock(*tx);
      txs.push_back(tx);
    }
  }
  // Guards the test itself: with a block far from full, the two size checks below would prove
  // little.
  ASSERT_GT(bytes, blockchain::kMaxBlockSizeLimit - 1'000);
  auto encoded = types::Encode(types::NewBlock(header, txs));
  ASSERT_OK(encoded);
  // The reserve has to cover what the block adds around its transactions, such as the header
  // filled above.
  EXPECT_LE(encoded->size(), bytes + blockchain::kBlockEncodingReserve);
  // Base64 turns 3 bytes into 4 characters, so a block must stay under about three quarters of the
  // payload limit: 7864320 of 10485760 bytes, less the JSON around it. Raising the block size
  // limit past that would make full blocks impossible to send.
  EXPECT_LE(EncodeBlockList({*encoded}).size(), kMaxPayloadSize);
}

}  // namespace
}  // namespace orvane::p2p
