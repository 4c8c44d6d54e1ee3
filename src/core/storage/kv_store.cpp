#include "core/storage/kv_store.hpp"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/common/log.hpp"

namespace orvane::storage {
namespace {

rocksdb::Slice ToSlice(ByteView v) {
  return rocksdb::Slice(reinterpret_cast<const char*>(v.data()), v.size());
}

Error FromStatus(const rocksdb::Status& s) {
  if (s.ok()) return Error();
  return Error::New(s.ToString());
}

// Sends the engine's warnings and errors to the process logger (standard error, dated);
// everything below warning level is dropped, so no info LOG file is ever written.
class WarningLogger final : public rocksdb::Logger {
 public:
  explicit WarningLogger(rocksdb::InfoLogLevel level = rocksdb::InfoLogLevel::WARN_LEVEL)
      : rocksdb::Logger(level), level_(level) {}

  using rocksdb::Logger::Logv;
  void Logv(const char* /*format*/, va_list /*ap*/) override {}  // level-less lines are info
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < level_ || level == rocksdb::InfoLogLevel::HEADER_LEVEL) return;
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string line = "[chaindb] ";
    if (static_cast<size_t>(n) < sizeof buf) {
      line.append(buf, static_cast<size_t>(n));
    } else {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(big.data(), big.size(), format, ap);
      big.resize(static_cast<size_t>(n));
      line += big;
    }
    // Some engine messages end in a newline of their own, which would leave a blank line.
    while (line.ends_with('\n')) line.pop_back();
    log::Line(line);
  }

 private:
  const rocksdb::InfoLogLevel level_;
};

// Table files verified in full when the store opens: the newest hold the latest blocks, which
// the node reads back and builds on first. Older files are checked block by block on read.
constexpr size_t kTablesVerifiedAtOpen = 4;

Error VerifyNewestTables(rocksdb::DB& db, rocksdb::Options options) {
  // A file opened on its own lacks the identity the engine checks against its manifest, and
  // the reader warns of that for every file: only errors are worth a line here.
  options.info_log = std::make_shared<WarningLogger>(rocksdb::InfoLogLevel::ERROR_LEVEL);
  std::vector<rocksdb::LiveFileMetaData> files;
  db.GetLiveFilesMetaData(&files);
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.file_number > b.file_number; });
  if (files.size() > kTablesVerifiedAtOpen) files.resize(kTablesVerifiedAtOpen);
  for (const auto& f : files) {
    rocksdb::SstFileReader reader(options);
    const std::string path = f.directory + "/" + f.relative_filename;
    rocksdb::Status s = reader.Open(path);
    if (s.ok()) s = reader.VerifyChecksum();
    if (!s.ok()) return Errorf("{}: {}", path, s.ToString());
  }
  return {};
}

// The number in a name the engine gives its files ("000008.sst"), when name ends in suffix.
std::optional<uint64_t> FileNumber(const std::string& name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  uint64_t n = 0;
  const char* end = name.data() + name.size() - suffix.size();
  auto [p, ec] = std::from_chars(name.data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// The engine deletes at open every table file its manifest does not list, taking it for the
// leftover of a job a crash cut short. A leftover's data is still elsewhere: a compaction's
// output in the listed tables it was made from, a flush's output in the write-ahead log it
// was flushed from, which the engine deletes only once the manifest lists the flush. A table
// newer than every listed one with no older log beside it has neither: the manifest lost the
// record listing it (a manifest cut short reads as a shorter valid one), and opening would
// delete it and hand out a store that silently forgot its newest writes. File numbers come from
// one counter shared by tables and logs. A read-only look first refuses that case, before
// anything is deleted.
Error CheckUnlistedTables(const std::string& directory, const rocksdb::Options& options) {
  std::vector<uint64_t> tables, logs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(directory, ec)) {
    const std::string name = e.path().filename().string();
    if (auto n = FileNumber(name, ".sst")) tables.push_back(*n);
    if (auto n = FileNumber(name, ".log")) logs.push_back(*n);
  }
  if (ec) return Errorf("list {}: {}", directory, ec.message());
  if (tables.empty()) return {};

  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::OpenForReadOnly(options, directory, &raw);
  if (!s.ok()) return FromStatus(s);
  std::unique_ptr<rocksdb::DB> db(raw);
  std::vector<rocksdb::LiveFileMetaData> live;
  db->GetLiveFilesMetaData(&live);
  (void)db->Close();  // a read-only engine has nothing to write back

  uint64_t newestListed = 0;
  for (const auto& f : live) newestListed = std::max(newestListed, f.file_number);
  const uint64_t oldestLog =
      logs.empty() ? UINT64_MAX : *std::min_element(logs.begin(), logs.end());
  std::sort(tables.begin(), tables.end());
  std::string lost;
  for (uint64_t t : tables) {
    if (t <= newestListed || t >= oldestLog) continue;
    lost += fmt::format("{}{:06}.sst", lost.empty() ? "" : ", ", t);
  }
  if (lost.empty()) return {};
  return Errorf(
      "Corruption: table files in {} missing from the manifest ({}), with no write-ahead log "
      "they could have come from: the manifest lost them",
      directory, lost);
}

// CRC-32C (Castagnoli), the checksum of the engine's log records.
uint32_t Crc32c(uint32_t crc, const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) != 0 ? 0x82f63b78u : 0);
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Whether a write-ahead log holds a record that fails its check and, after it, a record that
// passes: damage, where a crash leaves at most a torn tail (a last record cut short, or the
// unwritten rest of the file reading as zeros or leftovers). The log is a series of 32 KiB
// blocks of records, each a 7-byte header (masked CRC-32C of type and payload, 2-byte length,
// type) and its payload; a header never starts in the last 6 bytes of a block.
Result<bool> DamagedBeforeItsEnd(const std::string& path) {
  constexpr size_t kBlock = 32 << 10;
  constexpr size_t kHeader = 7;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::vector<uint8_t> block(kBlock);
  size_t size = 0;
  // The length of the whole record at `at`, or 0.
  auto wholeAt = [&](size_t at) -> size_t {
    const uint8_t* h = block.data() + at;
    const size_t len = h[4] | size_t{h[5]} << 8;
    if (h[6] == 0 || at + kHeader + len > size) return 0;
    const uint32_t stored =
        h[0] | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 24;
    const uint32_t crc = Crc32c(0, h + 6, 1 + len);
    return stored == ((crc >> 15 | crc << 17) + 0xa282ead8u) ? kHeader + len : 0;
  };
  bool damaged = false;
  while (in) {
    in.read(reinterpret_cast<char*>(block.data()), kBlock);
    size = static_cast<size_t>(in.gcount());
    for (size_t at = 0; at + kHeader <= size;) {
      const size_t whole = wholeAt(at);
      if (whole == 0) {
        damaged = true;
        // The records after a damaged one cannot be framed from it, but a whole one further
        // on in the block is found by its checksum (a full, first, middle or last record:
        // a torn tail leaves zeros, which never pass).
        for (size_t p = at + 1; p + kHeader <= size; ++p) {
          if (block[p + 6] >= 1 && block[p + 6] <= 4 && wholeAt(p) != 0) return true;
        }
        break;  // go on at the next block
      }
      if (damaged) return true;
      at += whole;
    }
  }
  if (in.bad()) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  return false;
}

