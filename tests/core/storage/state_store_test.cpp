/*
 * Checks that state written block by block to a key-value store comes back the same, and that a
 * stored undo record can take it back by one block. The fixture writes a state's pending changes
 * and its undo in one batch, then reopens the store and loads a fresh state, so what is compared
 * has really come from disk. State roots serve as the comparison of whole states, with single
 * slots checked beside them. Other tests fix the byte layout of keys and undo records and feed in
 * malformed ones.
 */
#include "core/storage/state_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/storage/stored_records.hpp"
#include "testutil/testutil.hpp"

namespace orvane::storage {
namespace {

using types::Address;

Address Addr(uint8_t b) {
  Address a;
  a.bytes.fill(b);
  return a;
}

// Puts v big-endian into the last eight bytes, so V(0x0102) ends in 01 02. V(0) is the zero hash,
// and setting a slot to it deletes the slot.
types::Hash V(uint64_t v) {
  types::Hash h;
  for (int i = 0; i < 8; ++i) h.bytes[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return h;
}

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    auto store = NewKVStore((dir_.path() / "chaindb").string());
    ASSERT_OK(store);
    store_ = std::move(*store);
  }
  // The store is closed and destroyed before the same directory is opened again, so two stores
  // never hold it at once.
  void Reopen() {
    EXPECT_OK(store_->Close());
    store_.reset();
    Open();
  }
  // Writes what sdb changed since its last commit, with the undo under height, as a block
  // would.
  void Commit(state::StateDB& sdb, uint64_t height) {
    Batch batch = store_->NewBatch();
    ASSERT_OK(PutStateChanges(batch, sdb.PendingChanges()));
    ASSERT_OK(PutUndo(batch, height, sdb.TakeUndo()));
    ASSERT_OK(batch.Commit());
    // Reached only when the batch was committed. From here on PendingChanges starts afresh, so the
    // next block writes just its own changes.
    sdb.MarkCommitted();
  }
  // Uses the same rules as the states the tests build, so that their roots can be compared.
  std::unique_ptr<state::StateDB> Load() {
    auto sdb = std::make_unique<state::StateDB>(types::Rules::k1);
    EXPECT_OK(LoadState(*store_, *sdb));
    return sdb;
  }

