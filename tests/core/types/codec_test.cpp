/*
 * Pins the byte form of the record codec from both sides: exact bytes when writing, and acceptance
 * or refusal of hand-built streams when reading. The helpers build a stream from the inside out:
 * primitives go into description or value bodies, Message puts the length in front, and Cat joins
 * descriptions with the value that refers to them. Tests that write share a TypeRegistry, which
 * numbers types from 64 in order of first use, so the order of Encode and TxHash calls decides the
 * expected bytes. The last tests feed oversized, deeply nested and randomly mutated input to the
 * decoders.
 */
#include "core/types/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/hex.hpp"
#include "core/types/codec_decoder.hpp"
#include "core/types/records.hpp"
#include "testutil/testutil.hpp"

namespace orvane::types {
namespace {

std::string Hex(const Bytes& b) { return HexEncode(b); }

Bytes Unhex(std::string_view text) {
  auto r = HexDecode(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Bytes();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- hand-made streams, for inputs no writer of ours produces ----

Bytes Message(const Bytes& body) {
  // The length counts only the body, not its own bytes; a reader uses it to find where the next
  // message starts.
  Bytes out;
  AppendUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Str(std::string_view s) {
  Bytes out;
  AppendByteString(out, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return out;
}

// Builds the part the descriptions below have in common: name and number. A field is announced by
// its distance from the previous one, starting at -1, so 0x01 means the next field and 0x02 skips
// one, here the empty name. The leading 0x01 opens this part inside its parent and 0x00 closes it.
Bytes Common(std::string_view name, int32_t id) {
  Bytes out{0x01};
  if (!name.empty()) out = Cat({out, {0x01}, Str(name), {0x01}});
  else out.push_back(0x02);
  AppendInt(out, id);
  out.push_back(0x00);
  return out;
}

Bytes StructDesc(int32_t id, std::vector<std::pair<std::string, int32_t>> fields) {
  Bytes body;
  // A negated type number marks a description; a value message carries the number as it is. For
  // type 100 that is ff c7 against ff c8.
  AppendInt(body, -id);
  // 0x03 selects the structure kind of description; arrays, lists and custom types put 0x01, 0x02
  // and 0x05 in the same place.
  body = Cat({body, {0x03}, Common("S", id), {0x01}});
  AppendUint(body, fields.size());
  for (const auto& [name, type] : fields) {
    body = Cat({body, {0x01}, Str(name), {0x01}});
    AppendInt(body, type);
    body.push_back(0x00);
  }
  body.insert(body.end(), {0x00, 0x00});
  return Message(body);
}

// The fixed length goes through the signed form, so 20 is written as 0x28. A list has no such
// field, as its count comes with each value.
Bytes ArrayDesc(int32_t id, int32_t elem, int64_t len) {
  Bytes body;
  AppendInt(body, -id);
  body = Cat({body, {0x01}, Common("", id), {0x01}});
  AppendInt(body, elem);
  body.push_back(0x01);
  AppendInt(body, len);
  body.insert(body.end(), {0x00, 0x00});
  return Message(body);
}

Bytes ListDesc(int32_t id, int32_t elem) {
  Bytes body;
  AppendInt(body, -id);
  body = Cat({body, {0x02}, Common("", id), {0x01}});
  AppendInt(body, elem);
  body.insert(body.end(), {0x00, 0x00});
  return Message(body);
}

// Name and number are enough for a custom type: its values arrive as counted byte strings, which
// can be skipped without knowing the type.
Bytes CustomDesc(int32_t id) {
  Bytes body;
  AppendInt(body, -id);
  body = Cat({body, {0x05}, Common("Int", id), {0x00, 0x00}});
  return Message(body);
}

// For a structure the payload is its fields and a closing 0x00; for other types it is a 0x00
// followed by the bare value.
Bytes Value(int32_t id, const Bytes& payload) {
  Bytes body;
  AppendInt(body, id);
  return Message(Cat({body, payload}));
}

// Each element is written as an unsigned number, so a fill from 0x80 up takes two bytes: Arr(20,
// 0x81) is 0x14 and twenty pairs ff 81.
Bytes Arr(size_t n, uint8_t fill) {
  Bytes b(n, fill);
  Bytes out;
  AppendByteArray(out, b);
  return out;
}

// The descriptions a transaction needs, under the numbers 100..103, with extra fields.
Bytes TxDescriptions(std::vector<std::pair<std::string, int32_t>> extra = {}) {
  // Types 3 and 5 are the predefined unsigned integer and byte string. The extra fields follow
  // Signature, so the first of them is field 8, counting from 0.
  std::vector<std::pair<std::string, int32_t>> fields = {
      {"From", 101}, {"To", 101}, {"Value", 102}, {"Nonce", 3},
      {"GasLimit", 3}, {"GasPrice", 3}, {"Data", 5}, {"Signature", 103}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return Cat({StructDesc(100, fields), ArrayDesc(101, 3, 20), CustomDesc(102), ArrayDesc(103, 3, 65)});
}

// Numbers below 128 take one byte; larger ones take a negated byte count and then big-endian
// bytes, so 256 is fe 01 00 with fe standing for two. Signed values are first mapped to unsigned
// ones with the sign in the lowest bit: 3 becomes 6, and -65 becomes 64 * 2 + 1 = 129, hence ff
// 81.
TEST(CodecTest, PrimitiveForms) {
  struct {
    uint64_t x;
    const char* hex;
  } uints[] = {{0, "00"}, {127, "7f"}, {128, "ff80"}, {255, "ffff"}, {256, "fe0100"}, {21000, "fe5208"},
               {UINT64_MAX, "f8ffffffffffffffff"}};
  for (const auto& c : uints) {
    Bytes out;
    AppendUint(out, c.x);
    EXPECT_EQ(Hex(out), c.hex) << c.x;
    Reader r(out.data(), out.data() + out.size());
    // Starts at 1 so that the row for 0 fails if the reader reports success without storing
    // anything.
    uint64_t back = 1;
    EXPECT_OK(r.Uint(back));
    EXPECT_EQ(back, c.x);
  }
  struct {
    int64_t n;
    const char* hex;
  } ints[] = {{0, "00"},   {-1, "01"},   {1, "02"},     {3, "06"},     {20, "28"},
              {-64, "7f"}, {64, "ff80"}, {-65, "ff81"}, {65, "ff82"},  {INT64_MIN, "f8ffffffffffffffff"}};
  for (const auto& c : ints) {
    Bytes out;
    AppendInt(out, c.n);
    EXPECT_EQ(Hex(out), c.hex) << c.n;
    Reader r(out.data(), out.data() + out.size());
    int64_t back = 1;
    EXPECT_OK(r.Int(back));
    EXPECT_EQ(back, c.n);
  }
  Bytes arr;
  AppendByteArray(arr, Bytes{0x80, 0x7f, 0x00, 0xff});
  EXPECT_EQ(Hex(arr), "04ff807f00ffff");
  Bytes big;
  // A big integer is a counted byte string: 02 for zero or positive, 03 for negative, then the
  // magnitude. Zero has no magnitude bytes, so it is 01 02; -256 is 03 03 01 00.
  AppendBigInt(big, BigInt(0));
  AppendBigInt(big, BigInt(-256));
  EXPECT_EQ(Hex(big), "0102" "03030100");
}

// Arrays of every length around the word sizes the reader and writer work in, with random
// bytes at several densities of high bytes, followed by unrelated bytes the reader must not
// take; and the same arrays with some elements in a wider form than the writer uses.
TEST(CodecTest, ByteArraysRoundTripAndAcceptWideForms) {
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 70; ++len) {
    for (int density : {0, 1, 2, 4}) {
      Bytes arr(len);
      for (auto& b : arr) {
        b = static_cast<uint8_t>(rng());
        // Density 0 clears the high bit, so no element needs an escape byte; density 4 sets it, so
        // each one does.
        if (density == 0) b &= 0x7f;
        if (density == 4) b |= 0x80;
      }
      Bytes want;
      AppendUint(want, len);
      Bytes wide = want;
      for (size_t i = 0; i < arr.size(); ++i) {
        uint8_t b = arr[i];
        if (b >= 0x80) want.push_back(0xff);
        want.push_back(b);
        if (i % 3 == 1) {
          wide.insert(wide.end(), {0xfe, 0x00, b});  // two-byte form of a one-byte value
        } else if (b >= 0x80) {
          wide.insert(wide.end(), {0xff, b});
        } else {
          wide.insert(wide.end(), {0xff, b});  // one-byte count form of a small value
        }
      }
      // The writer is held to the shortest form, want; the wide form is only for the reader.
      Bytes got;
      AppendByteArray(got, arr);
      ASSERT_EQ(Hex(got), Hex(want)) << len;

      for (const Bytes* form : {&want, &wide}) {
        Bytes stream = *form;
        // The trailing bytes run from f0 to f8, with the high bit set like the first byte of a
        // longer number, so reading too far shows up in remaining().
        for (int i = 0; i < 9; ++i) stream.push_back(static_cast<uint8_t>(0xf0 | i));
        Reader r(stream.data(), stream.data() + stream.size());
        Bytes back(len, 0xAA);
        ASSERT_OK(r.ByteArray(back));
        EXPECT_EQ(back, arr) << len << (form == &wide ? " wide" : "");
        EXPECT_EQ(r.remaining(), 9u) << len;
      }
    }
  }
}

TEST(CodecTest, TopLevelValuesOfPredefinedKinds) {
  TypeRegistry reg;
  Bytes out;
  Encoder enc(reg, out);
  enc.WriteByteString({});
  enc.WriteUint(0);
  enc.WriteInt(-1);
  // Each message is length, type number, 0x00 and value, since a value that is not a structure has
  // no field number to lead it. The empty byte string is three bytes long: 0a for type 5, the
  // 0x00, and a count of 0.
  EXPECT_EQ(Hex(out), "030a0000" "03060000" "03040001");
  EXPECT_EQ(reg.Number(TypeId::kAddress), 0);  // predefined kinds number nothing
}

TEST(CodecTest, LongMessageLengthShiftsBody) {
  TypeRegistry reg;
  Bytes out;
  Encoder enc(reg, out);
  // 300 bytes push the message length past 127: 305 is 0x0131, written fe 01 31, so the body
  // begins at offset 3 instead of 1.
  Bytes data(300, 0x42);
  enc.WriteByteString(data);
  // Body: 0a 00 fe 01 2c then 300 bytes = 305 bytes, so the length takes three bytes.
  ASSERT_EQ(out.size(), 3u + 305u);
  EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 8)), "fe01310a00fe012c");
  EXPECT_EQ(out.back(), 0x42);
}

nlohmann::json NodeVectors() {
  // Parsing without exceptions gives a discarded value for a missing or malformed file, so callers
  // check is_discarded() before indexing.
  std::ifstream in(testutil::TestDataDir() / "encoding" / "node.json");
  return nlohmann::json::parse(in, nullptr, false);
}

TEST(CodecTest, NodeNumberingAndDescriptions) {
  TypeRegistry node;
  // The account has to be encoded first: it takes 64, its parts the next numbers, and the block
  // continues from there. The other order would shift the table.
  ASSERT_OK(Encode(node, NewAccount(Address{})));
  EXPECT_EQ(node.Number(TypeId::kAccount), 64);
  EXPECT_EQ(node.Number(TypeId::kBlock), 0);
  // The 23-byte description of Address.
  EXPECT_EQ(Hex(node.Description(TypeId::kAddress)), "17ff81010101074164647265737301ff8200010601280000");

  auto block = Encode(node, NewBlock(BlockHeader{}, {}));
  ASSERT_OK(block);

  auto v = NodeVectors();
  ASSERT_FALSE(v.is_discarded());
  ASSERT_EQ(v["typeTable"].size(), 17u);
  std::map<int32_t, TypeId> by_number;
  for (size_t i = 0; i < kTypeIdCount; ++i) {
    auto t = static_cast<TypeId>(i);
    if (node.Number(t) != 0) by_number[node.Number(t)] = t;
  }
  ASSERT_EQ(by_number.size(), 17u);
  for (const auto& row : v["typeTable"]) {
    int32_t id = row["id"];
    ASSERT_TRUE(by_number.count(id)) << id;
    TypeId t = by_number[id];
    EXPECT_EQ(node.Name(t), row["name"]) << id;
    EXPECT_EQ(Hex(node.Description(t)), row["message"]) << id;
  }
  EXPECT_EQ(node.Number(TypeId::kTransaction), 71);
  // Here Transaction was first met inside Block and has no name; WalletNumbering, which encodes
  // one by itself, expects the name.
  EXPECT_EQ(node.Name(TypeId::kTransaction), "");

  // An empty block still carries the sixteen descriptions, in this order.
  const int32_t order[] = {68, 69, 67, 65, 70, 72, 71, 66, 80, 73, 76, 74, 75, 79, 77, 78};
  Bytes want;
  for (int32_t n : order) {
    Bytes d = node.Description(by_number[n]);
    want.insert(want.end(), d.begin(), d.end());
  }
  ASSERT_GT(block->size(), want.size());
  EXPECT_EQ(Hex(Bytes(block->begin(), block->begin() + static_cast<std::ptrdiff_t>(want.size()))), Hex(want));
  // The value: type 68, the header (present although empty but for its arrays), no lists.
  Bytes tail(block->begin() + static_cast<std::ptrdiff_t>(want.size()), block->end());
  // ff c4 is a length of 196: 2 bytes of type number, 1 to open the header, 102 for three hashes,
  // 22 for the validator address, 67 for the signature and 2 closing bytes. Each array costs a
  // field step and a count besides its elements.
  EXPECT_EQ(Hex(Bytes(tail.begin(), tail.begin() + 5)), "ffc4ff8801");
  EXPECT_EQ(Hex(Bytes(tail.end() - 2, tail.end())), "0000");
}

TEST(CodecTest, WalletNumbering) {
  TypeRegistry wallet;
  // Hashing writes the addresses first, so Address takes 64 before Transaction is seen; swapping
  // this call with the Encode below would change the numbers.
  TxHash(wallet, Transaction{});
  EXPECT_EQ(wallet.Number(TypeId::kAddress), 64);
  auto enc = Encode(wallet, Transaction{});
  ASSERT_OK(enc);
  EXPECT_EQ(wallet.Number(TypeId::kTransaction), 65);
  EXPECT_EQ(wallet.Name(TypeId::kTransaction), "Transaction");
  EXPECT_EQ(wallet.Number(TypeId::kBigInt), 66);
  EXPECT_EQ(wallet.Number(TypeId::kSignature), 67);
  // Four descriptions, 65, 64, 66, 67, then the value.
  Decoder d(*enc);
  auto id = d.Next();
  ASSERT_OK(id);
  EXPECT_EQ(*id, 65);
  for (int32_t n : {64, 65, 66, 67}) EXPECT_NE(d.Lookup(n), nullptr) << n;
  size_t pos = 0;
  // Descriptions go out with the containing type first and then its parts in field order, not in
  // order of their numbers.
  for (TypeId t : {TypeId::kTransaction, TypeId::kAddress, TypeId::kBigInt, TypeId::kSignature}) {
    Bytes desc = wallet.Description(t);
    ASSERT_LE(pos + desc.size(), enc->size());
    EXPECT_TRUE(std::equal(desc.begin(), desc.end(), enc->begin() + static_cast<std::ptrdiff_t>(pos)));
    pos += desc.size();
  }
}

TEST(CodecTest, ConcurrentFirstWritesAgree) {
  TypeRegistry reg;
  Transaction tx;
  tx.Value = BigInt(5);
  PrivateTransaction ptx;
  ptx.Inputs.resize(1);
  Block block = NewBlock(BlockHeader{}, {std::make_shared<Transaction>(tx)});
  Receipt rc;
  rc.Logs.resize(2);

  constexpr int kThreads = 8;
  // Sized before the threads start, and each thread writes only its own row, so the results need
  // no lock.
  std::vector<std::array<Bytes, 4>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread starts with a different record so that the first writes race.
      for (int k = 0; k < 4; ++k) {
        // Threads 0 and 4 begin with the transaction, 1 and 5 with the private transaction, and so
        // on.
        int kind = (i + k) % 4;
        Result<Bytes> r = kind == 0   ? Encode(reg, tx)
                          : kind == 1 ? Encode(reg, ptx)
                          : kind == 2 ? Encode(reg, block)
                                      : Encode(reg, rc);
        if (r) results[i][kind] = *r;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(results[i], results[0]) << i;

  std::vector<int32_t> numbers;
  for (size_t i = 0; i < kTypeIdCount; ++i) {
    // Nothing here writes an Account. The other types must fill the numbers from 64 without gap or
    // repeat; one still at 0 would sort first and fail.
    if (static_cast<TypeId>(i) != TypeId::kAccount) numbers.push_back(reg.Number(static_cast<TypeId>(i)));
  }
  std::sort(numbers.begin(), numbers.end());
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], 64 + static_cast<int32_t>(i));
  auto back = DecodeBlock(results[0][2]);
  ASSERT_OK(back);
  ASSERT_EQ(back->Transactions.size(), 1u);
  EXPECT_EQ(*back->Transactions[0], tx);
}

// ---- reading ----

TEST(CodecTest, ReadsStreamWithExtraFieldsDiscarded) {
  // "Memo" (text), "Nested" (a structure holding a list of itself) and "Pair" (an array)
  // are unknown locally; their values are read and dropped.
  Bytes stream = Cat({TxDescriptions({{"Memo", 6}, {"Nested", 104}, {"Pair", 106}}),
                      StructDesc(104, {{"Inner", 105}, {"Big", 102}}), ListDesc(105, 104), ArrayDesc(106, 2, 2)});
  // 0x03 steps from Value (2) to GasPrice (5), leaving Nonce and GasLimit at zero, and 0x02 from
  // there past Data to Signature (7). In Nested, Inner holds one element closed at once by 0x00,
  // and Big is the single byte 02, zero. Types 104 and 105 refer to each other, so a description
  // may name a type that is described only later.
  Bytes value = Cat({{0x01}, Arr(20, 0x81), {0x01}, Arr(20, 0x22), {0x01, 0x02, 0x02, 0x07},  // From, To, Value 7
                     {0x03, 0x05},                                                          // GasPrice 5
                     {0x02}, Arr(65, 0x01),                                                 // Signature
                     {0x01}, Str("hello"),                                                  // Memo
                     {0x01, 0x01, 0x01, 0x00, 0x01, 0x01, 0x02, 0x00},                      // Nested
                     {0x01, 0x02, 0x04, 0x05},                                              // Pair
                     {0x00}});
  stream = Cat({stream, Value(100, value), {0xde, 0xad}});  // bytes after the value are ignored
  auto tx = DecodeTx(stream);
  ASSERT_OK(tx);
  EXPECT_EQ(tx->From.bytes[0], 0x81);
  EXPECT_EQ(tx->To.bytes[19], 0x22);
  ASSERT_TRUE(tx->Value);
  EXPECT_EQ(*tx->Value, BigInt(7));
  EXPECT_EQ(tx->GasPrice, 5u);
  EXPECT_EQ(tx->Nonce, 0u);
  EXPECT_EQ(tx->Signature[64], 0x01);
}

TEST(CodecTest, ReadsEmptyCustomIntegerAsZero) {
  // 0x01 0x00 gives Value a byte count of zero, without even the sign byte; it must read as a
  // present zero, not as absent. 0x05 then steps from field 2 to Signature.
  Bytes value = Cat({{0x01}, Arr(20, 0), {0x01}, Arr(20, 0), {0x01, 0x00}, {0x05}, Arr(65, 0), {0x00}});
  auto tx = DecodeTx(Cat({TxDescriptions(), Value(100, value)}));
  ASSERT_OK(tx);
  ASSERT_TRUE(tx->Value);
  EXPECT_TRUE(tx->Value->IsZero());
}

TEST(CodecTest, RejectsMalformedStreams) {
  Bytes tx_value = Cat({{0x01}, Arr(20, 1), {0x01}, Arr(20, 2), {0x06}, Arr(65, 0), {0x00}});
  Bytes ok = Cat({TxDescriptions(), Value(100, tx_value)});
  ASSERT_OK(DecodeTx(ok));
  Bytes desc = TxDescriptions();
  auto with_value = [&](const Bytes& v) { return Cat({desc, Value(100, v)}); };

  // The expected text keeps a case from passing by failing somewhere else. Some of the numbers: fb
  // announces five bytes, here 0x0200000000 = 2^33; a leading 09 means field 8, while the last is
  // 7; 07 10 is Data claiming 16 bytes with two present.
  struct Case {
    std::string name;
    std::string want;  // part of the error text
    Bytes stream;
  } cases[] = {
      {"empty input", "no value in stream", {}},
      {"descriptions only", "no value in stream", desc},
      {"length past the end", "exceeds the 2 bytes remaining", Unhex("050a00")},
      {"length of 2^33", "too large", Unhex("fb0200000000")},
      {"empty message", "empty message", Unhex("00")},
      {"unsigned integer of nine bytes", "byte count 9 exceeds 8", Cat({desc, Message(Unhex("f7010203040506070809"))})},
      {"type number 0", "type number 0", Unhex("0100")},
      {"unknown type number", "unknown type 99", Value(99, tx_value)},
      {"duplicate description", "duplicate description of type 101", Cat({ArrayDesc(101, 3, 20), desc, Value(100, tx_value)})},
      {"description of a predefined type", "description of predefined type 6", Cat({ArrayDesc(6, 3, 20), ok})},
      {"description below 64", "description of predefined type 40", Cat({ArrayDesc(40, 3, 20), ok})},
      {"bytes after a description", "trailing bytes",
       Cat({[] {
              Bytes d = ArrayDesc(120, 3, 4);
              // Raising the length keeps the added byte inside the description instead of letting
              // it start a new message. Adding 1 is enough because the length is a single byte.
              d[0] += 1;
              d.push_back(0x00);
              return d;
            }(),
            ok})},
      {"map description", "maps are not supported", Cat({Message(Cat({Unhex("ffef04"), Common("", 120), Unhex("01060106000000")})), ok})},
      {"description with two kinds", "more than one kind",
       Cat({Message(Cat({Unhex("ffef01"), Common("", 120), Unhex("0106010800"), Unhex("01"), Common("", 120),
                         Unhex("01060000")})),
            ok})},
      {"top-level value is not a structure", "needs a structure", Cat({desc, Value(101, Cat({{0x00}, Arr(20, 0)}))})},
      {"no field matched", "no fields matched", Cat({StructDesc(100, {{"Foo", 3}}), Value(100, Unhex("010500"))})},
      {"field of the wrong type", "type mismatch for field Transaction.Nonce", Cat({StructDesc(100, {{"Nonce", 2}}), Value(100, Unhex("010500"))})},
      {"array of the wrong length", "type mismatch for field Transaction.From",
       Cat({StructDesc(100, {{"From", 101}}), ArrayDesc(101, 3, 19), Value(100, Cat({{0x01}, Arr(19, 0), {0x00}}))})},
      {"array count differs from its length", "array of 19 elements, want 20", with_value(Cat({{0x01}, Arr(19, 0), {0x00}}))},
      {"array element above 255", "value 256 overflows", with_value(Cat({{0x01, 0x14, 0xfe, 0x01, 0x00}, Bytes(19, 0), {0x00}}))},
      {"custom integer starting 04", "invalid big integer form 0x04", with_value(Unhex("0302040100"))},
      {"custom integer past the end", "Transaction.Value: length 9 exceeds", with_value(Unhex("030902"))},
      {"field number past the last field", "field number out of range", with_value(Unhex("090500"))},
      {"unterminated structure", "unexpected end of data", with_value(Unhex("0405"))},
      {"data length past the end", "Transaction.Data: length 16 exceeds", with_value(Unhex("0710aabb"))},
  };
  for (const auto& c : cases) {
    auto r = DecodeTx(c.stream);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }

  // Every strict prefix of a valid stream is refused.
  for (size_t n = 0; n < ok.size(); ++n) {
    EXPECT_FALSE(DecodeTx(std::span(ok).first(n))) << "prefix " << n;
  }
}

TEST(CodecTest, RejectsIntegersTooWideForTheField) {
  TypeRegistry reg;
  // Sends a raw field body through the real encoder. An Error that tests true is a failure, so
  // EXPECT_FALSE and the empty Error() both stand for success.
  auto write = [&](TypeId t, auto body) {
    Bytes out;
    Encoder enc(reg, out);
    EXPECT_FALSE(enc.Write(t, [&](Bytes& o) {
      body(o);
      return Error();
    }));
    return out;
  };
  // PrivateTransaction.Version is 8 bits wide, BlockHeader.Version 32.
  auto version = [](uint64_t v) {
    return [v](Bytes& o) {
      o.push_back(0x01);
      AppendUint(o, v);
      o.push_back(0x00);
    };
  };
  auto ok = DecodePrivateTx(write(TypeId::kPrivateTransaction, version(255)));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Version, 255);
  // This stream differs from the accepted one only in the number, so the refusal is due to width
  // rather than form.
  EXPECT_FALSE(DecodePrivateTx(write(TypeId::kPrivateTransaction, version(256))));

