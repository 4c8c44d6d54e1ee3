#include "core/storage/kv_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

namespace fs = std::filesystem;

fs::path Manifest(const fs::path& db) {
  std::string name;
  std::getline(std::ifstream(db / "CURRENT") >> std::ws, name);
  return db / name;
}

// Cuts the last n records off the manifest, at a record boundary: each record starts with a
// 7-byte header whose bytes 4-5 hold its length (the small manifests here fit one 32 KiB block).
void DropManifestRecords(const fs::path& db, size_t n) {
  const fs::path file = Manifest(db);
  std::ifstream in(file, std::ios::binary);
  const std::string data(std::istreambuf_iterator<char>(in), {});
  std::vector<size_t> starts;
  for (size_t at = 0; at + 7 <= data.size();
       at += 7 + (static_cast<uint8_t>(data[at + 4]) | static_cast<uint8_t>(data[at + 5]) << 8)) {
    starts.push_back(at);
  }
  ASSERT_GT(starts.size(), n);
  fs::resize_file(file, starts[starts.size() - n]);
}

// A table file the manifest does not list is a crash's leftover when its data is still
// elsewhere, as with a table beside the write-ahead log it was flushed from: the store opens
// with its data. A newest table without such a log is one the manifest lost, and the store
// refuses to open instead of deleting it.
TEST(KVStoreOpenTest, UnlistedTableFilesAreLeftoversOnlyBesideTheirLog) {
  struct Case {
    const char* name;
    int opens;  // each reopen writes the log of the one before into a new table file
    std::function<void(const fs::path& db)> damage;
    const char* lost;  // the table the refusal names, empty when the store opens
  } cases[] = {
      {"manifest cut in half after the only flush", 2,
       [](const fs::path& db) { fs::resize_file(Manifest(db), fs::file_size(Manifest(db)) / 2); },
       "000008.sst"},
      // The last two records: the flush that listed the newest table, and the log switch after.
      {"manifest without the record of the second flush", 3,
       [](const fs::path& db) { DropManifestRecords(db, 2); }, "000013.sst"},
      {"leftover table beside its log", 1,
       [](const fs::path& db) { std::ofstream(db / "000100.sst") << "a flush cut short"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const fs::path db = dir.path() / "chaindb";
    for (int i = 0; i < c.opens; ++i) {
      auto store = NewKVStore(db.string());
      ASSERT_OK(store);
      ASSERT_OK((*store)->Set(B("height"), B(std::to_string(i))));
      ASSERT_OK((*store)->Close());
    }
    c.damage(db);

    auto store = NewKVStore(db.string());
    if (*c.lost != '\0') {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(),
                "Corruption: table files in " + db.string() + " missing from the manifest (" +
                    c.lost + "), with no write-ahead log they could have come from: the " +
                    "manifest lost them");
      EXPECT_TRUE(fs::exists(db / c.lost)) << "the refusal deleted what it refused over";
    } else {
      ASSERT_OK(store);
      auto v = (*store)->Get(B("height"));
      ASSERT_OK(v);
      EXPECT_EQ(*v, B(std::to_string(c.opens - 1)));
    }
  }
}

// The write-ahead log of a store that was closed with everything still in it.
fs::path WriteAheadLog(const fs::path& db) {
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().extension() == ".log") return e.path();
  }
  return {};
}

