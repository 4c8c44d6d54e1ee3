// The node on a damaged data folder and on a full disk: it refuses a store it cannot trust, and
// it rides out a full disk, serving reads, and produces again once there is room.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/kv_store.hpp"
#include "rpc/json.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Process;

constexpr auto kTimeout = 60s;  // generous: the sanitizer build starts slowly on a busy machine

std::unique_ptr<Process> StartNode(const std::string& dir, uint16_t rpcPort = 0) {
  auto p = Process::Start(ORVANE_NODE_BIN,
                          {"-datadir", dir, "-listen", "127.0.0.1:0", "-rpc",
                           "127.0.0.1:" + std::to_string(rpcPort), "-web", "", "-period", "1"});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// Interrupts the node and expects an orderly exit.
void Stop(Process& p) {
  EXPECT_OK(p.Signal(SIGINT));
  auto status = p.Wait(kTimeout);
  EXPECT_TRUE(status.has_value() && status->Success())
      << (status ? status->String() : status.error().message()) << "\n"
      << p.Stderr();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The table file with the highest number, or an empty path when there is none.
fs::path NewestTable(const fs::path& chaindb) {
  fs::path newest;
  for (const auto& e : fs::directory_iterator(chaindb)) {
    if (e.path().extension() != ".sst") continue;
    if (newest.empty() || e.path().filename() > newest.filename()) newest = e.path();
  }
  return newest;
}

fs::path Manifest(const fs::path& chaindb) {
  for (const auto& e : fs::directory_iterator(chaindb)) {
    if (e.path().filename().string().starts_with("MANIFEST-")) return e.path();
  }
  return {};
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

void FlipByte(const fs::path& path, size_t at) {
  std::string data = ReadFile(path);
  ASSERT_LT(at, data.size()) << path;
  data[at] = static_cast<char>(data[at] ^ 0x5a);
  WriteFile(path, data);
}

// A store damaged on disk ends the node at start-up with the engine's own words, never a
// node that serves what is left of the chain.
TEST(StoreDamageTest, DamagedStoreRefusesToStart) {
  testutil::TempDir base;
  const std::string original = base.str() + "/original";
  {
    auto node = StartNode(original);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->WaitForStderr("Block #20 mined", kTimeout)) << node->Stderr();
    Stop(*node);
  }
  // The blocks of one short run are all still in the write-ahead log; opening the store
  // replays it into a table file, which the cases below damage.
  {
    auto store = storage::NewKVStore(original + "/chaindb");
    ASSERT_OK(store);
    ASSERT_OK((*store)->Close());
  }
  ASSERT_FALSE(NewestTable(original + "/chaindb").empty());

  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& chaindb)> damage;  // returns the file it damaged
    std::string engineSays;
  } cases[] = {
      {"newest table zeroed",
       [](const fs::path& db) {
         const fs::path f = NewestTable(db);
         if (!f.empty()) WriteFile(f, std::string(fs::file_size(f), '\0'));
         return f;
       },
       "Corruption: Bad table magic number"},
      {"byte changed in the middle of the newest table",
       [](const fs::path& db) {
         const fs::path f = NewestTable(db);
         if (!f.empty()) FlipByte(f, fs::file_size(f) / 2);
         return f;
       },
       "Corruption: block checksum mismatch"},
      {"byte changed in the manifest",
       [](const fs::path& db) {
         const fs::path f = Manifest(db);
         if (!f.empty()) FlipByte(f, fs::file_size(f) / 2);
         return f;
       },
       "Corruption: "},  // which of the record checks fails depends on where the byte lands
      {"manifest truncated to half",
       [](const fs::path& db) {
         const fs::path f = Manifest(db);
         if (!f.empty()) fs::resize_file(f, fs::file_size(f) / 2);
         return f;
       },
       "Corruption: table files in "},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    fs::copy(original, dir.path(), fs::copy_options::recursive);
    const fs::path damaged = c.damage(dir.path() / "chaindb");
    ASSERT_FALSE(damaged.empty()) << "nothing to damage";

    auto node = StartNode(dir.str());
    ASSERT_TRUE(node);
    auto status = node->Wait(kTimeout);
    ASSERT_TRUE(status.has_value()) << "the node runs on a damaged store\n" << node->Stderr();
    const std::string err = node->Stderr();
    EXPECT_TRUE(status->exited && status->code == 1) << status->String();
    EXPECT_TRUE(err.find("Failed to open chaindb: ") != std::string::npos ||
                err.find("Failed to create blockchain: ") != std::string::npos)
        << err;
    EXPECT_NE(err.find(c.engineSays), std::string::npos) << err;
    EXPECT_EQ(err.find("mined"), std::string::npos) << err;
    EXPECT_EQ(err.find("JSON-RPC server on"), std::string::npos) << err;
  }

  // The same folder undamaged resumes where it stopped: the refusals came from the damage.
  auto node = StartNode(original);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->WaitForStderr("Block #21 mined", kTimeout)) << node->Stderr();
  Stop(*node);
  EXPECT_EQ(node->Stderr().find("Block #1 mined"), std::string::npos) << node->Stderr();
}

fs::path WriteAheadLog(const fs::path& chaindb) {
  for (const auto& e : fs::directory_iterator(chaindb)) {
    if (e.path().extension() == ".log") return e.path();
  }
  return {};
}