  auto header_stream = [&](uint64_t v) {
    return write(TypeId::kBlock, [v](Bytes& o) {
      o.push_back(0x01);  // Header
      o.push_back(0x01);
      AppendUint(o, v);
      o.insert(o.end(), {0x00, 0x00});
    });
  };
  auto block = DecodeBlock(header_stream(UINT32_MAX));
  ASSERT_OK(block);
  ASSERT_TRUE(block->Header);
  EXPECT_EQ(block->Header->Version, UINT32_MAX);
  EXPECT_FALSE(DecodeBlock(header_stream(uint64_t{1} << 32)));
}

TEST(CodecTest, RejectsCountsBeyondTheInput) {
  TypeRegistry reg;
  Bytes out;
  Encoder enc(reg, out);
  // A block claiming a billion transactions in a few bytes: refused before any allocation.
  ASSERT_FALSE(enc.Write(TypeId::kBlock, [](Bytes& o) {
    // 0x02 skips Header and selects Transactions. An element needs at least one byte, so the count
    // cannot be met by what follows.
    o.push_back(0x02);
    AppendUint(o, 1'000'000'000);
    o.insert(o.end(), {0x00, 0x00});
    return Error();
  }));
  EXPECT_FALSE(DecodeBlock(out));
}

TEST(CodecTest, RejectsDeepNesting) {
  // A discarded field whose type contains itself, nested far deeper than any record.
  Bytes stream = Cat({TxDescriptions({{"Loop", 104}}), StructDesc(104, {{"Next", 104}})});
  Bytes value = {0x09};  // field 8: Loop
  // Each 0x01 enters Next one level further down, one byte of input per level, so recursion
  // without a limit would exhaust the stack.
  for (int i = 0; i < 5000; ++i) value.push_back(0x01);
  value.insert(value.end(), 5001, 0x00);
  auto r = DecodeTx(Cat({stream, Value(100, value)}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nested too deeply"), std::string::npos) << r.error().message();

  // The same through a list of lists.
  Bytes lists = {0x09};
  // Here 0x01 is an element count: each list holds a single list, until 0x00 gives an empty one.
  for (int i = 0; i < 5000; ++i) lists.push_back(0x01);
  lists.push_back(0x00);
  lists.push_back(0x00);
  EXPECT_FALSE(DecodeTx(Cat({TxDescriptions({{"Loop", 104}}), ListDesc(104, 104), Value(100, lists)})));
}

// Mutated and truncated real streams must fail cleanly or decode to something that
// serializes and reads back to itself.
TEST(CodecTest, MutatedStreamsNeverBreakTheReader) {
  auto v = NodeVectors();
  ASSERT_FALSE(v.is_discarded());
  std::vector<Bytes> seeds;
  for (const char* kind : {"accounts", "transactions", "privateTransactions", "blocks", "receipts"}) {
    for (const auto& c : v[kind]) seeds.push_back(Unhex(c["encode"].get<std::string>()));
  }
  std::mt19937 rng(12345);
  TypeRegistry reg;
  int decoded = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes b = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        // Cuts after the chosen byte, so at least one byte is left and the modulo by b.size() in a
        // later edit stays defined.
        case 2: b.resize(at + 1); break;
        default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
      }
    }
    if (auto blk = DecodeBlock(b)) {
      ++decoded;
      if (auto again = Encode(reg, *blk)) {
        auto back = DecodeBlock(*again);
        ASSERT_TRUE(back) << back.error().message();
        // Blocks hold their records by pointer, so the two encodings are compared instead of the
        // objects.
        EXPECT_EQ(Encode(reg, *back).value(), *again);
      }
    }
    if (auto tx = DecodeTx(b)) {
      ++decoded;
      auto back = DecodeTx(Encode(reg, *tx).value());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *tx);
    }
    (void)DecodeAccount(b);
    (void)DecodePrivateTx(b);
    (void)DecodeReceipt(b);
  }
  EXPECT_GT(decoded, 0);  // some mutations land in values and still read
}

}  // namespace
}  // namespace orvane::types