// The engine's recovery mode for the logs in directory. Left at its default, the engine
// replays each log up to its first bad record and opens with what it has: right for a
// crash's torn tail, but a log damaged in the middle would then silently lose every write
// after the damage, blocks already announced and built upon among them. (The engine's
// tolerant mode is no better: damage within the log's last 32 KiB it drops as a tail.) For
// such a log the engine is told to accept no damage at all, and the open fails with its
// message.
Result<rocksdb::WALRecoveryMode> RecoveryModeFor(const std::string& directory) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(directory, ec)) {
    if (!FileNumber(e.path().filename().string(), ".log")) continue;
    auto damaged = DamagedBeforeItsEnd(e.path().string());
    if (!damaged) return Fail(damaged.error());
    if (*damaged) return rocksdb::WALRecoveryMode::kAbsoluteConsistency;
  }
  if (ec) return Fail(Errorf("list {}: {}", directory, ec.message()));
  return rocksdb::WALRecoveryMode::kPointInTimeRecovery;
}

}  // namespace

// ---- Batch ----

Batch::Batch(KVStore* store) : store_(store), batch_(std::make_unique<rocksdb::WriteBatch>()) {}
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&&) noexcept = default;
Batch::~Batch() = default;

void Batch::Set(ByteView key, ByteView value) {
  // A put only fails on entries beyond the engine's 4 GiB batch limit, which blocks never reach.
  (void)batch_->Put(ToSlice(key), ToSlice(value));
}

void Batch::Delete(ByteView key) { (void)batch_->Delete(ToSlice(key)); }

size_t Batch::Count() const { return static_cast<size_t>(batch_->Count()); }

size_t Batch::ByteSize() const { return batch_->GetDataSize(); }

Error Batch::Commit() { return store_->write(batch_.get(), /*sync=*/false); }

Error Batch::CommitDurably() { return store_->write(batch_.get(), /*sync=*/true); }

// ---- KVStore ----

KVStore::KVStore(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}

KVStore::~KVStore() {
  // The owner that wanted the close status called Close(); here only release the engine.
  (void)Close();
}

Error KVStore::Close() {
  std::unique_lock lock(mu_);
  if (!db_) return Error();
  rocksdb::Status s = db_->Close();
  db_.reset();
  return FromStatus(s);
}

Result<Bytes> KVStore::Get(ByteView key) const {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrStoreClosed);
  rocksdb::PinnableSlice value;
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), ToSlice(key), &value);
  if (s.IsNotFound()) return Fail(ErrKeyNotFound);
  if (!s.ok()) return Fail(FromStatus(s));
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  return Bytes(p, p + value.size());
}

// Single writes go through a batch of one, as the engine's own Put and Delete do, so that
// they are counted like any other write.
Error KVStore::Set(ByteView key, ByteView value) {
  rocksdb::WriteBatch batch;
  (void)batch.Put(ToSlice(key), ToSlice(value));  // fails only beyond the 4 GiB batch limit
  return write(&batch, /*sync=*/false);
}