// The blocks of a run stay in the write-ahead log until the next start. Bytes changed in the
// middle of it end the next start with the engine's words; a log cut short cannot be told
// from a crash's torn tail, and the node resumes at the last block it still holds whole.
TEST(StoreDamageTest, DamagedWriteAheadLog) {
  testutil::TempDir base;
  const std::string original = base.str() + "/original";
  {
    auto node = StartNode(original);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->WaitForStderr("Block #12 mined", kTimeout)) << node->Stderr();
    Stop(*node);
  }
  const fs::path log = WriteAheadLog(original + "/chaindb");
  ASSERT_FALSE(log.empty());
  const size_t size = fs::file_size(log);

  {
    SCOPED_TRACE("4 bytes changed in the middle");
    testutil::TempDir dir;
    fs::copy(original, dir.path(), fs::copy_options::recursive);
    const fs::path copy = dir.path() / "chaindb" / log.filename();
    for (size_t i = 0; i < 4; ++i) FlipByte(copy, size / 2 + i);
    auto node = StartNode(dir.str());
    ASSERT_TRUE(node);
    auto status = node->Wait(kTimeout);
    ASSERT_TRUE(status.has_value()) << "the node runs on a damaged log\n" << node->Stderr();
    EXPECT_TRUE(status->exited && status->code == 1) << status->String();
    const std::string err = node->Stderr();
    EXPECT_NE(err.find("Failed to open chaindb: Corruption: checksum mismatch"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("mined"), std::string::npos) << err;
  }
  {
    SCOPED_TRACE("cut in half");
    testutil::TempDir dir;
    fs::copy(original, dir.path(), fs::copy_options::recursive);
    fs::resize_file(dir.path() / "chaindb" / log.filename(), size / 2);
    auto node = StartNode(dir.str());
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->WaitForStderr(" mined", kTimeout)) << node->Stderr();
    Stop(*node);
    // It resumed below where the run stopped, never from the start.
    const std::string err = node->Stderr();
    const size_t at = err.find("Block #");
    ASSERT_NE(at, std::string::npos) << err;
    const unsigned long first = std::stoul(err.substr(at + 7));
    EXPECT_GT(first, 1u) << err;
    EXPECT_LE(first, 12u) << err;
  }
}

rpc::json Call(uint16_t port, const std::string& method, const std::string& params) {
  auto body = testutil::HttpPost(
      port, R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})");
  EXPECT_TRUE(body.has_value()) << method;
  rpc::json doc = rpc::json::parse(body.value_or("{}"), nullptr, false);
  EXPECT_TRUE(doc.is_object() && doc.contains("result")) << method << ": " << body.value_or("");
  return doc.is_object() ? doc.value("result", rpc::json()) : rpc::json();
}

uint64_t BlockNumber(uint16_t port) {
  const rpc::json r = Call(port, "orvane_blockNumber", "[]");
  return r.is_string() ? std::stoull(r.get<std::string>(), nullptr, 16) : 0;
}

// A full disk stops block production, said once, while reads go on; freeing space resumes it.
TEST(StoreDiskFullTest, FullDiskPausesProductionAndSpaceResumesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  constexpr size_t kDisk = 24 << 20;
  testutil::SmallDisk disk(kDisk);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const fs::path filler = disk.path() / "filler";
  const std::string dataDir = (disk.path() / "data").string();

  // The store reserves room for its write-ahead log ahead of use. On a disk already nearly
  // full that reservation fails and the log grows into what is left, so the node meets the
  // full disk within a few blocks instead of after megabytes of them.
  ASSERT_GT(testutil::Fill(filler, kDisk - (1 << 20)), kDisk / 2);

  const uint16_t port = testutil::FreeLoopbackPort();
  auto node = StartNode(dataDir, port);
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->WaitForStderr("Block #3 mined", kTimeout)) << node->Stderr();

  testutil::Fill(filler, kDisk);  // until the disk refuses
  ASSERT_TRUE(node->WaitForStderr("Failed to add block: ", kTimeout)) << node->Stderr();
  const uint64_t stuck = BlockNumber(port);
  ASSERT_GE(stuck, 3u);
  std::this_thread::sleep_for(5s);  // five ticks, each failing again

  const std::string full = node->Stderr();
  EXPECT_EQ(Count(full, "Failed to add block: "), 1u) << full;
  EXPECT_NE(full.find("No space left on device"), std::string::npos) << full;
  EXPECT_EQ(BlockNumber(port), stuck);
  const rpc::json earlier = Call(port, "orvane_getBlockByNumber", R"(["0x2"])");
  ASSERT_TRUE(earlier.is_object()) << earlier.dump();
  EXPECT_EQ(earlier.value("height", uint64_t{0}), 2u) << earlier.dump();

  fs::remove(filler);
  const std::string resumed = "The store takes writes again; block production resumed";
  ASSERT_TRUE(node->WaitForStderr(resumed, 20s)) << node->Stderr();
  const std::string next = fmt::format("Block #{} mined", stuck + 3);
  ASSERT_TRUE(node->WaitForStderr(next, kTimeout)) << node->Stderr();
  EXPECT_GE(BlockNumber(port), stuck + 3);
  Stop(*node);

  const std::string log = node->Stderr();
  EXPECT_EQ(Count(log, resumed), 1u) << log;
  EXPECT_EQ(Count(log, "Failed to add block: "), 1u) << log;
  // Heights run on without a gap or a repeat across the pause.
  for (uint64_t h = 1; h <= stuck + 3; ++h) {
    EXPECT_EQ(Count(log, fmt::format("Block #{} mined ", h)), 1u) << h << "\n" << log;
  }

  // What was written before, during and after the full disk is all there on the next start.
  auto again = StartNode(dataDir, port);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->WaitForStderr(fmt::format("Block #{} mined", stuck + 4), kTimeout))
      << again->Stderr();
  Stop(*again);
}

}  // namespace
}  // namespace orvane
