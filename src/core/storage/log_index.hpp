// LogIndex: the logs of every block's successful transactions, kept in the store beside the
// receipts so that a log query reads only the entries that can match, never re-runs or
// decodes blocks. Each log is stored twice: under its block ("lg:" + height + position in the
// block), which serves unfiltered queries and removal, and under its address ("la:" + address
// + height + position), which serves the common query for one contract. Holds only a
// reference to the store; safe for concurrent use. Writes go into a caller's batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/error.hpp"
#include "core/storage/kv_store.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"

namespace orvane::storage {

// Present once the log index covers every block in the store.
inline constexpr std::string_view kLogIndexKey = "log_index";

// A log as the index gives it back: where it was emitted and what it says.
struct IndexedLog {
  uint64_t Height = 0;
  uint32_t LogIndex = 0;  // position among the logs of its block
  uint32_t TxIndex = 0;   // position of its transaction in the block
  types::Hash TxHash;
  types::Log Log;
};

// Which logs a query wants, with Ethereum's topic-filter semantics: addresses is an OR-list
// (empty: any address); topics[i] lists the values allowed at position i (empty: any value),
// and a log with fewer topics than the filter has positions does not match.
struct LogFilter {
  uint64_t From = 0;
  uint64_t To = 0;  // included
  std::vector<types::Address> Addresses;
  std::vector<std::vector<types::Hash>> Topics;

  bool Matches(const types::Log& log) const;
};

// Ends a query that would return more: the caller is asked to narrow it.
inline const Error ErrTooManyLogs = Error::New("too many logs");

class LogIndex {
 public:
  explicit LogIndex(KVStore& store) : store_(store) {}
  LogIndex(const LogIndex&) = delete;
  LogIndex& operator=(const LogIndex&) = delete;

  // Adds the logs of the receipts (the block's public transactions, in block order; txs[i]'s
  // receipt is receipts[i]) to batch. Failed transactions keep no logs.
  static void AddLogs(Batch& batch, uint64_t height, const std::vector<types::Receipt>& receipts);
  // Takes the logs of the block at height out (read from the store, not the batch).
  void RemoveLogs(Batch& batch, uint64_t height) const;
  static void AddMarker(Batch& batch);
  bool HasIndex() const;

  // The logs that match filter, in block and position order; at most limit of them, or
  // ErrTooManyLogs ("more than %d logs match") when more do. The store's error, or
  // "log index: %s" for a malformed entry.
  Result<std::vector<IndexedLog>> Query(const LogFilter& filter, size_t limit) const;

 private:
  KVStore& store_;
};

}  // namespace orvane::storage
