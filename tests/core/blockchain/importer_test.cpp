// The importer: every refusal of a received block with its exact text, leaving the chain and
// the state as they were; and what it makes of blocks offered by peers of a network — blocks
// beside the chain kept within their bounds, branches fetched and switched to, the sync it
// reports, and the clock it watches.

#include "core/blockchain/importer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/executor.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/pos.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/keys.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "core/blockchain/chain_fixture.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

using TxRef = std::shared_ptr<types::Transaction>;
using Verdict = Importer::Offered::Verdict;

using fixture::Key;
using fixture::kSender;
using fixture::TestGenesis;
const crypto::KeyPair& kValidator = fixture::kValidatorKey;
const crypto::KeyPair kStranger = Key(3);  // not a validator

constexpr int64_t kGenesisTime = 1'700'000'000;

TxRef Transfer(uint64_t nonce, uint64_t value) { return fixture::Transfer(nonce, 0x33, value); }

// A copy of block with a header of its own, so that changing it leaves block alone.
types::Block Copy(const types::Block& block) {
  types::Block c = block;
  c.Header = std::make_shared<types::BlockHeader>(*block.Header);
  return c;
}

// A node of a network with one validator and one-second slots, on a clock the test moves.
class Node {
 public:
  explicit Node(const int64_t* clockMillis, SideLimits limits = {}, BigInt reward = BigInt(7))
      : engine_(
            vs_, em_, 0, [clockMillis] { return *clockMillis; }, 1) {
    vs_.Add(
        std::make_shared<consensus::Validator>(consensus::Validator{kValidator.Address(), 1000}));
    auto store = storage::NewKVStore((dir_.path() / "chaindb").string());
    EXPECT_TRUE(store.has_value());
    store_ = std::move(*store);
    cdb_ = std::make_unique<storage::ChainDB>(*store_);
    auto chain = OpenBlockchain(*cdb_, sdb_, TestGenesis());
    EXPECT_TRUE(chain.has_value());
    chain_ = std::move(*chain);
    importer_ = std::make_unique<Importer>(*chain_, executor_, engine_, std::move(reward),
                                           BlockLimits{}, limits);
  }

  types::Block Produce(std::vector<TxRef> txs = {}) {
    auto made = importer_->Produce(kValidator, txs);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().err.message());
    return made ? made->block : types::Block{};
  }

  Blockchain& chain() { return *chain_; }
  Importer& importer() { return *importer_; }
  state::StateDB& state() { return sdb_; }
  storage::KVStore& store() { return *store_; }

 private:
  testutil::TempDir dir_;
  consensus::ValidatorSet vs_;
  consensus::EpochManager em_{100};
  consensus::PoSEngine engine_;
  std::unique_ptr<storage::KVStore> store_;
  std::unique_ptr<storage::ChainDB> cdb_;
  state::StateDB sdb_;
  std::unique_ptr<Blockchain> chain_;
  Executor executor_{sdb_, 21000};
  std::unique_ptr<Importer> importer_;
};

class ImporterTest : public ::testing::Test {
 protected:
  // Moves the clock to the start of the next slot: each produced block gets a slot of its own.
  void NextSlot() { clock_ = (clock_ / 1000 + 1) * 1000; }
  // A block made by the source node (the producer of the network), one slot later each.
  types::Block Made(std::vector<TxRef> txs = {}) {
    NextSlot();
    return source_.Produce(std::move(txs));
  }

  int64_t clock_ = (kGenesisTime + 10) * 1000;
  Node source_{&clock_};
};

