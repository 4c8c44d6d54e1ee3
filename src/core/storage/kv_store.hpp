// KVStore: the node's persistent key-value store (RocksDB underneath), opened once at
// start-up and shared by reference. Single-key reads and writes, prefix scans and atomic
// write batches, optionally synced to disk. Safe for concurrent use; the engine serialises
// writers. Close() waits for operations in flight, and any operation after it fails instead
// of touching a closed engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.hpp"

namespace rocksdb {
class DB;
class WriteBatch;
}  // namespace rocksdb

namespace orvane::storage {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Returned by Get for a key that holds no value.
inline const Error ErrKeyNotFound = Error::New("key not found");
// Returned by every operation once the store is closed.
inline const Error ErrStoreClosed = Error::New("store closed");

class KVStore;

// The engine settings NewKVStore chooses for a small node, each of which can be set back to
// the engine's own default (EngineDefaults) to see what it costs in disk and memory.
struct StoreTuning {
  // Memtable size. The write-ahead log is preallocated to about this size, and the engine
  // keeps that much disk in reserve after running out of space.
  size_t writeBufferSize = 4 << 20;
  // Disk the manifest takes at once, and the size at which it is rewritten.
  size_t manifestPreallocationSize = 64 << 10;
  uint64_t maxManifestFileSize = 4 << 20;
  // Engine messages below warning level dropped instead of kept in an info LOG file (with
  // its rotated copies and periodic statistics dumps).
  bool quietLog = true;
  // Every read and the open check what they read: a damaged file fails, never passes.
  bool paranoidChecks = true;
  // Table files compressed with zstd rather than the engine's snappy: smaller on disk, and
  // the cost falls on the background flush, not on the commit.
  bool zstdTables = true;

  // The engine's defaults for every setting above.
  static StoreTuning EngineDefaults();
};

// One atomic write batch. Set and Delete only record; Commit writes everything or nothing.
// A batch belongs to one thread at a time and must not outlive its store.
class Batch {
 public:
  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) noexcept;
  ~Batch();

  void Set(ByteView key, ByteView value);
  void Delete(ByteView key);
  // Number of recorded puts and deletes.
  size_t Count() const;
  // Bytes the batch hands to the engine when committed: its keys and values with the
  // engine's framing, which is also what the write-ahead log receives.
  size_t ByteSize() const;
  // Writes the batch; the store's error, if any. The batch is left as it was.
  Error Commit();
  // The same, returning only once the batch is on disk: a crash or power loss afterwards
  // keeps all of it.
  Error CommitDurably();

 private:
  friend class KVStore;
  explicit Batch(KVStore* store);

  KVStore* store_;
  std::unique_ptr<rocksdb::WriteBatch> batch_;
};

class KVStore {
 public:
  ~KVStore();
  KVStore(const KVStore&) = delete;
  KVStore& operator=(const KVStore&) = delete;

  // Closes the engine; the first call returns its error, later calls return nothing.
  Error Close();

  // A copy of the value; ErrKeyNotFound when the key is absent.
  Result<Bytes> Get(ByteView key) const;
  Error Set(ByteView key, ByteView value);
  // Deleting an absent key is not an error.
  Error Delete(ByteView key);
  // True when Get would return a value; any failure counts as absent.
  bool Has(ByteView key) const;
  // Calls fn with every pair whose key starts with prefix, in ascending key order, until fn
  // returns an error, which is returned. The views last only for the call.
  Error Scan(ByteView prefix, const std::function<Error(ByteView key, ByteView value)>& fn) const;
  // The same for every key from begin (included) to end (excluded), in ascending order.
  Error ScanRange(ByteView begin, ByteView end,
                  const std::function<Error(ByteView key, ByteView value)>& fn) const;

  Batch NewBatch();
  // Returns once every write so far is on disk.
  Error Sync();

  // Bytes of every write the engine accepted since the store opened, counted as
  // Batch::ByteSize counts them (single Sets and Deletes included).
  uint64_t BytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }

 private:
  friend class Batch;
  friend Result<std::unique_ptr<KVStore>> NewKVStore(const std::string& directory,
                                                     const StoreTuning& tuning);
  explicit KVStore(std::unique_ptr<rocksdb::DB> db);

  Error write(rocksdb::WriteBatch* batch, bool sync);

  // Guards the engine's lifetime only: operations share it, Close takes it exclusively.
  mutable std::shared_mutex mu_;
  std::unique_ptr<rocksdb::DB> db_;  // null once closed
  std::atomic<uint64_t> bytesWritten_{0};
};

// Opens (creating when missing, owner-only) the store in `directory`, tuned for a small node:
// a young store takes about 4.5 MiB on disk while open, nearly all of it the write-ahead
// log's preallocation, and a few hundred KiB once closed. The engine checks what it reads, and
// the checksums of its newest table files are verified before the store is handed out: a
// damaged store fails to open with the engine's message. So does a store whose manifest lost
// the record of its newest table files (the engine would delete them as leftovers). Writes
// are not synced unless committed durably. The engine's warnings and errors go to the process
// logger; it writes no info log file. Benchmarks pass other tuning to compare; the node uses the default.
Result<std::unique_ptr<KVStore>> NewKVStore(const std::string& directory,
                                            const StoreTuning& tuning = {});

}  // namespace orvane::storage
