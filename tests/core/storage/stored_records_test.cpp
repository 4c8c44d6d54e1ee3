#include "core/storage/stored_records.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::storage {
namespace {

types::Hash Filled(uint8_t b) {
  types::Hash h;
  h.bytes.fill(b);
  return h;
}

types::Address Addr(uint8_t b) {
  types::Address a;
  a.bytes.fill(b);
  return a;
}

// The state hands the store account encodings and is loaded back from what the store keeps:
// the round trip must give the very bytes the state hashed.
TEST(StoredAccountTest, RoundTripsToTheSameEncoding) {
  auto account = [](std::optional<BigInt> balance, uint64_t nonce, uint8_t code, uint8_t root) {
    types::Account a;
    a.Address = Addr(0x42);
    a.Balance = std::move(balance);
    a.Nonce = nonce;
    if (code) a.CodeHash = Filled(code);
    if (root) a.StorageRoot = Filled(root);
    return a;
  };
  std::vector<types::Account> cases = {
      types::NewAccount(Addr(0x42)),
      account(std::nullopt, 0, 0, 0),
      account(BigInt(1), 1, 0, 0),
      account(BigInt::Pow(10, 30), UINT64_MAX, 0, 0),
      account(BigInt(0) - BigInt(77), 5, 0, 0),
      account(BigInt(9), 127, 0xcc, 0),
      account(BigInt(9), 128, 0, 0xdd),
      account(std::nullopt, 300, 0xcc, 0xdd),
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 24> bytes;
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const size_t len = rng() % bytes.size();
    cases.push_back(account(BigInt::FromBytes(std::span(bytes).first(len)), rng() >> (rng() % 64),
                            static_cast<uint8_t>(rng() % 3), static_cast<uint8_t>(rng() % 3)));
  }
  for (const auto& a : cases) {
    const Bytes stored = EncodeStoredAccount(a);
    auto back = DecodeStoredAccount(a.Address, stored);
    ASSERT_OK(back);
    EXPECT_EQ(*back, a) << HexEncode(stored);
    auto encoded = types::Encode(a);
    ASSERT_OK(encoded);
    auto viaStore = StoredFromEncodedAccount(*encoded);
    ASSERT_OK(viaStore);
    EXPECT_EQ(*viaStore, stored);
    EXPECT_EQ(*EncodedFromStoredAccount(a.Address, stored), *encoded) << HexEncode(stored);
  }
  // An account of a transfer's sender takes a few bytes, not the encoding's two hundred.
  EXPECT_LE(EncodeStoredAccount(account(BigInt::Pow(10, 20), 1000, 0, 0)).size(), 13u);
}

TEST(StoredReceiptTest, RoundTripsEveryField) {
  types::Receipt transfer;
  transfer.GasUsed = 21000;
  transfer.Success = true;
  types::Receipt failed;
  failed.GasUsed = 3'000'000;
  failed.Error = "execution reverted";
  failed.ReturnData = {0x08, 0xc3, 0x79, 0xa0};
  types::Receipt created;
  created.Success = true;
  created.GasUsed = 90'000;
  created.ContractAddress = Addr(0xcc);
  created.Logs = {types::Log{Addr(0xcc), {Filled(1), Filled(2)}, {0xff, 0x00}},
                  types::Log{Addr(0xdd), {}, {}}};
  for (const auto& r : {types::Receipt{}, transfer, failed, created}) {
    Bytes stored;
    AppendStoredReceipt(stored, r);
    auto back = DecodeStoredReceipt(stored);
    ASSERT_OK(back);
    EXPECT_EQ(*back, r) << HexEncode(stored);
  }
  Bytes stored;
  AppendStoredReceipt(stored, transfer);
  EXPECT_EQ(HexEncode(stored), "0188a401");  // success, then 21000 in seven-bit groups

  // The hashes and the height are the caller's to keep.
  types::Receipt named = transfer;
  named.TxHash = Filled(1);
  named.BlockHash = Filled(2);
  named.Height = 9;
  Bytes same;
  AppendStoredReceipt(same, named);
  EXPECT_EQ(same, stored);
}

TEST(StoredRecordsTest, MalformedFormsAreRefused) {
  struct {
    std::string hex;
    bool account;
  } cases[] = {
      {"", true},
      {"10", true},            // unknown flag
      {"00", true},            // no nonce
      {"0080", true},          // nonce cut short
      {"008000", true},        // nonce longer than needed
      {"00ffffffffffffffffff02", true},  // nonce past 64 bits
      {"020000", true},        // negative without a balance
      {"010001", true},        // balance cut short
      {"01000100", true},      // a leading zero byte
      {"030000", true},        // negative zero
      {"0400", true},          // code hash flagged, missing
      {"000000", true},        // left over
      {"", false},
      {"20", false},           // unknown flag
      {"0100", false},         // fine but for what follows
      {"02", false},           // no gas
      {"020000", false},       // empty error text
      {"0400" + std::string(40, '0'), false},  // zero contract address
      {"080000", false},       // empty return data
      {"100000", false},       // no logs though flagged
      {"1000" "05", false},    // more logs than bytes
  };
  for (const auto& c : cases) {
    auto bytes = HexDecode(c.hex);
    ASSERT_TRUE(bytes.has_value()) << c.hex;
    if (c.account) {
      auto got = DecodeStoredAccount(Addr(1), *bytes);
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error().message(), "stored account: malformed");
    } else if (c.hex == "0100") {
      EXPECT_OK(DecodeStoredReceipt(*bytes));
      Bytes longer = *bytes;
      longer.push_back(0);
      EXPECT_FALSE(DecodeStoredReceipt(longer));
    } else {
      auto got = DecodeStoredReceipt(*bytes);
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error().message(), "stored receipt: malformed");
    }
  }
}

}  // namespace
}  // namespace orvane::storage