  testutil::TempDir dir_;
  std::unique_ptr<KVStore> store_;
};

TEST(StateStoreKeyTest, StorageKeyIsPrefixAddressSlot) {
  // 2 prefix bytes, 20 of address and 32 of slot make 54: the address fills 2 to 21 and the slot
  // 22 to 53.
  auto key = StorageKey(Addr(0xAA), V(0x0102));
  ASSERT_EQ(key.size(), 54u);
  EXPECT_EQ(key[0], 's');
  EXPECT_EQ(key[1], ':');
  EXPECT_EQ(key[2], 0xAA);
  EXPECT_EQ(key[21], 0xAA);
  EXPECT_EQ(key[52], 0x01);
  EXPECT_EQ(key[53], 0x02);
}

TEST_F(StateStoreTest, StorageAndRootSurviveReopen) {
  state::StateDB sdb(types::Rules::k1);
  ASSERT_OK(sdb.AddBalance(Addr(1), 100));
  ASSERT_OK(sdb.SetCode(Addr(1), std::vector<uint8_t>{0x60, 0x00}));
  ASSERT_OK(sdb.SetStorage(Addr(1), V(1), V(11)));
  ASSERT_OK(sdb.SetStorage(Addr(1), V(2), V(22)));
  ASSERT_OK(sdb.SetStorage(Addr(2), V(1), V(33)));
  ASSERT_NO_FATAL_FAILURE(Commit(sdb, 1));

  Reopen();
  auto loaded = Load();
  EXPECT_EQ(loaded->StateRoot(), sdb.StateRoot());
  EXPECT_EQ(loaded->GetStorage(Addr(1), V(1)), V(11));
  EXPECT_EQ(loaded->GetStorage(Addr(1), V(2)), V(22));
  EXPECT_EQ(loaded->GetStorage(Addr(2), V(1)), V(33));
  EXPECT_EQ(loaded->GetCode(Addr(1)), (std::vector<uint8_t>{0x60, 0x00}));
  EXPECT_TRUE(loaded->PendingChanges().Storage.empty());  // loaded state is committed

  // A second block deletes and changes slots; the deletions reach the disk too.
  ASSERT_OK(sdb.SetStorage(Addr(1), V(1), V(0)));
  ASSERT_OK(sdb.SetStorage(Addr(1), V(2), V(23)));
  sdb.ClearStorage(Addr(2));
  ASSERT_NO_FATAL_FAILURE(Commit(sdb, 2));
  Reopen();
  loaded = Load();
  EXPECT_EQ(loaded->StateRoot(), sdb.StateRoot());
  EXPECT_TRUE(loaded->GetStorage(Addr(1), V(1)).IsZero());
  EXPECT_EQ(loaded->GetStorage(Addr(1), V(2)), V(23));
  EXPECT_TRUE(loaded->GetStorage(Addr(2), V(1)).IsZero());
  int slots = 0;
  ASSERT_OK(store_->Scan(ByteView(reinterpret_cast<const uint8_t*>("s:"), 2), [&](ByteView, ByteView) -> Error {
    ++slots;
    return {};
  }));
  // Of the three slots of the first block, one was set to zero and one cleared with its address,
  // which leaves slot 2 of address 1.
  EXPECT_EQ(slots, 1);

  // The block's undo, read back from disk, rolls the loaded state to the first block's.
  auto undo = GetUndo(*store_, 2);
  ASSERT_OK(undo);
  // One entry for each slot the block touched: the one set to zero, the changed one and the
  // cleared one.
  EXPECT_EQ(undo->Storage.size(), 3u);
  // Kept to show that the undo changes the state at all, before the result is compared with the
  // first block's.
  const types::Hash blockRoot = loaded->StateRoot();
  loaded->ApplyUndo(*undo);
  EXPECT_NE(loaded->StateRoot(), blockRoot);
  // Builds the first block's state from nothing, since sdb has already moved on to the second
  // block.
  state::StateDB first(types::Rules::k1);
  ASSERT_OK(first.AddBalance(Addr(1), 100));
  ASSERT_OK(first.SetCode(Addr(1), std::vector<uint8_t>{0x60, 0x00}));
  ASSERT_OK(first.SetStorage(Addr(1), V(1), V(11)));
  ASSERT_OK(first.SetStorage(Addr(1), V(2), V(22)));
  ASSERT_OK(first.SetStorage(Addr(2), V(1), V(33)));
  EXPECT_EQ(loaded->StateRoot(), first.StateRoot());
  EXPECT_EQ(loaded->GetStorage(Addr(2), V(1)), V(33));
}

TEST_F(StateStoreTest, UndoRoundTripsAndRecordsWithoutSlotsKeepTheirBytes) {
  types::Account before = types::NewAccount(Addr(2));
  before.Balance = BigInt(5000);
  before.Nonce = 3;
  state::BlockUndo undo;
  // An account without a previous encoding takes only its address and one flag byte in the record.
  undo.Accounts.emplace_back(Addr(1), std::nullopt);
  undo.Accounts.emplace_back(Addr(2), *types::Encode(before));
  undo.Codes.push_back(V(7));
  undo.KeyImages.push_back(V(8));

  // Without slots the record ends after the key images; accounts are in their stored form.
  Batch batch = store_->NewBatch();
  ASSERT_OK(PutUndo(batch, 5, undo));
  ASSERT_OK(batch.Commit());
  auto raw = store_->Get(UndoKey(5));
  ASSERT_OK(raw);
  const size_t stored = EncodeStoredAccount(before).size();
  // A four-byte count leads each list. The absent account takes 21 bytes, the other 25 plus its
  // stored form, and the code hash and key image 32 each, so the record has 122 bytes plus the
  // stored account.
  const size_t oldSize = 4 + (20 + 1) + (20 + 1 + 4 + stored) + 4 + 32 + 4 + 32;
  EXPECT_EQ(raw->size(), oldSize);
  auto back = GetUndo(*store_, 5);
  ASSERT_OK(back);
  EXPECT_EQ(back->Accounts, undo.Accounts);
  EXPECT_EQ(back->Codes, undo.Codes);
  EXPECT_EQ(back->KeyImages, undo.KeyImages);
  EXPECT_TRUE(back->Storage.empty());

  undo.Storage.push_back({Addr(1), V(1), std::nullopt});
  undo.Storage.push_back({Addr(1), V(2), V(99)});
  batch = store_->NewBatch();
  ASSERT_OK(PutUndo(batch, 6, undo));
  ASSERT_OK(batch.Commit());
  raw = store_->Get(UndoKey(6));
  ASSERT_OK(raw);
  // The slot section adds 142 bytes: a count of 4, then 53 for the slot without a previous value
  // and 85 for the one with it.
  EXPECT_EQ(raw->size(), oldSize + 4 + (52 + 1) + (52 + 1 + 32));
  back = GetUndo(*store_, 6);
  ASSERT_OK(back);
  ASSERT_EQ(back->Storage.size(), 2u);
  EXPECT_EQ(back->Storage[0].address, Addr(1));
  EXPECT_EQ(back->Storage[0].slot, V(1));
  EXPECT_FALSE(back->Storage[0].previous);
  EXPECT_EQ(back->Storage[1].previous, V(99));

  // A slot section cut short, or followed by anything, is malformed.
  for (size_t cut : {size_t{1}, size_t{33}}) {
    // Cutting 1 byte leaves 31 of the last value's 32 bytes; cutting 33 leaves only the 52 bytes
    // of address and slot of that entry.
    Bytes shorter(raw->begin(), raw->end() - static_cast<ptrdiff_t>(cut));
    batch = store_->NewBatch();
    batch.Set(UndoKey(7), shorter);
    ASSERT_OK(batch.Commit());
    auto bad = GetUndo(*store_, 7);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "undo of block #7: malformed");
  }
  Bytes longer(raw->begin(), raw->end());
  longer.push_back(0);
  batch = store_->NewBatch();
  batch.Set(UndoKey(7), longer);
  ASSERT_OK(batch.Commit());
  EXPECT_FALSE(GetUndo(*store_, 7));
}

