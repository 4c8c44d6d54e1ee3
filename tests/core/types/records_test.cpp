/*
 * Holds the records to reference bytes and hashes kept in JSON files, then checks with hand-built
 * examples what each hash covers and how much memory a decoded list may take. The converters build
 * records from JSON without the codec, so a vector test can compare encoding, hash and decoding
 * against the same object. A TypeRegistry numbers types as they are first written, and those
 * numbers become part of encodings and hashes. A test that expects the node's bytes therefore
 * primes its registry with PrimeAsNode, while one for the wallet hashes a transaction before it
 * encodes one.
 */
#include "core/types/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"
#include "core/types/codec.hpp"
#include "testutil/testutil.hpp"

namespace orvane::types {
namespace {

using nlohmann::json;

json LoadVectors(const std::string& name) {
  std::ifstream in(testutil::TestDataDir() / "encoding" / name);
  // A missing file is reported here by name; parsing without exceptions then yields a discarded
  // value, which the tests check before they index it.
  EXPECT_TRUE(in.good()) << name;
  return json::parse(in, nullptr, false);
}

Bytes Unhex(const std::string& text) {
  auto r = HexDecode(StripHexPrefix(text));
  EXPECT_TRUE(r) << text;
  return r ? *r : Bytes();
}

// Converts hex to an array of exactly N bytes. A wrong length fails the test, yet copying only the
// smaller of the two sizes keeps the copy inside both buffers and leaves zeros after a short
// input.
template <size_t N>
std::array<uint8_t, N> Fixed(const std::string& text) {
  Bytes b = Unhex(text);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(b.size(), N) << text;
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

Address Addr(const json& j) { return Address{{Fixed<20>(j.get<std::string>())}}; }
Hash Hsh(const json& j) { return Hash{{Fixed<32>(j.get<std::string>())}}; }

// A JSON null stays absent rather than becoming zero, since an account encodes the two
// differently. Numbers come as decimal strings, so they are not limited to 64 bits.
std::optional<BigInt> Big(const json& j) {
  if (j.is_null()) return std::nullopt;
  auto v = BigInt::FromDecimal(j.get<std::string>());
  EXPECT_TRUE(v.has_value());
  return v;
}

Account AccountFrom(const json& j) {
  Account a;
  a.Address = Addr(j["address"]);
  a.Balance = Big(j["balance"]);
  a.Nonce = j["nonce"].get<uint64_t>();
  a.CodeHash = Hsh(j["codeHash"]);
  a.StorageRoot = Hsh(j["storageRoot"]);
  return a;
}

Transaction TxFrom(const json& j) {
  Transaction tx;
  tx.From = Addr(j["from"]);
  tx.To = Addr(j["to"]);
  tx.Value = Big(j["value"]);
  tx.Nonce = j["nonce"].get<uint64_t>();
  tx.GasLimit = j["gasLimit"].get<uint64_t>();
  tx.GasPrice = j["gasPrice"].get<uint64_t>();
  tx.Data = Unhex(j["data"].get<std::string>());
  tx.Signature = Fixed<65>(j["signature"].get<std::string>());
  return tx;
}

// Ring members and the ring signature may have any length, while three arrays of an output are
// fixed at 33 bytes, so a vector of another size fails in Fixed.
PrivateTransaction PrivateTxFrom(const json& j) {
  PrivateTransaction tx;
  tx.Version = j["version"].get<uint8_t>();
  for (const json& in : j["inputs"]) {
    TxInput i;
    i.KeyImage = Hsh(in["keyImage"]);
    for (const json& m : in["ringMembers"]) i.RingMembers.push_back(Unhex(m.get<std::string>()));
    i.RingSignature = Unhex(in["ringSignature"].get<std::string>());
    tx.Inputs.push_back(i);
  }
  for (const json& out : j["outputs"]) {
    TxOutput o;
    o.OneTimeAddress = Fixed<33>(out["oneTimeAddress"].get<std::string>());
    o.Commitment = Fixed<33>(out["commitment"].get<std::string>());
    o.TxPublicKey = Fixed<33>(out["txPublicKey"].get<std::string>());
    o.EncryptedAmount = Unhex(out["encryptedAmount"].get<std::string>());
    tx.Outputs.push_back(o);
  }
  tx.Fee = j["fee"].get<uint64_t>();
  tx.Extra = Unhex(j["extra"].get<std::string>());
  tx.GasLimit = j["gasLimit"].get<uint64_t>();
  tx.GasPrice = j["gasPrice"].get<uint64_t>();
  return tx;
}

BlockHeader HeaderFrom(const json& j) {
  BlockHeader h;
  h.Version = j["version"].get<uint32_t>();
  h.Height = j["height"].get<uint64_t>();
  h.Timestamp = j["timestamp"].get<int64_t>();
  h.PrevBlockHash = Hsh(j["prevBlockHash"]);
  h.StateRoot = Hsh(j["stateRoot"]);
  h.TxRoot = Hsh(j["txRoot"]);
  h.ValidatorAddr = Addr(j["validatorAddr"]);
  h.Signature = Fixed<65>(j["signature"].get<std::string>());
  return h;
}

Block BlockFrom(const json& j) {
  Block b;
  // A null header leaves the pointer empty, which ExpectBlocksEqual tells apart from a header of
  // zeros.
  if (!j["header"].is_null()) b.Header = std::make_shared<BlockHeader>(HeaderFrom(j["header"]));
  for (const json& tx : j["transactions"]) b.Transactions.push_back(std::make_shared<Transaction>(TxFrom(tx)));
  for (const json& tx : j["privateTransactions"]) {
    b.PrivateTransactions.push_back(std::make_shared<PrivateTransaction>(PrivateTxFrom(tx)));
  }
  return b;
}

Receipt ReceiptFrom(const json& j) {
  Receipt r;
  r.TxHash = Hsh(j["txHash"]);
  r.BlockHash = Hsh(j["blockHash"]);
  r.Height = j["height"].get<uint64_t>();
  r.GasUsed = j["gasUsed"].get<uint64_t>();
  r.Success = j["success"].get<bool>();
  for (const json& l : j["logs"]) {
    Log log;
    log.Address = Addr(l["address"]);
    for (const json& t : l["topics"]) log.Topics.push_back(Hsh(t));
    log.Data = Unhex(l["data"].get<std::string>());
    r.Logs.push_back(log);
  }
  r.Error = j["error"].get<std::string>();
  r.ContractAddress = Addr(j["contractAddress"]);
  r.ReturnData = Unhex(j["returnData"].get<std::string>());
  return r;
}

// Puts the failure's message in place of the hex, so a comparison with the expected bytes fails
// with the reason shown instead of reading an absent result.
std::string Hex(const Result<Bytes>& r) { return r ? HexEncode(*r) : "error: " + r.error().message(); }

// Compares the records behind the pointers, not the pointers. The size checks are ASSERTs to keep
// the indexing in range; inside a helper they leave only this function, and the calling test goes
// on.
void ExpectBlocksEqual(const Block& got, const Block& want, const std::string& name) {
  ASSERT_EQ(got.Header == nullptr, want.Header == nullptr) << name;
  if (want.Header) {
    EXPECT_EQ(*got.Header, *want.Header) << name;
  }
  ASSERT_EQ(got.Transactions.size(), want.Transactions.size()) << name;
  for (size_t i = 0; i < want.Transactions.size(); ++i) {
    EXPECT_EQ(*got.Transactions[i], *want.Transactions[i]) << name << " tx " << i;
  }
  ASSERT_EQ(got.PrivateTransactions.size(), want.PrivateTransactions.size()) << name;
  for (size_t i = 0; i < want.PrivateTransactions.size(); ++i) {
    EXPECT_EQ(*got.PrivateTransactions[i], *want.PrivateTransactions[i]) << name << " private tx " << i;
  }
}

// A registry numbered as the node numbers: genesis accounts first, then a block.
void PrimeAsNode(TypeRegistry& reg) {
  // Only the numbering left behind matters; the encoded bytes are dropped. The account takes 64,
  // and the block then numbers its own types from the next free number.
  ASSERT_TRUE(Encode(reg, NewAccount(Address{})));
  ASSERT_TRUE(Encode(reg, NewBlock(BlockHeader{}, {})));
}

TEST(RecordsTest, NodeVectors) {
  json v = LoadVectors("node.json");
  ASSERT_FALSE(v.is_discarded());
  TypeRegistry node;
  PrimeAsNode(node);

  for (const json& c : v["accounts"]) {
    std::string name = c["name"];
    Account a = AccountFrom(c["record"]);
    EXPECT_EQ(Hex(Encode(node, a)), c["encode"]) << name;
    // Decoding starts from the vector's bytes, not from what was just encoded, so a mistake made
    // the same way in writing and reading is not hidden.
    auto back = DecodeAccount(Unhex(c["encode"]));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_EQ(*back, a) << name;
    EXPECT_EQ(a.IsContract(), !a.CodeHash.IsZero());
  }
  for (const json& c : v["transactions"]) {
    std::string name = c["name"];
    Transaction tx = TxFrom(c["record"]);
    EXPECT_EQ(Hex(Encode(node, tx)), c["encode"]) << name;
    EXPECT_EQ(TxHash(node, tx).Hex(), c["hash"]) << name;
    Bytes pre = Unhex(c["preimage"]);
    // Hashing the stored preimage directly narrows down a failure: if this holds and the check
    // above does not, the bytes that TxHash feeds to SHA-256 differ.
    EXPECT_EQ(Hash{{crypto::Sha256(pre)}}.Hex(), c["hash"]) << name;
    auto back = DecodeTx(Unhex(c["encode"]));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_EQ(*back, tx) << name;
  }
  for (const json& c : v["privateTransactions"]) {
    std::string name = c["name"];
    PrivateTransaction tx = PrivateTxFrom(c["record"]);
    EXPECT_EQ(Hex(Encode(node, tx)), c["encode"]) << name;
    EXPECT_EQ(PrivateTxHash(node, tx).Hex(), c["hash"]) << name;
    auto back = DecodePrivateTx(Unhex(c["encode"]));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_EQ(*back, tx) << name;
  }
  for (const json& c : v["blocks"]) {
    std::string name = c["name"];
    Block b = BlockFrom(c["record"]);
    EXPECT_EQ(Hex(Encode(node, b)), c["encode"]) << name;
    if (b.Header) {
      EXPECT_EQ(HeaderHash(node, *b.Header).Hex(), c["hash"]) << name;
      EXPECT_EQ(Hash{{crypto::Sha256(Unhex(c["headerPreimage"]))}}.Hex(), c["hash"]) << name;
    }
    for (size_t i = 0; i < b.Transactions.size(); ++i) {
      // Each transaction in a block record has its own expected hash, which holds only under the
      // node's numbering, since the number of Address is part of the hashed bytes.
      EXPECT_EQ(TxHash(node, *b.Transactions[i]).Hex(), c["record"]["transactions"][i]["hash"]) << name;
    }
    auto back = DecodeBlock(Unhex(c["encode"]));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    ExpectBlocksEqual(*back, b, name);
  }
  // Receipt and Log are numbered only now, after the node's own types.
  for (const json& c : v["receipts"]) {
    std::string name = c["name"];
    Receipt r = ReceiptFrom(c["record"]);
    EXPECT_EQ(Hex(Encode(node, r)), c["encode"]) << name;
    auto back = DecodeReceipt(Unhex(c["encode"]));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_EQ(*back, r) << name;
  }
}

TEST(RecordsTest, WalletVectors) {
  json v = LoadVectors("wallet.json");
  ASSERT_FALSE(v.is_discarded());
  // Two registries stand for two programs. This one must stay unprimed, as its numbers have to
  // come from the first TxHash and Encode in the loop.
  TypeRegistry wallet;
  TypeRegistry node;
  PrimeAsNode(node);
  for (const json& c : v["transactions"]) {
    std::string name = c["name"];
    Transaction tx = TxFrom(c["record"]);
    // The wallet hashes before it serializes, so its first numbered type is Address.
    EXPECT_EQ(TxHash(wallet, tx).Hex(), c["hash"]) << name;
    EXPECT_EQ(Hex(Encode(wallet, tx)), c["encode"]) << name;
    EXPECT_EQ(TxHash(node, tx).Hex(), c["nodeHash"]) << name;
    // The node reads what the wallet wrote although their numbers differ.
    auto back = DecodeTx(Unhex(c["encode"]));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_EQ(*back, tx) << name;
    EXPECT_EQ(TxHash(node, *back).Hex(), c["nodeHash"]) << name;
  }
  for (const json& t : v["typeTable"]) {
    // Finds the local type by its number; without a match the first type stays selected and its
    // description is compared.
    auto id = static_cast<TypeId>(0);
    for (size_t i = 0; i < kTypeIdCount; ++i) {
      if (wallet.Number(static_cast<TypeId>(i)) == t["id"].get<int32_t>()) id = static_cast<TypeId>(i);
    }
    EXPECT_EQ(HexEncode(wallet.Description(id)), t["message"]) << t["id"];
  }
}

// Nonce, Data and Signature keep their defaults, so the preimage also shows how zero and empty are
// written, for instance 03 06 00 00 for the nonce.
Transaction WorkedExample() {
  Transaction tx;
  tx.From.bytes.fill(0x11);
  tx.To.bytes.fill(0x22);
  tx.Value = BigInt(1000);
  tx.GasLimit = 21000;
  tx.GasPrice = 1;
  return tx;
}

// Recomputes the preimage the way TxHash writes it, to pin its exact bytes.
Bytes TxPreimage(TypeRegistry& reg, const Transaction& tx) {
  Bytes pre;
  Encoder enc(reg, pre);
  // The first address brings the description of Address with it and the second does not, so the
  // expected hex opens with that description and has it only once.
  for (const Address* a : {&tx.From, &tx.To}) {
    EXPECT_FALSE(enc.Write(TypeId::kAddress, [&](Bytes& out) {
      AppendByteArray(out, a->bytes);
      return Error();
    }));
  }
  // Only the magnitude is written, so the sign is lost. Value must be present here, as it is
  // dereferenced without a check.
  enc.WriteByteString(tx.Value->MagnitudeBytes());
  enc.WriteUint(tx.Nonce);
  enc.WriteUint(tx.GasLimit);
  enc.WriteUint(tx.GasPrice);
  enc.WriteByteString(tx.Data);
  return pre;
}

TEST(RecordsTest, WorkedExamplePreimages) {
  TypeRegistry node;
  PrimeAsNode(node);
  Bytes pre = TxPreimage(node, WorkedExample());
  // 98 is 24 for the description, 2 * 25 for the addresses, then 6, 4, 6, 4 and 4 for Value,
  // Nonce, GasLimit, GasPrice and Data. Value 1000 is 05 0a 00 02 03 e8: length 5, type 5, 0x00,
  // two bytes, 0x03e8.
  EXPECT_EQ(pre.size(), 98u);
  EXPECT_EQ(HexEncode(pre),
            "17ff81010101074164647265737301ff820001060128000018ff8200141111111111111111111111111111111111111111"
            "18ff8200142222222222222222222222222222222222222222050a000203e803060000050600fe520803060001030a0000");
  EXPECT_EQ(TxHash(node, WorkedExample()).Hex(),
            "0xa35a379f20d02c503982a3b890510793156ce210c38e5333565a7b971e73a10e");

  TypeRegistry wallet;
  Bytes wpre = TxPreimage(wallet, WorkedExample());
  // One byte less than the node's: with Address as 64 its description starts with -64, which fits
  // the single byte 7f, where -65 needs ff 81. The number itself takes two bytes in both, ff 80
  // against ff 82.
  EXPECT_EQ(wpre.size(), 97u);
  EXPECT_EQ(HexEncode(std::span(wpre).first(23)), "167f010101074164647265737301ff8000010601280000");
  EXPECT_EQ(HexEncode(std::span(wpre).subspan(23, 3)), "18ff80");
}

TEST(RecordsTest, HashCoverage) {
  TypeRegistry reg;
  Transaction a = WorkedExample();
  Transaction b = a;
  b.Signature.fill(0xAB);
  EXPECT_EQ(TxHash(reg, a), TxHash(reg, b));
  // b keeps its changes from step to step, so the nonce is the first difference that reaches the
  // hash.
  b.Value = BigInt(-1000);
  EXPECT_EQ(TxHash(reg, a), TxHash(reg, b));
  b.Nonce = 1;
  EXPECT_NE(TxHash(reg, a), TxHash(reg, b));

  Transaction absent = a;
  // An absent Value must hash as zero does, so the hash cannot tell the two apart.
  absent.Value.reset();
  Transaction zero = a;
  zero.Value = BigInt(0);
  EXPECT_EQ(TxHash(reg, absent), TxHash(reg, zero));

  Transaction create = a;
  create.To = Address{};
  EXPECT_TRUE(create.IsContractCreation());
  EXPECT_FALSE(a.IsContractCreation());
  EXPECT_NE(TxHash(reg, create), TxHash(reg, a));

  Transaction gas;
  // 2^63 * 2 is 2^64, which wraps to 0 in 64 bits; GasCost does not saturate.
  gas.GasLimit = uint64_t{1} << 63;
  gas.GasPrice = 2;
  EXPECT_EQ(gas.GasCost(), 0u);
  PrivateTransaction ptx;
  ptx.GasLimit = 3;
  ptx.GasPrice = 7;
  EXPECT_EQ(ptx.GasCost(), 21u);
  EXPECT_TRUE(ptx.IsPrivate());

  // Extra, GasLimit and GasPrice lie outside a private transaction's hash.
  PrivateTransaction p2 = ptx;
  p2.Extra = {1, 2};
  p2.GasLimit = 9;
  EXPECT_EQ(PrivateTxHash(reg, ptx), PrivateTxHash(reg, p2));
  p2.Fee = 1;
  EXPECT_NE(PrivateTxHash(reg, ptx), PrivateTxHash(reg, p2));
}

TEST(RecordsTest, BlockHashIsHeaderHash) {
  BlockHeader h;
  h.Version = 1;
  h.Height = 7;
  h.Timestamp = -5;
  auto tx = std::make_shared<Transaction>(WorkedExample());
  Block b = NewBlock(h, {tx});
  ASSERT_TRUE(b.Header);
  EXPECT_EQ(b.Transactions.size(), 1u);
  EXPECT_TRUE(b.PrivateTransactions.empty());
  Hash before = BlockHash(b);
  EXPECT_EQ(before, HeaderHash(h));
  // The block shares this transaction by pointer, so the change is visible inside it, yet the hash
  // stays: it covers the header alone, and TxRoot is not recomputed.
  tx->Nonce = 99;
  EXPECT_EQ(BlockHash(b), before);
  b.Header->Signature.fill(1);  // the signature is outside the hash
  EXPECT_EQ(BlockHash(b), before);
  b.Header->Height = 8;
  EXPECT_NE(BlockHash(b), before);
  // A block without a header hashes like one with a default header instead of failing.
  EXPECT_EQ(BlockHash(Block{}), HeaderHash(BlockHeader{}));
}

TEST(RecordsTest, NewAccountHasPresentZeroBalance) {
  Address addr;
  addr.bytes.fill(0x80);
  Account a = NewAccount(addr);
  EXPECT_EQ(a.Address, addr);
  ASSERT_TRUE(a.Balance);
  EXPECT_TRUE(a.Balance->IsZero());
  EXPECT_EQ(a.Nonce, 0u);
  EXPECT_FALSE(a.IsContract());

  TypeRegistry reg;
  auto enc = Encode(reg, a);
  ASSERT_TRUE(enc);
  // The value message: type 64, Address with every byte escaped, Balance 01 02, no Nonce,
  // then both zero hashes in full.
  std::string want = "ff80" "0114";
  // 0x80 is the lowest byte value that needs an escape, so each of the 20 elements becomes ff 80.
  for (int i = 0; i < 20; ++i) want += "ff80";
  want += "010102" "0220" + std::string(64, '0') + "0120" + std::string(64, '0') + "00";
  std::string got = HexEncode(*enc);
  // Only the tail is compared, because the descriptions and the message length come before it.
  EXPECT_EQ(got.substr(got.size() - want.size()), want);
  auto back = DecodeAccount(*enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);

  a.Balance.reset();
  enc = Encode(reg, a);
  ASSERT_TRUE(enc);
  back = DecodeAccount(*enc);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Balance.has_value());
}

TEST(RecordsTest, AbsentTransactionFailsBlockEncode) {
  // A null entry makes the whole encoding fail rather than being dropped, in either list.
  Block b = NewBlock(BlockHeader{}, {nullptr});
  auto r = Encode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "block holds an absent transaction");
  b.Transactions.clear();
  b.PrivateTransactions.push_back(nullptr);
  EXPECT_FALSE(Encode(b));
}

// A record of type t whose field holds a list of n elements that leave every field out: one
// byte each on the wire, up to a few hundred in memory. A 7 MB block of them once took 1.5 GB.
Bytes ListOfEmptyElements(TypeId t, std::vector<int> path, uint64_t n) {
  TypeRegistry reg;
  Bytes out;
  Encoder enc(reg, out);
  Error err = enc.Write(t, [&](Bytes& o) {
    // Each step but the last opens a one-element list whose element holds the next step.
    std::vector<StructWriter> writers;
    // For the path {1, 1} this writes field 1 with a count of 1, then inside that element field 1
    // with the count n. A path of one step writes just the field and n.
    for (size_t i = 0; i < path.size(); ++i) {
      writers.emplace_back(o).Field(path[i]);
      AppendUint(o, i + 1 < path.size() ? 1 : n);
    }
    // A single 0x00 is a whole element: a structure closed at once or, for ring members, a byte
    // string of length 0.
    o.insert(o.end(), n, 0);
    // Structures close from the inside out, so the writers finish in reverse order.
    for (auto w = writers.rbegin(); w != writers.rend(); ++w) w->End();
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(RecordsTest, DecodedListsStayWithinWhatTheirInputMayTake) {
  struct Case {
    const char* what;
    TypeId type;
    std::vector<int> path;
  } cases[] = {
      {"transactions", TypeId::kBlock, {1}},
      {"private transactions", TypeId::kBlock, {2}},
      {"ring members", TypeId::kPrivateTransaction, {1, 1}},
  };
  // Handles just the two record types in the table; any other type added there would be read as a
  // private transaction.
  auto decode = [](TypeId t, const Bytes& in) -> Error {
    auto errorOf = [](const auto& r) { return r ? Error() : r.error(); };
    return t == TypeId::kBlock ? errorOf(DecodeBlock(in)) : errorOf(DecodePrivateTx(in));
  };
  for (const auto& c : cases) {
    // 1000 elements must pass and 200000 must not, so the limit leaves short lists alone but stops
    // long ones made of one-byte elements.
    Error few = decode(c.type, ListOfEmptyElements(c.type, c.path, 1000));
    EXPECT_FALSE(few) << c.what << ": " << few.message();
    Error many = decode(c.type, ListOfEmptyElements(c.type, c.path, 200000));
    ASSERT_TRUE(many) << c.what;
    EXPECT_NE(many.message().find("more memory than the input may decode to"), std::string::npos)
        << c.what << ": " << many.message();
  }

  // What an encoder writes stays far inside the bound.
  std::vector<std::shared_ptr<Transaction>> txs;
  // Each of these transactions takes over a hundred bytes, since its address and signature arrays
  // are written in full even when zero, so the input is large in proportion to what it decodes to.
  for (uint64_t i = 0; i < 20000; ++i) {
    auto tx = std::make_shared<Transaction>();
    tx->Value = BigInt(1);
    tx->Nonce = i;
    txs.push_back(tx);
  }
  auto encoded = Encode(NewBlock(BlockHeader{}, txs));
  ASSERT_TRUE(encoded);
  auto decoded = DecodeBlock(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Transactions.size(), txs.size());
}

}  // namespace
}  // namespace orvane::types