Error KVStore::Delete(ByteView key) {
  rocksdb::WriteBatch batch;
  (void)batch.Delete(ToSlice(key));  // as above
  return write(&batch, /*sync=*/false);
}

bool KVStore::Has(ByteView key) const { return Get(key).has_value(); }

Batch KVStore::NewBatch() { return Batch(this); }

Error KVStore::Sync() {
  std::shared_lock lock(mu_);
  if (!db_) return ErrStoreClosed;
  return FromStatus(db_->SyncWAL());
}

Error KVStore::Scan(ByteView prefix,
                    const std::function<Error(ByteView key, ByteView value)>& fn) const {
  std::shared_lock lock(mu_);
  if (!db_) return ErrStoreClosed;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  const rocksdb::Slice start = ToSlice(prefix);
  for (it->Seek(start); it->Valid() && it->key().starts_with(start); it->Next()) {
    const rocksdb::Slice k = it->key();
    const rocksdb::Slice v = it->value();
    if (auto err = fn({reinterpret_cast<const uint8_t*>(k.data()), k.size()},
                      {reinterpret_cast<const uint8_t*>(v.data()), v.size()})) {
      return err;
    }
  }
  return FromStatus(it->status());
}

Error KVStore::ScanRange(ByteView begin, ByteView end,
                         const std::function<Error(ByteView key, ByteView value)>& fn) const {
  std::shared_lock lock(mu_);
  if (!db_) return ErrStoreClosed;
  rocksdb::ReadOptions options;
  const rocksdb::Slice upper = ToSlice(end);
  // The engine stops at the bound itself, without reading the keys past it.
  options.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options));
  for (it->Seek(ToSlice(begin)); it->Valid(); it->Next()) {
    const rocksdb::Slice k = it->key();
    const rocksdb::Slice v = it->value();
    if (auto err = fn({reinterpret_cast<const uint8_t*>(k.data()), k.size()},
                      {reinterpret_cast<const uint8_t*>(v.data()), v.size()})) {
      return err;
    }
  }
  return FromStatus(it->status());
}

Error KVStore::write(rocksdb::WriteBatch* batch, bool sync) {
  std::shared_lock lock(mu_);
  if (!db_) return ErrStoreClosed;
  rocksdb::WriteOptions options;
  options.sync = sync;
  rocksdb::Status s = db_->Write(options, batch);
  if (s.ok()) bytesWritten_.fetch_add(batch->GetDataSize(), std::memory_order_relaxed);
  return FromStatus(s);
}

StoreTuning StoreTuning::EngineDefaults() {
  const rocksdb::Options engine;
  return StoreTuning{
      .writeBufferSize = engine.write_buffer_size,
      .manifestPreallocationSize = engine.manifest_preallocation_size,
      .maxManifestFileSize = engine.max_manifest_file_size,
      .quietLog = false,
      .paranoidChecks = engine.paranoid_checks,
      .zstdTables = engine.compression == rocksdb::kZSTD,
  };
}

Result<std::unique_ptr<KVStore>> NewKVStore(const std::string& directory,
                                            const StoreTuning& tuning) {
  // The engine creates only the last folder of the path; the data directory may be new too.
  // Both hold the chain and, beside it, the node's keys: the owner alone may look in.
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return Fail(Errorf("create {}: {}", directory, ec.message()));
  fs::permissions(directory, fs::perms::owner_all, ec);
  if (ec) return Fail(Errorf("chmod {}: {}", directory, ec.message()));

  rocksdb::Options options;
  options.create_if_missing = true;
  options.paranoid_checks = tuning.paranoidChecks;
  if (tuning.quietLog) {
    options.info_log = std::make_shared<WarningLogger>();
    options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
    options.stats_dump_period_sec = 0;
    options.stats_persist_period_sec = 0;
  }
  options.write_buffer_size = tuning.writeBufferSize;
  options.manifest_preallocation_size = tuning.manifestPreallocationSize;
  options.max_manifest_file_size = tuning.maxManifestFileSize;
  if (tuning.zstdTables) options.compression = rocksdb::kZSTD;
  // The first level follows the small memtable too: left at its 256 MiB default, every few
  // flushes merged into all of it, and that rewriting was most of the CPU a node spent
  // importing blocks of transfers.
  options.max_bytes_for_level_base =
      static_cast<uint64_t>(options.write_buffer_size) * options.level0_file_num_compaction_trigger;
  options.target_file_size_base = options.write_buffer_size;
  auto mode = RecoveryModeFor(directory);
  if (!mode) return Fail(mode.error());
  options.wal_recovery_mode = *mode;

  if (auto err = CheckUnlistedTables(directory, options)) return Fail(err);
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, directory, &raw);
  if (!s.ok()) return Fail(FromStatus(s));
  std::unique_ptr<rocksdb::DB> db(raw);
  if (auto err = VerifyNewestTables(*db, options)) return Fail(err);
  return std::unique_ptr<KVStore>(new KVStore(std::move(db)));
}

}  // namespace orvane::storage
