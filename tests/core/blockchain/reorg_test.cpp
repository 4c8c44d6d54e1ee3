// Changing branch: the state rolled back with the stored undo, the branch executed through
// the import path, and the result committed at once.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/chain_fixture.hpp"
#include "core/blockchain/executor.hpp"
#include "core/blockchain/importer.hpp"
#include "core/blockchain/node_fixture.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/pos.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/keys.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "core/storage/state_store.hpp"
#include "testutil/testutil.hpp"

namespace orvane::blockchain {
namespace {

using TxRef = std::shared_ptr<types::Transaction>;

using fixture::Key;
using fixture::kSender;
using fixture::TestGenesis;
using fixture::Transfer;
// The key Node registers as its one validator, so a header signed again with it still carries a
// valid signature.
const crypto::KeyPair& kValidator = fixture::kValidatorKey;

// A rules-0 node of the test genesis.
class ChainNode : public fixture::Node {
 public:
  ChainNode()
      : Node(
            TestGenesis(),
            [](state::StateDB& sdb, const storage::ChainDB&) {
              return std::make_unique<Executor>(sdb, 21000);
            },
            BlockLimits{}) {}

  // The heights and hashes of an address's indexed transactions, newest first.
  std::vector<std::pair<uint64_t, types::Hash>> history(const types::Address& addr) {
    auto list = index().GetAddressTxs(addr, UINT64_MAX, 1000);
    EXPECT_OK(list);
    std::vector<std::pair<uint64_t, types::Hash>> out;
    // EXPECT_OK has already recorded a failed lookup; the empty fallback keeps the loop from
    // reading a value that is not there.
    for (const auto& e : list.value_or(std::vector<storage::AddressTx>{}))
      out.emplace_back(e.Height, e.TxHash);
    return out;
  }
};

// Both nodes share block 1. Node a goes on to heights 2, 3 and 4 and node b to its own 2 and 3, so
// b has to undo two blocks and take three.
TEST(ReorgTest, SwitchesToTheLongerBranchAndHandsBackWhatItLeftOut) {
  ChainNode a, b;
  const types::Block common = a.Produce({Transfer(0, 0x11, 5)});
  ASSERT_OK(b.importer().Import(common));
  const types::Block a2 = a.Produce({Transfer(1, 0x22, 6)});
  const types::Block a3 = a.Produce({Transfer(2, 0x22, 7)});
  // Uses nonce 1 of the same sender, as the transfer in a2 does, so the two cannot both be in one
  // chain.
  const TxRef lost = Transfer(1, 0x33, 8);
  const types::Block b2 = b.Produce({lost});
  b.Produce();  // b's branch is as long as a's: a tie changes nothing
  EXPECT_FALSE(b.importer().Reorg({a2, a3}).has_value());
  const types::Block a4 = a.Produce();

  auto reorged = b.importer().Reorg({a2, a3, a4});
  ASSERT_OK(reorged);
  EXPECT_EQ(reorged->depth, 2u);
  // Two blocks of b are undone, but its block 3 was empty, so only the transaction of b2 is handed
  // back.
  ASSERT_EQ(reorged->dropped.size(), 1u);
  EXPECT_EQ(types::TxHash(*reorged->dropped[0]), types::TxHash(*lost));

  EXPECT_EQ(b.chain().CurrentHash(), a.chain().CurrentHash());
  EXPECT_EQ(b.state().StateRoot(), a.state().StateRoot());
  EXPECT_EQ(types::BlockHash(*b.chain().GetBlockByHeight(2)), types::BlockHash(a2));
  EXPECT_FALSE(b.index().GetReceipt(types::TxHash(*lost)).has_value());
  auto receipt = b.index().GetReceipt(types::TxHash(*a2.Transactions[0]));
  ASSERT_OK(receipt);
  EXPECT_EQ(receipt->BlockHash, types::BlockHash(a2));
  EXPECT_TRUE(b.chain().GetBlockByHash(types::BlockHash(b2)).has_value());  // kept by hash

  // On disk it is the new branch whole: a restart resumes on it, root check included, and
  // can still roll it back.
  b.Open();
  EXPECT_EQ(b.chain().CurrentHash(), a.chain().CurrentHash());
  EXPECT_EQ(b.state().StateRoot(), a.state().StateRoot());
  // Node c extends b2, the block b has just abandoned, up to height 5, one above b's head at 4.
  // Taking that branch makes the reopened b undo a2, a3 and a4, so it has to find their undo on
  // disk.
  ChainNode c;
  ASSERT_OK(c.importer().Import(common));
  ASSERT_OK(c.importer().Import(b2));
  const types::Block c3 = c.Produce();
  const types::Block c4 = c.Produce();
  const types::Block c5 = c.Produce();
  ASSERT_OK(b.importer().Reorg({b2, c3, c4, c5}));
  EXPECT_EQ(b.state().StateRoot(), c.state().StateRoot());
}

TEST(ReorgTest, RefusedBranchesLeaveChainStateAndIndexAsTheyWere) {
  ChainNode a, b;
  const types::Block common = a.Produce();
  ASSERT_OK(b.importer().Import(common));
  // These blocks cover heights 2 to 68, against b's own at heights 2 to 66. The branch is longer,
  // so length cannot be the reason to refuse it, only the depth of 65.
  std::vector<types::Block> longer;
  for (int i = 0; i < 67; ++i)
    longer.push_back(
        a.Produce(i == 0 ? std::vector<TxRef>{Transfer(0, 0x44, 1)} : std::vector<TxRef>{}));
  const TxRef mine = Transfer(0, 0x55, 2);
  b.Produce({mine});
  for (int i = 0; i < 64; ++i) b.Produce();  // 65 blocks above the common one

  types::Block tampered = longer[1];
  // Copying a block copies only the pointer to its header. Without a header of its own here, the
  // change below would reach longer[1] too, which the last switch of this test needs intact.
  tampered.Header = std::make_shared<types::BlockHeader>(*tampered.Header);
  tampered.Header->StateRoot.bytes[0] ^= 1;
  // Signed again after the change, so that the signature holds and the refusal has to come from
  // executing the block.
  consensus::SignBlockHeader(*tampered.Header, kValidator);

  // Too deep: b stays on its branch.
  const types::Hash head = b.chain().CurrentHash();
  const types::Hash root = b.state().StateRoot();
  auto deep = b.importer().Reorg(longer);
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(Is(deep.error(), ErrReorgTooDeep));
  EXPECT_NE(deep.error().message().find("reorg of 65 blocks refused: deeper than 64"),
            std::string::npos)
      << deep.error().message();
  EXPECT_EQ(b.chain().CurrentHash(), head);
  EXPECT_EQ(b.state().StateRoot(), root);

  // Within reach, a branch that is not longer, not one branch, or holds a bad block changes
  // nothing, on disk neither.
  ChainNode d;
  ASSERT_OK(d.importer().Import(common));
  const TxRef kept = Transfer(0, 0x66, 3);
  d.Produce({kept});
  const types::Hash dHead = d.chain().CurrentHash();
  const types::Hash dRoot = d.state().StateRoot();
  // With d's head at height 2, longer[0] alone only ties, and longer[0] with longer[2] skips
  // height 3. In the last case longer[0] is good and the mismatch shows only at height 3, after
  // d's own block was rolled back and one block executed, so all of that has to be reverted.
  const struct {
    const char* name;
    std::vector<types::Block> branch;
    std::string error;
  } cases[] = {
      {"not longer", {longer[0]}, "reorg: the branch is not longer"},
      {"not one branch", {longer[0], longer[2]}, "reorg: the blocks are not one branch"},
      {"bad block", {longer[0], tampered}, "block #3: state root mismatch"},
  };
  for (const auto& c : cases) {
    auto r = d.importer().Reorg(c.branch);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_EQ(d.chain().CurrentHash(), dHead) << c.name;
    EXPECT_EQ(d.state().StateRoot(), dRoot) << c.name;
    // kept and the transfer in longer[0] both use nonce 0; finding this receipt shows that the
    // index was not switched either.
    EXPECT_TRUE(d.index().GetReceipt(types::TxHash(*kept)).has_value()) << c.name;
  }
  d.Open();
  EXPECT_EQ(d.chain().CurrentHash(), dHead);
  EXPECT_EQ(d.state().StateRoot(), dRoot);
  // The same branch, whole and sound, is taken.
  ASSERT_OK(d.importer().Reorg({longer[0], longer[1], longer[2]}));
  EXPECT_EQ(types::BlockHash(d.chain().CurrentBlock()), types::BlockHash(longer[2]));
}

// Init code that leaves the one-byte contract 0x2a.
TxRef Creation(uint64_t nonce) {
  auto tx = std::make_shared<types::Transaction>();
  tx->From = kSender.Address();
  tx->Value = BigInt(0);
  tx->Nonce = nonce;
  tx->GasLimit = 100000;
  tx->GasPrice = 1;
  tx->Data = {0x60, 0x2a, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xf3};
  // Signing comes last because the signature is over TxHash, which needs the fields above in
  // place.
  tx->Signature = crypto::Sign(kSender, types::TxHash(*tx));
  return tx;
}

// Block 2 of b creates a contract and spends a key image, while block 2 of a holds a plain
// transfer with the same nonce. The switch undoes one block and applies two, and the effects of
// the undone one must be gone from state, index and store.
TEST(ReorgTest, AbandonedBlocksTakeTheirContractsKeyImagesAndHistoryWithThem) {
  ChainNode a, b;
  const types::Block common = a.Produce();
  ASSERT_OK(b.importer().Import(common));
  auto spend = std::make_shared<types::PrivateTransaction>();
  spend->Version = 1;
  spend->Inputs.push_back(types::TxInput{});
  spend->Inputs[0].KeyImage.bytes.fill(0x4b);
  const types::Hash image = spend->Inputs[0].KeyImage;
  const TxRef creation = Creation(0);
  // Produce takes no private transactions, so this block goes through the executor and Commit
  // directly.
  b.ProduceWith({creation}, {spend});
  auto made = b.index().GetReceipt(types::TxHash(*creation));
  ASSERT_OK(made);
  ASSERT_TRUE(made->Success) << made->Error;
  const types::Address contract = made->ContractAddress;
  // Checked before the switch, because the later checks for absence would also pass if nothing had
  // been recorded at all.
  ASSERT_EQ(b.state().GetCode(contract), types::Bytes{0x2a});
  ASSERT_TRUE(b.state().HasKeyImage(image));
  ASSERT_EQ(b.history(contract).size(), 1u);
  ASSERT_EQ(b.history(kSender.Address()).size(), 1u);

  const TxRef transfer = Transfer(0, 0x77, 5);
  const types::Block a2 = a.Produce({transfer});
  const types::Block a3 = a.Produce();
  ASSERT_OK(b.importer().Reorg({a2, a3}));

  // In memory and, after a restart, on disk: the branch's state and index only.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the switch" : "after a restart");
    EXPECT_TRUE(b.state().GetCode(contract).empty());
    EXPECT_FALSE(b.state().HasKeyImage(image));
    EXPECT_EQ(b.state().StateRoot(), a.state().StateRoot());
    EXPECT_TRUE(b.history(contract).empty());
    EXPECT_EQ(b.history(kSender.Address()),
              (std::vector<std::pair<uint64_t, types::Hash>>{{2, types::TxHash(*transfer)}}));
    EXPECT_FALSE(b.store().Has(storage::KeyImageKey(image)));
    // Reopening after the first pass makes the second one read what the store holds. No checks
    // follow the reopening after the second pass.
    b.Open();
  }
}

TEST(AddressIndexTest, AFolderFromBeforeTheIndexGetsItAtStart) {
  ChainNode a;
  const TxRef first = Transfer(0, 0x11, 5);
  const TxRef second = Transfer(1, 0x22, 6);
  a.Produce({first});
  a.Produce();
  a.Produce({second});
  const auto want = a.history(kSender.Address());
  ASSERT_EQ(want, (std::vector<std::pair<uint64_t, types::Hash>>{{3, types::TxHash(*second)},
                                                                 {1, types::TxHash(*first)}}));

  // What an earlier version left: no index entries and no marker.
  std::vector<storage::Bytes> keys;
  const uint8_t prefix[] = {'i', 'x', ':'};
  ASSERT_OK(a.store().Scan(prefix, [&](storage::ByteView key, storage::ByteView) {
    // The key is copied because a ByteView does not own its bytes. Deleting waits until the scan
    // is over, so the store is not changed while it is being walked.
    keys.emplace_back(key.begin(), key.end());
    return Error();
  }));
  ASSERT_FALSE(keys.empty());
  for (const auto& key : keys) ASSERT_OK(a.store().Delete(key));
  const std::string_view marker = storage::kAddressIndexKey;
  ASSERT_OK(a.store().Delete({reinterpret_cast<const uint8_t*>(marker.data()), marker.size()}));
  // The history must be empty here, or the match after Open would prove nothing.
  ASSERT_TRUE(a.history(kSender.Address()).empty());

  a.Open();
  EXPECT_EQ(a.history(kSender.Address()), want);
  types::Address recipient;
  recipient.bytes.fill(0x22);
  // The recipient's side is rebuilt as well: this address received only the transfer in block 3.
  EXPECT_EQ(a.history(recipient),
            (std::vector<std::pair<uint64_t, types::Hash>>{{3, types::TxHash(*second)}}));
}

}  // namespace
}  // namespace orvane::blockchain
