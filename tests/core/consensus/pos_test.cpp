/*
 * Checks who may make a block and when, and which headers are accepted. The engine works on a
 * validator set and an epoch manager owned by the test, and the fixtures give it a clock in
 * milliseconds that reads a member, so a test moves time by changing that member. Without a slot
 * length, CreateBlock stamps the current second; with one, validators take turns and the slot
 * decides both the proposer and the timestamp. Last come the header signatures, which tie a block
 * to the validator it names.
 */
#include "core/consensus/pos.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/consensus/block_signature.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/keys.hpp"
#include "testutil/testutil.hpp"

namespace orvane::consensus {
namespace {

using types::Address;

// The byte fills the whole address, so the order of the bytes is also the order of the addresses.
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
  // The minimum stake is inclusive: a stake of 100000 passes at 100000 and fails at 100001.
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
  // The stakes 5, UINT64_MAX and 0 add up to more than 64 bits hold, so the total has to be a
  // BigInt.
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
  // A length of 0 must not be divided by: heights then fall in epoch 0 and even height 0 is no
  // boundary.
  EpochManager none(0);
  EXPECT_EQ(none.EpochForHeight(12345), 0u);
  EXPECT_FALSE(none.IsEpochBoundary(0));
}

class PoSEngineTest : public ::testing::Test {
 protected:
  // The clock reads 999 ms past now_, which has to be cut to the whole second, not rounded up. The
  // validator can be added after the engine is built because the engine refers to vs_ itself. Its
  // stake of 100000 is below the engine's minimum, and without slots CreateBlock still accepts it.
  PoSEngineTest() : em_(100), engine_(vs_, em_, 1000000000000000000ULL, [this] { return now_ * 1000 + 999; }) {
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
  // The transaction root and the signature are left empty for the producer, who fills them in
  // after executing the block and signs last.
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

// The same seed gives the same key each time, so a test can name a key again by its seed. The
// fixed first byte keeps the private key from being zero.
crypto::KeyPair KeyOf(uint8_t seed) {
  std::array<uint8_t, 32> priv{};
  priv[0] = 0x17;
  priv[31] = seed;
  return *crypto::KeyPairFromPrivateKey(priv);
}

// Three validators taking turns in slots of 5 s; one more without enough stake.
class SlotsTest : public ::testing::Test {
 protected:
  SlotsTest() : em_(100), engine_(vs_, em_, 1000, [this] { return nowMillis_; }, 5) {
    for (uint8_t i = 1; i <= 3; ++i) {
      keys_.push_back(KeyOf(i));
      vs_.Add(std::make_shared<Validator>(Validator{keys_.back().Address(), 1000}));
    }
    // One short of the minimum of 1000: this validator is in the set but gets no turn.
    vs_.Add(std::make_shared<Validator>(Validator{KeyOf(9).Address(), 999}));
    for (const auto& v : vs_.ActiveValidators(1000)) order_.push_back(v->Address);
  }
  const crypto::KeyPair& keyOf(const types::Address& a) const {
    for (const auto& k : keys_) {
      if (k.Address() == a) return k;
    }
    // An address outside keys_ gets the first key, so headers naming KeyOf(9) or KeyOf(7) carry
    // another key's signature. The errors expected for them concern the turn and membership, not
    // the signer.
    return keys_[0];
  }
  // A header in slot, made and signed by the slot's proposer unless by is given.
  types::BlockHeader header(uint64_t slot, std::optional<types::Address> by = std::nullopt) const {
    types::BlockHeader h;
    h.Height = 2;
    h.Timestamp = static_cast<int64_t>(slot) * 5;
    h.ValidatorAddr = by.value_or(order_[slot % 3]);
    SignBlockHeader(h, keyOf(h.ValidatorAddr));
    return h;
  }

  ValidatorSet vs_;
  EpochManager em_;
  int64_t nowMillis_ = 1'000'000'000'000;  // slot 200,000,000 starts here
  PoSEngine engine_;
  std::vector<crypto::KeyPair> keys_;
  std::vector<types::Address> order_;  // ascending address order
};

TEST_F(SlotsTest, ValidatorsTakeTurnsInAddressOrder) {
  const uint64_t slot = 200'000'000;
  EXPECT_EQ(engine_.CurrentSlot(), slot);
  ASSERT_EQ(order_.size(), 3u);
  // Six slots are two full rounds. 200,000,000 % 3 is 2, so the first turn falls to order_[2] and
  // the next to order_[0].
  for (uint64_t s = slot; s < slot + 6; ++s) EXPECT_EQ(engine_.ProposerOf(s), order_[s % 3]);
  EXPECT_TRUE(engine_.MayPropose(order_[slot % 3]));
  EXPECT_FALSE(engine_.MayPropose(order_[(slot + 1) % 3]));

  types::BlockHeader parentHeader = header(slot - 1);
  types::Block parent = types::NewBlock(parentHeader, {});
  nowMillis_ += 4999;  // late in the slot: the block still carries the slot's start
  auto block = engine_.CreateBlock(order_[slot % 3], parent, {}, {});
  ASSERT_OK(block);
  EXPECT_EQ(block->Header->Timestamp, static_cast<int64_t>(slot) * 5);
  auto other = engine_.CreateBlock(order_[(slot + 1) % 3], parent, {}, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), fmt::format("slot {} belongs to {}", slot, order_[slot % 3].Hex()));
  // The parent already fills the current slot, and a slot holds one block, so even the right
  // proposer is refused. The #2 in the message is the parent's height, set by header().
  types::Block sameSlot = types::NewBlock(header(slot), {});
  auto again = engine_.CreateBlock(order_[slot % 3], sameSlot, {}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("slot {} already has block #2", slot));
}

TEST_F(SlotsTest, VerifyRefusesEachKindOfBadHeader) {
  const uint64_t slot = 200'000'000;
  const types::BlockHeader parent = header(slot - 2);
  // The parent is two slots back, so slot - 1 stays empty here: a turn may be missed as long as
  // the slot number grows.
  EXPECT_OK(engine_.VerifyBlock(header(slot), parent));
  EXPECT_OK(engine_.VerifyBlock(header(slot - 1), parent));
  nowMillis_ -= 999;  // the next slot starts 1 s ahead of a clock that is now 0.001 s early
  // The clock now reads 999,999,999.001 s and the slot starts at 1,000,000,000 s, 0.999 s ahead,
  // which is tolerated. The header for slot + 1 below is 5.999 s ahead and is refused.
  EXPECT_OK(engine_.VerifyBlock(header(slot), parent));

  types::BlockHeader forged = header(slot);
  forged.StateRoot.bytes[0] = 1;  // changed after signing
  const types::Address wrong = order_[(slot + 1) % 3];
  struct Case {
    const char* name;
    types::BlockHeader h;
    std::string want;
  } cases[] = {
      {"wrong proposer", header(slot, wrong),
       fmt::format("slot {} belongs to {}, not {}", slot, order_[slot % 3].Hex(), wrong.Hex())},
      {"same slot as the parent", header(slot - 2),
       fmt::format("slot {} is not after the parent's slot {}", slot - 2, slot - 2)},
      {"before the parent", header(slot - 3),
       fmt::format("slot {} is not after the parent's slot {}", slot - 3, slot - 2)},
      {"from the future", header(slot + 1),
       fmt::format("block from the future: timestamp {}, slot {}, local time 999999999.001",
                   (slot + 1) * 5, slot + 1)},
      {"not a validator", header(slot, KeyOf(9).Address()),
       fmt::format("slot {} belongs to {}, not {}", slot, order_[slot % 3].Hex(), KeyOf(9).Address().Hex())},
      {"a stranger", header(slot, KeyOf(7).Address()),
       "block producer " + KeyOf(7).Address().Hex() + " is not a validator"},
  };
  // KeyOf(9) is in the set without enough stake, so it fails on whose turn it is; KeyOf(7) is not
  // in the set at all and gets a message of its own.
  for (const auto& c : cases) {
    EXPECT_EQ(engine_.VerifyBlock(c.h, parent).message(), c.want) << c.name;
  }
  // The signer recovered from a changed header is an address the test cannot state beforehand, so
  // only the start of the message is compared.
  EXPECT_EQ(engine_.VerifyBlock(forged, parent).message().rfind("block signed by ", 0), 0u);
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
  // The header hash leaves out the signature, so signing does not change the hash by which the
  // next block refers to this one.
  EXPECT_EQ(types::HeaderHash(h), before);
  EXPECT_OK(VerifyBlockSignature(h));

  types::BlockHeader changed = h;  // a field changed after signing
  changed.StateRoot.bytes[0] ^= 1;
  Error err = VerifyBlockSignature(changed);
  EXPECT_FALSE(err.ok());

  types::BlockHeader claimed = h;  // signed by a key other than the named validator's
  // Set before signing, so the signature fits this header and only the signer is wrong.
  claimed.ValidatorAddr = Addr(5);
  SignBlockHeader(claimed, key);
  EXPECT_EQ(VerifyBlockSignature(claimed).message(),
            "block signed by " + key.Address().Hex() + ", not by validator " + Addr(5).Hex());

  // An empty signature yields no signer to compare, so the error differs from the one for a wrong
  // signer.
  types::BlockHeader unsigned_ = *Parent().Header;
  Error none = VerifyBlockSignature(unsigned_);
  EXPECT_EQ(none.message().rfind("invalid block signature: ", 0), 0u) << none.message();
}

}  // namespace
}  // namespace orvane::consensus