// An undo account that is not an account encoding is refused when written, and a stored form
// that does not decode is malformed when read.
TEST_F(StateStoreTest, UndoAccountsMustBeAccounts) {
  state::BlockUndo undo;
  undo.Accounts.emplace_back(Addr(2), state::Bytes{1, 2, 3});
  Batch batch = store_->NewBatch();
  EXPECT_FALSE(PutUndo(batch, 5, undo).ok());

  // Built by hand, because PutUndo would refuse such an account: a count of 1, the address, a
  // present flag, a length of 2 and two bytes of account.
  Bytes raw = {0, 0, 0, 1};
  raw.insert(raw.end(), 20, 2);
  raw.insert(raw.end(), {1, 0, 0, 0, 2, 0xff, 0});  // flags 0xff are not an account's
  raw.insert(raw.end(), 8, 0);                      // no codes, no key images
  batch.Set(UndoKey(5), raw);
  ASSERT_OK(batch.Commit());
  auto bad = GetUndo(*store_, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "undo of block #5: malformed");
}

// The key is well formed and only the value is short, so loading has to check the length and fail
// instead of filling up the slot.
TEST_F(StateStoreTest, SlotValueOfTheWrongLengthIsRefused) {
  Batch batch = store_->NewBatch();
  batch.Set(StorageKey(Addr(1), V(1)), Bytes{1, 2, 3});
  ASSERT_OK(batch.Commit());
  state::StateDB sdb(types::Rules::k1);
  Error err = LoadState(*store_, sdb);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("value of 3 bytes"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace orvane::storage
