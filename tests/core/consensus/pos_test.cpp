#include "core/consensus/pos.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/consensus/block_signature.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/keys.hpp"
#include "testutil/testutil.hpp"

namespace orvane::consensus {
namespace {

using types::Address;

Address Addr(uint8_t b) {
  Address a;
  a.bytes.fill(b);
  return a;
}

std::shared_ptr<Validator> Val(uint8_t b, uint64_t stake) {
  auto v = std::make_shared<Validator>();
  v->Address = Addr(b);
  v->Stake = stake;
  return v;
}

types::Block Parent() {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = 6;
  h.Timestamp = 1700000000;
  h.StateRoot.bytes.fill(3);
  return types::NewBlock(h, {});
}

TEST(ValidatorSetTest, AddGetReplaceAndFilterByStake) {
  ValidatorSet vs;
  auto v = Val(1, 100000);
  vs.Add(v);
  EXPECT_TRUE(v->Online);
  EXPECT_EQ(vs.Get(Addr(1)), v);  // the very record
  EXPECT_EQ(vs.Get(Addr(2)), nullptr);

  EXPECT_EQ(vs.ActiveValidators(0).size(), 1u);
  EXPECT_EQ(vs.ActiveValidators(100000).size(), 1u);
  EXPECT_TRUE(vs.ActiveValidators(100001).empty());

  auto again = Val(1, 5);
  vs.Add(again);
  EXPECT_EQ(vs.Len(), 1u);
  EXPECT_EQ(vs.Get(Addr(1)), again);

  vs.Add(Val(2, UINT64_MAX));
  vs.Add(Val(0, 0));
  auto all = vs.ActiveValidators(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Address, Addr(0));  // ascending address order
  EXPECT_EQ(vs.TotalStake(), BigInt(UINT64_MAX) + BigInt(5));
  EXPECT_TRUE(vs.Remove(Addr(2)));
  EXPECT_FALSE(vs.Remove(Addr(2)));
  EXPECT_EQ(vs.Len(), 2u);
}

TEST(EpochManagerTest, EpochsOverHeights) {
  EpochManager em(100);
  EXPECT_EQ(em.EpochLength(), 100u);
  EXPECT_EQ(em.EpochForHeight(0), 0u);
  EXPECT_EQ(em.EpochForHeight(99), 0u);
  EXPECT_EQ(em.EpochForHeight(100), 1u);
  EXPECT_TRUE(em.IsEpochBoundary(0));
  EXPECT_TRUE(em.IsEpochBoundary(200));
  EXPECT_FALSE(em.IsEpochBoundary(201));
  EpochManager none(0);
  EXPECT_EQ(none.EpochForHeight(12345), 0u);
  EXPECT_FALSE(none.IsEpochBoundary(0));
}

class PoSEngineTest : public ::testing::Test {
 protected:
  PoSEngineTest() : em_(100), engine_(vs_, em_, 1000000000000000000ULL, [this] { return now_; }) {
    vs_.Add(Val(1, 100000));
  }
  ValidatorSet vs_;
  EpochManager em_;
  int64_t now_ = 1700000123;
  PoSEngine engine_;
};

TEST_F(PoSEngineTest, CreateBlockBuildsTheNextHeader) {
  types::Block prev = Parent();
  auto tx = std::make_shared<types::Transaction>();
  types::Hash root;
  root.bytes.fill(9);
  auto block = engine_.CreateBlock(Addr(1), prev, {tx}, root);
  ASSERT_OK(block);
  const types::BlockHeader& h = *block->Header;
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.Height, 7u);
  EXPECT_EQ(h.Timestamp, now_);
  EXPECT_EQ(h.PrevBlockHash, types::HeaderHash(*prev.Header));
  EXPECT_EQ(h.StateRoot, root);
  EXPECT_TRUE(h.TxRoot.IsZero());
  EXPECT_EQ(h.ValidatorAddr, Addr(1));
  EXPECT_EQ(h.Signature, types::Signature{});
  ASSERT_EQ(block->Transactions.size(), 1u);
  EXPECT_EQ(block->Transactions[0], tx);  // the given list itself
  EXPECT_TRUE(block->PrivateTransactions.empty());

  auto empty = engine_.CreateBlock(Addr(1), prev, {}, root);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Transactions.empty());
  EXPECT_EQ(empty->Header->Timestamp, h.Timestamp);  // same parent, same second
  EXPECT_EQ(&engine_.Validators(), &vs_);
}

TEST_F(PoSEngineTest, CreateBlockRefusesNonValidatorsAndHeaderlessParents) {
  auto block = engine_.CreateBlock(Addr(2), Parent(), {}, {});
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message(),
            "address 0x0202020202020202020202020202020202020202 is not a validator");
  types::Block headless;
  auto orphan = engine_.CreateBlock(Addr(1), headless, {}, {});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "previous block has no header");
}

TEST(PoSEngineClockTest, DefaultClockIsTheWallClock) {
  ValidatorSet vs;
  vs.Add(Val(1, 1));
  EpochManager em(100);
  PoSEngine engine(vs, em, 0);
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto block = engine.CreateBlock(Addr(1), Parent(), {}, {});
  ASSERT_OK(block);
  EXPECT_GE(block->Header->Timestamp, before);
  EXPECT_LE(block->Header->Timestamp, before + 2);
}

TEST(BlockSignatureTest, SignedHeaderVerifiesAndKeepsItsHash) {
  std::array<uint8_t, 32> priv{};
  priv[31] = 0x42;
  auto key = *crypto::KeyPairFromPrivateKey(priv);
  types::BlockHeader h = *Parent().Header;
  h.ValidatorAddr = key.Address();
  types::Hash before = types::HeaderHash(h);
  SignBlockHeader(h, key);
  EXPECT_NE(h.Signature, types::Signature{});
  EXPECT_EQ(types::HeaderHash(h), before);
  EXPECT_OK(VerifyBlockSignature(h));

  types::BlockHeader changed = h;  // a field changed after signing
  changed.StateRoot.bytes[0] ^= 1;
  Error err = VerifyBlockSignature(changed);
  EXPECT_FALSE(err.ok());

  types::BlockHeader claimed = h;  // signed by a key other than the named validator's
  claimed.ValidatorAddr = Addr(5);
  SignBlockHeader(claimed, key);
  EXPECT_EQ(VerifyBlockSignature(claimed).message(),
            "block signed by " + key.Address().Hex() + ", not by validator " + Addr(5).Hex());

  types::BlockHeader unsigned_ = *Parent().Header;
  Error none = VerifyBlockSignature(unsigned_);
  EXPECT_EQ(none.message().rfind("invalid block signature: ", 0), 0u) << none.message();
}

}  // namespace
}  // namespace orvane::consensus
