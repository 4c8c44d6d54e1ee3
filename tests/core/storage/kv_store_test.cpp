#include "core/storage/kv_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.hpp"

namespace orvane::storage {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class KVStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewKVStore((dir_.path() / "chaindb").string());
    ASSERT_OK(store);
    store_ = std::move(*store);
  }

  testutil::TempDir dir_;
  std::unique_ptr<KVStore> store_;
};

TEST_F(KVStoreTest, GetOfMissingKeyIsKeyNotFound) {
  auto v = store_->Get(B("nothing"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrKeyNotFound));
  EXPECT_EQ(v.error().message(), "key not found");
  EXPECT_FALSE(store_->Has(B("nothing")));
}

TEST_F(KVStoreTest, SetGetDeleteHas) {
  ASSERT_OK(store_->Set(B("k"), B("v1")));
  EXPECT_TRUE(store_->Has(B("k")));
  auto v = store_->Get(B("k"));
  ASSERT_OK(v);
  EXPECT_EQ(*v, B("v1"));

  ASSERT_OK(store_->Set(B("k"), B("v2")));
  EXPECT_EQ(*store_->Get(B("k")), B("v2"));

  ASSERT_OK(store_->Delete(B("k")));
  EXPECT_FALSE(store_->Has(B("k")));
  EXPECT_TRUE(Is(store_->Get(B("k")).error(), ErrKeyNotFound));
  EXPECT_OK(store_->Delete(B("k")));  // absent key: not an error
}

TEST_F(KVStoreTest, EmptyValueIsAValue) {
  ASSERT_OK(store_->Set(B("empty"), Bytes{}));
  auto v = store_->Get(B("empty"));
  ASSERT_OK(v);
  EXPECT_TRUE(v->empty());
  EXPECT_TRUE(store_->Has(B("empty")));
}

TEST_F(KVStoreTest, GetReturnsAnIndependentCopy) {
  ASSERT_OK(store_->Set(B("k"), B("first")));
  auto v = store_->Get(B("k"));
  ASSERT_OK(v);
  ASSERT_OK(store_->Set(B("k"), B("second")));
  EXPECT_EQ(*v, B("first"));
}

TEST_F(KVStoreTest, KeysAndValuesAreRawBytes) {
  Bytes key{0x00, 0xff, 0x00};
  Bytes value{0x00, 0x01, 0x00, 0xfe};
  ASSERT_OK(store_->Set(key, value));
  EXPECT_EQ(*store_->Get(key), value);
  EXPECT_FALSE(store_->Has(Bytes{0x00, 0xff}));  // a prefix is a different key
}

TEST_F(KVStoreTest, BatchWritesNothingUntilCommit) {
  ASSERT_OK(store_->Set(B("gone"), B("x")));
  Batch batch = store_->NewBatch();
  batch.Set(B("a"), B("1"));
  batch.Set(B("b"), B("2"));
  batch.Delete(B("gone"));
  EXPECT_EQ(batch.Count(), 3u);
  EXPECT_FALSE(store_->Has(B("a")));
  EXPECT_TRUE(store_->Has(B("gone")));

  ASSERT_OK(batch.Commit());
  EXPECT_EQ(*store_->Get(B("a")), B("1"));
  EXPECT_EQ(*store_->Get(B("b")), B("2"));
  EXPECT_FALSE(store_->Has(B("gone")));
}

// The counter grows by exactly what each accepted write carried, keys and values in full;
// a batch that is never committed adds nothing.
TEST_F(KVStoreTest, BytesWrittenCountsEveryAcceptedWrite) {
  EXPECT_EQ(store_->BytesWritten(), 0u);
  Batch batch = store_->NewBatch();
  const size_t empty = batch.ByteSize();
  batch.Set(B("key"), Bytes(1000, 0x7));
  batch.Delete(B("other"));
  EXPECT_GE(batch.ByteSize(), empty + 3 + 1000 + 5);
  {
    Batch dropped = store_->NewBatch();
    dropped.Set(B("never"), B("written"));
  }
  EXPECT_EQ(store_->BytesWritten(), 0u);

  ASSERT_OK(batch.CommitDurably());
  EXPECT_EQ(store_->BytesWritten(), batch.ByteSize());
  const uint64_t afterBatch = store_->BytesWritten();
  ASSERT_OK(store_->Set(B("single"), B("value")));
  EXPECT_GE(store_->BytesWritten(), afterBatch + 6 + 5);
  const uint64_t afterSet = store_->BytesWritten();
  ASSERT_OK(store_->Delete(B("single")));
  EXPECT_GT(store_->BytesWritten(), afterSet);

  ASSERT_OK(store_->Close());
  EXPECT_TRUE(Is(batch.Commit(), ErrStoreClosed));
  const uint64_t closed = store_->BytesWritten();
  EXPECT_FALSE(store_->Set(B("late"), B("x")).ok());
  EXPECT_EQ(store_->BytesWritten(), closed);
}

