#include "core/storage/kv_store.hpp"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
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
  WarningLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL) {}

  using rocksdb::Logger::Logv;
  void Logv(const char* /*format*/, va_list /*ap*/) override {}  // level-less lines are info
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < rocksdb::InfoLogLevel::WARN_LEVEL || level == rocksdb::InfoLogLevel::HEADER_LEVEL) {
      return;
    }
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
    log::Line(line);
  }
};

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

Error Batch::Commit() { return store_->write(batch_.get()); }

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

Error KVStore::Set(ByteView key, ByteView value) {
  std::shared_lock lock(mu_);
  if (!db_) return ErrStoreClosed;
  return FromStatus(db_->Put(rocksdb::WriteOptions(), ToSlice(key), ToSlice(value)));
}

Error KVStore::Delete(ByteView key) {
  std::shared_lock lock(mu_);
  if (!db_) return ErrStoreClosed;
  return FromStatus(db_->Delete(rocksdb::WriteOptions(), ToSlice(key)));
}

bool KVStore::Has(ByteView key) const { return Get(key).has_value(); }

Batch KVStore::NewBatch() { return Batch(this); }

Error KVStore::write(rocksdb::WriteBatch* batch) {
  std::shared_lock lock(mu_);
  if (!db_) return ErrStoreClosed;
  return FromStatus(db_->Write(rocksdb::WriteOptions(), batch));
}

Result<std::unique_ptr<KVStore>> NewKVStore(const std::string& directory) {
  // The engine creates only the last folder of the path; the data directory may be new too.
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Fail(Errorf("create {}: {}", directory, ec.message()));

  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = std::make_shared<WarningLogger>();
  options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  options.stats_dump_period_sec = 0;
  options.stats_persist_period_sec = 0;

  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, directory, &raw);
  if (!s.ok()) return Fail(FromStatus(s));
  return std::unique_ptr<KVStore>(new KVStore(std::unique_ptr<rocksdb::DB>(raw)));
}

}  // namespace orvane::storage
