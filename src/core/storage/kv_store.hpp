// KVStore: the node's persistent key-value store (RocksDB underneath), opened once at
// start-up and shared by reference. Single-key reads and writes and atomic write batches.
// Safe for concurrent use; the engine serialises writers. Close() waits for operations in
// flight, and any operation after it fails instead of touching a closed engine.
#pragma once

#include <cstdint>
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
  // Writes the batch; the store's error, if any. The batch is left as it was.
  Error Commit();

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

  Batch NewBatch();

 private:
  friend class Batch;
  friend Result<std::unique_ptr<KVStore>> NewKVStore(const std::string& directory);
  explicit KVStore(std::unique_ptr<rocksdb::DB> db);

  Error write(rocksdb::WriteBatch* batch);

  // Guards the engine's lifetime only: operations share it, Close takes it exclusively.
  mutable std::shared_mutex mu_;
  std::unique_ptr<rocksdb::DB> db_;  // null once closed
};

// Opens (creating when missing) the store in `directory`. Writes are not synced per call.
// The engine's warnings and errors go to the process logger; it writes no info log file.
Result<std::unique_ptr<KVStore>> NewKVStore(const std::string& directory);

}  // namespace orvane::storage