TEST_F(KVStoreTest, DataSurvivesReopen) {
  ASSERT_OK(store_->Set(B("k"), B("kept")));
  ASSERT_OK(store_->Close());
  auto reopened = NewKVStore((dir_.path() / "chaindb").string());
  ASSERT_OK(reopened);
  EXPECT_EQ(*(*reopened)->Get(B("k")), B("kept"));
}

TEST_F(KVStoreTest, OperationsAfterCloseFail) {
  ASSERT_OK(store_->Close());
  EXPECT_OK(store_->Close());  // second close is harmless
  EXPECT_TRUE(Is(store_->Get(B("k")).error(), ErrStoreClosed));
  EXPECT_TRUE(Is(store_->Set(B("k"), B("v")), ErrStoreClosed));
  EXPECT_TRUE(Is(store_->Delete(B("k")), ErrStoreClosed));
  EXPECT_FALSE(store_->Has(B("k")));
  Batch batch = store_->NewBatch();
  batch.Set(B("k"), B("v"));
  EXPECT_TRUE(Is(batch.Commit(), ErrStoreClosed));
}

TEST_F(KVStoreTest, SecondOpenOfSameFolderFails) {
  auto second = NewKVStore((dir_.path() / "chaindb").string());
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().message().empty());
}

// The engine's info log stays off disk: only data, manifest and options files appear.
TEST_F(KVStoreTest, WritesNoInfoLogFile) {
  for (int i = 0; i < 100; ++i) ASSERT_OK(store_->Set(B("k" + std::to_string(i)), B("v")));
  ASSERT_OK(store_->Close());
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "chaindb")) {
    std::string name = entry.path().filename().string();
    EXPECT_NE(name.rfind("LOG", 0), 0u) << name;
  }
}

TEST_F(KVStoreTest, ClosingWhileOthersReadIsSafe) {
  ASSERT_OK(store_->Set(B("k"), B("v")));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = store_->Get(B("k"));
        if (!v) {
          EXPECT_TRUE(Is(v.error(), ErrStoreClosed));
          return;
        }
        EXPECT_EQ(*v, B("v"));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_OK(store_->Close());
  stop = true;
  for (auto& r : readers) r.join();
}

TEST(KVStoreOpenTest, CreatesMissingFolders) {
  testutil::TempDir dir;
  auto path = dir.path() / "data" / "chaindb";
  auto store = NewKVStore(path.string());
  ASSERT_OK(store);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(KVStoreOpenTest, PathThroughAFileFails) {
  testutil::TempDir dir;
  auto file = dir.path() / "datadir";
  std::ofstream(file) << "not a folder";
  for (const auto& path : {file, file / "chaindb"}) {
    auto store = NewKVStore(path.string());
    ASSERT_FALSE(store) << path;
    EXPECT_FALSE(store.error().message().empty());
  }
}

// A table file the manifest does not list is a crash's leftover when the write-ahead log it
// was flushed from is still there: the store opens with its data. Without such a log it is
// data the manifest lost, and the store refuses to open instead of deleting it.
TEST(KVStoreOpenTest, UnlistedTableFilesAreLeftoversOnlyBesideTheirLog) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool flushed;  // reopened once, which writes the log into a table file
    std::function<fs::path(const fs::path& db)> damage;  // returns the table it leaves unlisted
    bool refused;
  } cases[] = {
      {"manifest cut in half after a flush", true,
       [](const fs::path& db) {
         fs::path table;
         for (const auto& e : fs::directory_iterator(db)) {
           const std::string name = e.path().filename().string();
           if (name.starts_with("MANIFEST-")) fs::resize_file(e.path(), fs::file_size(e.path()) / 2);
           if (name.ends_with(".sst")) table = e.path();
         }
         return table;
       },
       true},
      {"leftover table beside its log", false,
       [](const fs::path& db) {
         std::ofstream(db / "000100.sst") << "a flush cut short";
         return db / "000100.sst";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path db = dir.path() / "chaindb";
    for (int opens = c.flushed ? 2 : 1; opens > 0; --opens) {
      auto store = NewKVStore(db.string());
      ASSERT_OK(store);
      ASSERT_OK((*store)->Set(B("height"), B("20")));
      ASSERT_OK((*store)->Close());
    }
    const fs::path table = c.damage(db);
    ASSERT_TRUE(fs::exists(table));

    auto store = NewKVStore(db.string());
    if (c.refused) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(),
                "Corruption: the manifest lists none of the table files in " + db.string() + " (" +
                    table.filename().string() +
                    "), and no write-ahead log holds their data: the manifest lost them");
      EXPECT_TRUE(fs::exists(table)) << "the refusal deleted what it refused over";
    } else {
      ASSERT_OK(store);
      auto v = (*store)->Get(B("height"));
      ASSERT_OK(v);
      EXPECT_EQ(*v, B("20"));
    }
  }
}

}  // namespace
}  // namespace orvane::storage