// A write-ahead log cut short or with a damaged tail, as a crash leaves it, is replayed up to
// its last whole record; a record damaged with a whole one after it fails the open with the
// engine's words rather than drop the writes that followed it.
TEST(KVStoreOpenTest, DamagedWriteAheadLogIsRefusedAndATornTailRecovered) {
  constexpr int kWrites = 200;
  // Values of 1 KiB and every tenth of 40 KiB, so that records also span the log's 32 KiB blocks.
  auto value = [](int i) { return B(std::string(i % 10 == 9 ? 40 << 10 : 1 << 10, 'a' + i % 26)); };
  testutil::TempDir original;
  const fs::path db = original.path() / "chaindb";
  {
    auto store = NewKVStore(db.string());
    ASSERT_OK(store);
    for (int i = 0; i < kWrites; ++i) {
      Batch b = (*store)->NewBatch();
      b.Set(B("k" + std::to_string(i)), value(i));
      ASSERT_OK(b.CommitDurably());
    }
    ASSERT_OK((*store)->Close());
  }
  ASSERT_FALSE(WriteAheadLog(db).empty());
  const size_t logSize = fs::file_size(WriteAheadLog(db));
  ASSERT_GT(logSize, 512u << 10);

  auto flip = [](const fs::path& log, size_t at, size_t n) {
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    for (size_t i = 0; i < n; ++i) {
      f.seekg(static_cast<std::streamoff>(at + i));
      const char c = static_cast<char>(f.get() ^ 0x5a);
      f.seekp(static_cast<std::streamoff>(at + i));
      f.put(c);
    }
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> damage;
    bool refused;
  } cases[] = {
      {"4 bytes changed in the middle", [&](const fs::path& log) { flip(log, logSize / 2, 4); },
       true},
      {"a byte changed in the first record", [&](const fs::path& log) { flip(log, 20, 1); }, true},
      // The last record changed or the rest of the file zeroed look like a torn write.
      {"a byte changed in the last record",
       [&](const fs::path& log) { flip(log, logSize - 100, 1); }, false},
      {"cut in half", [&](const fs::path& log) { fs::resize_file(log, logSize / 2); }, false},
      {"cut inside the last record",
       [&](const fs::path& log) { fs::resize_file(log, logSize - 1027); }, false},
      {"last 10 KiB zeroed",
       [&](const fs::path& log) {
         std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(logSize - (10 << 10)));
         const std::string zeros(10 << 10, '\0');
         f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
       },
       false},
      {"cut to nothing", [&](const fs::path& log) { fs::resize_file(log, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    fs::copy(original.path(), dir.path(), fs::copy_options::recursive);
    const fs::path copy = dir.path() / "chaindb";
    c.damage(WriteAheadLog(copy));

    auto store = NewKVStore(copy.string());
    if (c.refused) {
      ASSERT_FALSE(store);
      EXPECT_TRUE(store.error().message().starts_with("Corruption: ")) << store.error().message();
      continue;
    }
    ASSERT_OK(store);
    // What is left is the writes up to some point, each whole, and nothing after them.
    int kept = 0;
    while (kept < kWrites && (*store)->Has(B("k" + std::to_string(kept)))) ++kept;
    EXPECT_LT(kept, kWrites);
    for (int i = 0; i < kWrites; ++i) {
      auto v = (*store)->Get(B("k" + std::to_string(i)));
      if (i < kept) {
        ASSERT_OK(v);
        EXPECT_EQ(*v, value(i)) << i;
      } else {
        EXPECT_FALSE(v) << i << " kept after the cut at " << kept;
      }
    }
  }

  // The undamaged log gives every write back.
  auto store = NewKVStore(db.string());
  ASSERT_OK(store);
  EXPECT_TRUE((*store)->Has(B("k" + std::to_string(kWrites - 1))));
}

// A log that fits in one of its 32 KiB blocks: damage in the middle still has whole records
// after it, found by their checksums, while a changed last record is a torn write.
TEST(KVStoreOpenTest, DamageInsideTheLogsOnlyBlockIsRefused) {
  testutil::TempDir original;
  const fs::path db = original.path() / "chaindb";
  {
    auto store = NewKVStore(db.string());
    ASSERT_OK(store);
    for (int i = 0; i < 40; ++i) {
      Batch b = (*store)->NewBatch();
      b.Set(B("k" + std::to_string(i)), B(std::string(300, 'a' + i % 26)));
      ASSERT_OK(b.CommitDurably());
    }
    ASSERT_OK((*store)->Close());
  }
  const size_t logSize = fs::file_size(WriteAheadLog(db));
  ASSERT_LT(logSize, 32u << 10);
  for (const auto& [at, refused] : {std::pair{logSize / 2, true}, std::pair{logSize - 50, false}}) {
    SCOPED_TRACE(at);
    testutil::TempDir dir;
    fs::copy(original.path(), dir.path(), fs::copy_options::recursive);
    {
      std::fstream f(WriteAheadLog(dir.path() / "chaindb"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.write("\x5a\x5a\x5a\x5a", 4);
    }
    auto store = NewKVStore((dir.path() / "chaindb").string());
    EXPECT_EQ(!store.has_value(), refused);
    if (!store) {
      EXPECT_TRUE(store.error().message().starts_with("Corruption: ")) << store.error().message();
    }
  }
}

// On a full disk a write fails with the system's words and leaves nothing behind; reads go on,
// and once there is room again the store takes writes by itself, keeping all it accepted.
TEST(KVStoreDiskFullTest, FailedWriteKeepsNothingAndSpaceBringsWritesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  constexpr size_t kDisk = 8 << 20;
  testutil::SmallDisk disk(kDisk);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const fs::path filler = disk.path() / "filler";
  const std::string db = (disk.path() / "chaindb").string();
  // Nearly full before the store opens, so that the write-ahead log cannot reserve room ahead
  // and meets the full disk within a few writes.
  ASSERT_GT(testutil::Fill(filler, kDisk - (1 << 20)), kDisk / 2);

  auto opened = NewKVStore(db);
  ASSERT_OK(opened);
  KVStore& store = **opened;
  ASSERT_OK(store.Set(B("before"), B("kept")));
  testutil::Fill(filler, kDisk);
  const Bytes big(64 << 10, 'v');
  Error failed;
  int n = 0;
  for (; n < 64 && !failed; ++n) failed = store.Set(B("big" + std::to_string(n)), big);
  ASSERT_FALSE(failed.ok()) << "64 writes of 64 KiB fitted on a full disk";
  EXPECT_NE(failed.message().find("No space left on device"), std::string::npos)
      << failed.message();
  const std::string lost = "big" + std::to_string(n - 1);

  auto before = store.Get(B("before"));
  ASSERT_OK(before);
  EXPECT_EQ(*before, B("kept"));
  EXPECT_TRUE(Is(store.Get(B(lost)).error(), ErrKeyNotFound));
  EXPECT_FALSE(store.Set(B("while full"), B("x")).ok());

  fs::remove(filler);
  Error err = store.Set(B("after"), B("taken"));
  // The engine looks at the free space every few seconds.
  for (int i = 0; i < 300 && err; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err = store.Set(B("after"), B("taken"));
  }
  ASSERT_OK(err);
  ASSERT_OK(store.Close());

  auto reopened = NewKVStore(db);
  ASSERT_OK(reopened);
  for (const auto& [key, value] : {std::pair{"before", "kept"}, std::pair{"after", "taken"}}) {
    auto v = (*reopened)->Get(B(key));
    ASSERT_OK(v);
    EXPECT_EQ(*v, B(value)) << key;
  }
  EXPECT_TRUE(Is((*reopened)->Get(B(lost)).error(), ErrKeyNotFound));
  EXPECT_TRUE(Is((*reopened)->Get(B("while full")).error(), ErrKeyNotFound));
  ASSERT_OK((*reopened)->Close());
}

}  // namespace
}  // namespace orvane::storage