TEST_F(ImporterTest, RefusalsNameTheirCauseAndLeaveChainAndStateAsTheyWere) {
  Node node(&clock_);
  const types::Block first = Made({Transfer(0, 5)});
  ASSERT_OK(node.importer().Import(first));
  const types::Block good = Made({Transfer(1, 6)});
  const types::Hash head = node.chain().CurrentHash();
  const types::Hash root = node.state().StateRoot();
  const BigInt senderBalance = node.state().GetBalance(kSender.Address());

  auto resigned = [](types::Block b, const crypto::KeyPair& key = kValidator) {
    consensus::SignBlockHeader(*b.Header, key);
    return b;
  };
  types::Block tooHigh = Copy(good);
  tooHigh.Header->Height = 5;
  types::Block orphan = Copy(good);
  orphan.Header->PrevBlockHash.bytes.fill(0x77);
  types::Block badTxRoot = Copy(good);
  badTxRoot.Header->TxRoot = types::Hash{};
  badTxRoot = resigned(badTxRoot);
  types::Block badSignature = resigned(Copy(good), kStranger);
  types::Block badTx = Copy(good);
  auto forged = std::make_shared<types::Transaction>(*good.Transactions[0]);
  forged->Value = BigInt(999);  // the sender signed 6, not 999
  badTx.Transactions = {forged};
  badTx.Header->TxRoot = types::TxRoot(badTx);
  badTx = resigned(badTx);
  types::Block badStateRoot = Copy(good);
  badStateRoot.Header->StateRoot.bytes.fill(0x42);
  badStateRoot = resigned(badStateRoot);

  const struct {
    const char* name;
    types::Block block;
    std::string want;
  } cases[] = {
      {"height", tooHigh, "invalid height: got 5, want 2"},
      {"parent", orphan,
       "invalid prev hash: got 0x" + std::string(64, '7') + ", want " + head.Hex()},
      {"transaction root", badTxRoot,
       "transaction root mismatch: header has 0x" + std::string(64, '0') + ", transactions give " +
           types::TxRoot(good).Hex()},
      {"block signature", badSignature,
       "block signed by " + kStranger.Address().Hex() + ", not by validator " +
           kValidator.Address().Hex()},
      {"transaction signature", badTx,
       "tx " + types::TxHash(*forged).Hex() + ": invalid signature"},
      {"state root", badStateRoot,
       "state root mismatch: block has " + badStateRoot.Header->StateRoot.Hex() +
           ", execution gives " + good.Header->StateRoot.Hex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipts = node.importer().Import(c.block);
    ASSERT_FALSE(receipts.has_value());
    EXPECT_EQ(receipts.error().message(), c.want);
    EXPECT_EQ(node.chain().Height(), 1u);
    EXPECT_EQ(node.chain().CurrentHash(), head);
    EXPECT_EQ(node.state().StateRoot(), root);
    EXPECT_EQ(node.state().GetBalance(kSender.Address()), senderBalance);
    EXPECT_FALSE(node.chain().GetBlockByHeight(2).has_value());
  }

  // A commit that fails (the store is gone) leaves the state as it was too.
  ASSERT_OK(node.store().Close());
  auto receipts = node.importer().Import(good);
  ASSERT_FALSE(receipts.has_value());
  EXPECT_EQ(receipts.error().message(), "store block: store closed");
  EXPECT_EQ(node.chain().Height(), 1u);
  EXPECT_EQ(node.chain().CurrentHash(), head);
  EXPECT_EQ(node.state().StateRoot(), root);
  EXPECT_EQ(node.state().GetBalance(kSender.Address()), senderBalance);
}

// A transaction the node admitted had its signature recovered then; import asks the lookup
// with the node hash and recovers only what it says the node has not checked. A signature
// broken after the hash (which leaves it out) shows which path was taken.
TEST_F(ImporterTest, TransactionsTheNodeCheckedAreNotRecoveredAgain) {
  const types::Block good = Made({Transfer(0, 5), Transfer(1, 6)});
  types::Block broken = Copy(good);
  auto forged = std::make_shared<types::Transaction>(*good.Transactions[1]);
  forged->Signature[5] ^= 0x01;
  broken.Transactions[1] = forged;
  ASSERT_EQ(types::TxRoot(broken), good.Header->TxRoot);

  const struct {
    const char* name;
    bool lookup;
    bool admitted;  // what the lookup says of the forged transaction
    bool imports;
  } cases[] = {
      {"no lookup: every signature recovered", false, false, false},
      {"not admitted: recovered", true, false, false},
      {"admitted: taken as checked", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(&clock_);
    std::vector<types::Hash> asked;
    if (c.lookup) {
      node.importer().SetKnownTx([&](const types::Hash& hash, const types::Transaction& tx) {
        asked.push_back(hash);
        return c.admitted && tx == *forged;
      });
    }
    auto receipts = node.importer().Import(broken);
    if (c.imports) {
      ASSERT_OK(receipts);
      EXPECT_EQ(node.chain().Height(), 1u);
    } else {
      ASSERT_FALSE(receipts.has_value());
      EXPECT_EQ(receipts.error().message(), "tx " + types::TxHash(*forged).Hex() + ": invalid signature");
    }
    if (c.lookup) {
      EXPECT_EQ(asked, (std::vector<types::Hash>{types::TxHash(*good.Transactions[0]), types::TxHash(*forged)}));
    }
  }
}

// --- Blocks offered by peers of a network ---

constexpr PeerId kPeer = 7;

// A block by key on an unknown parent at height, stamped with the slot of clockMillis.
types::Block Stray(uint64_t height, int64_t clockMillis, const crypto::KeyPair* key = &kValidator,
                   size_t extra = 0) {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = height;
  h.Timestamp = clockMillis / 1000;
  h.PrevBlockHash.bytes.fill(static_cast<uint8_t>(height));
  h.PrevBlockHash.bytes[0] = 0xAA;
  if (key) h.ValidatorAddr = key->Address();
  types::Block block = types::NewBlock(h, {});
  if (extra > 0) {
    auto ptx = std::make_shared<types::PrivateTransaction>();
    ptx->Extra.assign(extra, 0x11);
    block.PrivateTransactions.push_back(ptx);
  }
  block.Header->TxRoot = types::TxRoot(block);
  if (key) consensus::SignBlockHeader(*block.Header, *key);
  return block;
}

TEST_F(ImporterTest, AHeaderIsVerifiedBeforeTheBlockIsKeptCountedOrFollowed) {
  Node node(&clock_);
  ASSERT_OK(node.importer().Import(Made()));
  const uint64_t head = node.chain().Height();
  types::Block claim = Stray(1'000'000'000, clock_, nullptr);  // header only, unsigned
  types::Block stranger = Stray(head + 3, clock_, &kStranger);
  types::Block future = Stray(head + 3, clock_ + 5000);
  types::Block far = Stray(head + 1001, clock_);
  types::Block deep = Stray(1, clock_);
  const std::string zero = "0x" + std::string(40, '0');
  const struct {
    const char* name;
    types::Block block;
    std::string want;
  } cases[] = {
      {"unsigned claim", claim, "block producer " + zero + " is not a validator"},
      {"not a validator", stranger,
       "block producer " + kStranger.Address().Hex() + " is not a validator"},
      {"from the future", future, "block from the future: timestamp "},
      {"unknown parent far ahead", far,
       "unknown parent " + far.Header->PrevBlockHash.Hex() + ": #" + std::to_string(head + 1001) +
           " is outside the heights kept beside the chain (#0 to #" + std::to_string(head + 1000) +
           ")"},
      {"unknown parent below height 1", deep, "unknown parent " + deep.Header->PrevBlockHash.Hex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto offered = node.importer().Offer(c.block, kPeer);
    EXPECT_EQ(offered.verdict, Verdict::kRefused);
    EXPECT_TRUE(offered.bad);
    EXPECT_EQ(offered.err.message().substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(node.importer().SideCount(), 0u);
  EXPECT_FALSE(node.importer().Syncing()) << "a claim is not a sync";
  EXPECT_EQ(node.chain().Height(), head);

  // A verified block ahead is kept, its missing blocks asked for once, and the sync goes
  // toward it.
  types::Block ahead = Stray(head + 5, clock_);
  auto offered = node.importer().Offer(ahead, kPeer);
  EXPECT_EQ(offered.verdict, Verdict::kNeedsAncestors);
  EXPECT_EQ(offered.from, head + 1);
  EXPECT_EQ(offered.to, head + 4);
  EXPECT_EQ(node.importer().Offer(ahead, kPeer).verdict, Verdict::kKnown);
  auto sync = node.importer().Syncing();
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->starting, head);
  EXPECT_EQ(sync->current, head);
  EXPECT_EQ(sync->highest, head + 5);
  // The peer leaves: what it sent goes with it.
  node.importer().Forget(kPeer);
  EXPECT_EQ(node.importer().SideCount(), 0u);
  EXPECT_EQ(node.importer().SideBytes(), 0u);
}

TEST_F(ImporterTest, BlocksAheadJoinTheChainOnceTheGapIsFilled) {
  Node node(&clock_);
  const types::Block b1 = Made(), b2 = Made({Transfer(0, 3)}), b3 = Made();
  ASSERT_EQ(node.importer().Offer(b1, kPeer).verdict, Verdict::kImported);
  auto offered = node.importer().Offer(b3, kPeer);
  ASSERT_EQ(offered.verdict, Verdict::kNeedsAncestors);
  EXPECT_EQ(offered.from, 2u);
  EXPECT_EQ(offered.to, 2u);
  ASSERT_TRUE(node.importer().Syncing());
  offered = node.importer().Offer(b2, kPeer);
  EXPECT_EQ(offered.verdict, Verdict::kImported);
  EXPECT_EQ(offered.imported, 2u);
  EXPECT_EQ(node.chain().CurrentHash(), types::BlockHash(b3));
  EXPECT_EQ(node.importer().SideCount(), 0u);
  EXPECT_FALSE(node.importer().Syncing());
}

// A child of parent by the validator in the slot starting at timestamp, carrying extra bytes.
// Without a block reward and transactions, executing it leaves the parent's state root.
types::Block Child(const types::Block& parent, int64_t timestamp, size_t extra) {
  types::Block block = Stray(parent.Header->Height + 1, timestamp * 1000, nullptr, extra);
  block.Header->PrevBlockHash = types::BlockHash(parent);
  block.Header->StateRoot = parent.Header->StateRoot;
  block.Header->ValidatorAddr = kValidator.Address();
  consensus::SignBlockHeader(*block.Header, kValidator);
  return block;
}

TEST_F(ImporterTest, ALongerBranchIsFetchedAndSwitchedToBeyondOnePeersShare) {
  // Each branch block is about 40 KB; one peer's share of announced blocks holds one.
  Node node(&clock_, SideLimits{.MaxBytes = 1 << 20, .MaxPeerBytes = 50'000}, BigInt(0));
  NextSlot();
  const types::Block common = node.Produce();
  NextSlot();
  const types::Block own = node.Produce({Transfer(0, 9)});
  std::vector<types::Block> branch = {Child(common, own.Header->Timestamp + 1, 40'000)};
  for (int i = 0; i < 2; ++i)
    branch.push_back(Child(branch.back(), branch.back().Header->Timestamp + 1, 40'000));
  clock_ = (branch.back().Header->Timestamp) * 1000 + 50;

  // The tip alone: kept, and the block below it asked of its sender, as if the node were
  // only behind.
  auto offered = node.importer().Offer(branch.back(), kPeer);
  ASSERT_EQ(offered.verdict, Verdict::kNeedsAncestors) << offered.err.message();
  EXPECT_EQ(offered.from, 3u);
  EXPECT_EQ(offered.to, 3u);
  // That block does not follow the head either: the rest is asked from as deep as a change of
  // branch may go.
  std::vector<types::Block> answer = {branch[1]};
  auto range = node.importer().OfferRange(answer, kPeer);
  ASSERT_EQ(range.others.size(), 1u);
  ASSERT_EQ(range.others[0].second.verdict, Verdict::kNeedsAncestors);
  EXPECT_EQ(range.others[0].second.from, 1u);
  EXPECT_EQ(range.others[0].second.to, 2u);
  // The answer from there: the common block is skipped, the branch taken whole though the
  // sender's share holds one block of it, and switched to.
  answer = {common, branch[0]};
  range = node.importer().OfferRange(answer, kPeer);
  ASSERT_EQ(range.others.size(), 1u);
  const auto& result = range.others[0].second;
  ASSERT_EQ(result.verdict, Verdict::kSwitched) << result.err.message();
  EXPECT_EQ(result.reorged.depth, 1u);
  ASSERT_EQ(result.reorged.dropped.size(), 1u) << "the node's own transfer goes back to the pool";
  EXPECT_EQ(node.chain().CurrentHash(), types::BlockHash(branch.back()));
  EXPECT_EQ(range.next, 5u) << "asking goes on after the new head";
  EXPECT_EQ(node.importer().SideCount(), 0u);
}

TEST_F(ImporterTest, AClockThatKeepsDisagreeingIsReportedOnce) {
  for (const int64_t skew : {-3000, 0, 3000}) {
    SCOPED_TRACE(skew);
    int64_t local = clock_ + skew;
    Node node(&local);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2 * kClockOffBlocks; ++i) {
      const types::Block b = Made();
      local = clock_ + skew + 50;  // each block arrives 50 ms after its slot began
      (void)node.importer().Offer(b, kPeer);
    }
    const std::string out = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "Local clock looks off by about 3 s: blocks of peers and this node disagree";
    size_t count = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
    EXPECT_EQ(count, skew == 0 ? 0u : 1u) << out;
  }
}

TEST(SideBlocksTest, BoundedByBytesInAllAndPerPeerEvictingTheFarthestFromTheHead) {
  // Room for ten 100-byte blocks, four of them from one peer; heights 64 below to 1000 above.
  SideBlocks side(SideLimits{.MaxBytes = 1000, .MaxPeerBytes = 400});
  const uint64_t head = 500;
  auto at = [](uint64_t height) { return Stray(height, 0, nullptr); };
  auto hash = [](const types::Block& b) { return types::BlockHash(b); };

  EXPECT_FALSE(side.Add(at(head - 64), 100, 1, false, head)) << "too deep to switch to";
  EXPECT_FALSE(side.Add(at(head + 1001), 100, 1, false, head)) << "too far ahead";
  EXPECT_TRUE(side.Add(at(head - 63), 100, 1, false, head));
  EXPECT_TRUE(side.Add(at(head + 1000), 100, 1, false, head));

  // One peer's share: its fifth block goes by evicting its farthest, whatever the others hold.
  const types::Block near1 = at(head + 1), near2 = at(head + 2), farAhead = at(head + 900);
  ASSERT_TRUE(side.Add(near1, 100, 1, false, head));
  ASSERT_TRUE(side.Add(near2, 100, 1, false, head));
  EXPECT_EQ(side.PeerBytes(1), 400u);
  EXPECT_TRUE(side.Add(farAhead, 100, 1, false, head));
  EXPECT_EQ(side.PeerBytes(1), 400u);
  EXPECT_FALSE(side.Has(hash(at(head + 1000)))) << "the farthest went first";
  EXPECT_FALSE(side.Add(at(head + 950), 100, 1, false, head))
      << "farther than all it holds: refused at once";
  EXPECT_TRUE(side.Has(hash(near1)));

  // Fetched blocks count against the total only; past it the farthest of all goes.
  for (uint64_t h = head + 10; h < head + 16; ++h) ASSERT_TRUE(side.Add(at(h), 100, 2, true, head));
  EXPECT_EQ(side.Bytes(), 1000u);
  EXPECT_TRUE(side.Add(at(head + 3), 100, 3, false, head));
  EXPECT_EQ(side.Bytes(), 1000u);
  EXPECT_FALSE(side.Has(hash(farAhead)));
  EXPECT_TRUE(side.Has(hash(at(head - 63)))) << "63 below is nearer than 900 above";

  // A peer that leaves takes what it delivered with it.
  side.DropPeer(2);
  EXPECT_EQ(side.Bytes(), 400u);
  side.DropPeer(1);
  side.DropPeer(3);
  EXPECT_EQ(side.Size(), 0u);
  EXPECT_EQ(side.Bytes(), 0u);
  EXPECT_EQ(side.PeerBytes(1), 0u);
}

}  // namespace
}  // namespace orvane::blockchain
