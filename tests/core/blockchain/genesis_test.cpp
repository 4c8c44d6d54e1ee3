/*
 * Runs ApplyGenesis on small hand-built allocations and checks both of its results: the block it
 * returns and the accounts it writes into the caller's StateDB. Each case starts from a fresh
 * StateDB, so the balances and state root seen afterwards come from that one call. Refusals are
 * compared by their whole message, so rewording an error breaks these tests.
 */
#include "core/blockchain/genesis.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/state/state_db.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

types::Address Addr(uint8_t fill) {
  types::Address a;
  a.bytes.fill(fill);
  return a;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(GenesisTest, CreditsBalancesAndBuildsTheGenesisBlock) {
  Genesis gen;
  gen.Config.ChainID = 1;
  gen.Alloc[Addr(0x11).Hex()] = {"500000000000000000000000", ""};
  gen.Alloc[Addr(0x22).Hex()] = {"100000000000000000000000", "7"};
  state::StateDB sdb;

  // The block is stamped with the current time, so the clock is read on both sides of the call; an
  // exact comparison would fail when a second ticks over in between.
  int64_t before = Now();
  auto block = ApplyGenesis(gen, sdb);
  int64_t after = Now();
  ASSERT_OK(block);

  EXPECT_EQ(sdb.GetBalance(Addr(0x11)), *BigInt::FromDecimal("500000000000000000000000"));
  EXPECT_EQ(sdb.GetBalance(Addr(0x22)), *BigInt::FromDecimal("100000000000000000000000"));
  EXPECT_EQ(sdb.GetNonce(Addr(0x11)), 0u);

  ASSERT_TRUE(block->Header);
  const types::BlockHeader& h = *block->Header;
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.Height, 0u);
  EXPECT_GE(h.Timestamp, before);
  EXPECT_LE(h.Timestamp, after);
  EXPECT_TRUE(h.PrevBlockHash.IsZero());
  EXPECT_EQ(h.StateRoot, sdb.StateRoot());
  // Without this, the equality above would also hold if nothing had been credited, since an empty
  // state has a zero root.
  EXPECT_FALSE(h.StateRoot.IsZero());
  EXPECT_TRUE(h.TxRoot.IsZero());
  EXPECT_TRUE(h.ValidatorAddr.IsZero());
  EXPECT_EQ(h.Signature, types::Signature{});
  EXPECT_TRUE(block->Transactions.empty());
  EXPECT_TRUE(block->PrivateTransactions.empty());
}

TEST(GenesisTest, EmptyAllocGivesTheEmptyStateRoot) {
  state::StateDB sdb;
  auto block = ApplyGenesis(Genesis{}, sdb);
  ASSERT_OK(block);
  EXPECT_EQ(block->Header->StateRoot, state::StateDB().StateRoot());
  EXPECT_TRUE(block->Header->StateRoot.IsZero());
}

TEST(GenesisTest, BalanceForms) {
  // One leading sign is accepted and leading zeros are dropped, so "007" reads back as "7"; a
  // negative amount is credited as it stands.
  struct Case {
    std::string balance;
    std::optional<std::string> want;  // decimal, or nullopt for a refusal
  } cases[] = {
      {"0", "0"}, {"42", "42"}, {"+42", "42"}, {"-42", "-42"}, {"007", "7"},
      {"", {}},   {"12a", {}},  {"+", {}},     {"-", {}},      {"+-1", {}},
      {" 1", {}}, {"1 ", {}},   {"0x10", {}},  {"1e3", {}},
  };
  const std::string key = Addr(0x33).Hex();
  for (const auto& c : cases) {
    Genesis gen;
    gen.Alloc[key] = {c.balance, ""};
    state::StateDB sdb;
    auto block = ApplyGenesis(gen, sdb);
    if (c.want) {
      ASSERT_OK(block);
      EXPECT_EQ(sdb.GetBalance(Addr(0x33)).ToDecimal(), *c.want) << c.balance;
    } else {
      ASSERT_FALSE(block) << c.balance;
      EXPECT_EQ(block.error().message(), "invalid balance for " + key + ": " + c.balance);
    }
  }
}

TEST(GenesisTest, ErrorsLeaveEarlierCreditsInPlace) {
  // Alloc is visited in key order here: "0x11…" before "0x22…" before "zz".
  Genesis gen;
  gen.Alloc[Addr(0x11).Hex()] = {"5", ""};
  gen.Alloc[Addr(0x22).Hex()] = {"5 TAVIK", ""};
  state::StateDB sdb;
  auto block = ApplyGenesis(gen, sdb);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message(), "invalid balance for " + Addr(0x22).Hex() + ": 5 TAVIK");
  // A failed call does not roll back: the 5 credited before the bad entry stays, so the caller is
  // left with a partly filled state.
  EXPECT_EQ(sdb.GetBalance(Addr(0x11)), BigInt(5));

  Genesis bad_address;
  bad_address.Alloc["0x1234"] = {"1", ""};
  state::StateDB sdb2;
  auto refused = ApplyGenesis(bad_address, sdb2);
  ASSERT_FALSE(refused);
  // The reason is taken from HexToAddress itself, so only the prefix added by ApplyGenesis is
  // fixed here.
  auto expected = types::HexToAddress("0x1234");
  ASSERT_FALSE(expected);
  EXPECT_EQ(refused.error().message(), "invalid address 0x1234: " + expected.error().message());
  EXPECT_TRUE(sdb2.StateRoot().IsZero());
}

}  // namespace
}  // namespace orvane::blockchain
