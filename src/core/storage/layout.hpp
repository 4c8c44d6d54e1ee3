// The storage layout of a data folder: which keys hold what, and in which forms. Layout 2 keeps
// each block once (its hash points at its height), each transaction as a pointer into its
// block with its receipt beside it, and accounts and undo records in their stored forms
// (stored_records.hpp). Layout 1, every folder written before the layout was recorded, kept a
// second copy of each block under its hash, a copy of each transaction and each receipt with
// their type descriptions, and accounts as the state encodes them. Stateless functions; the
// store guards itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/common/error.hpp"
#include "core/storage/kv_store.hpp"

namespace orvane::storage {

inline constexpr std::string_view kLayoutKey = "layout";  // one byte
inline constexpr uint8_t kCurrentLayout = 2;

// Adds the record of the current layout, written with a new chain's genesis.
void AddLayout(Batch& batch);

// What bringing a folder to the current layout did.
struct LayoutUpgrade {
  uint8_t From = 0;
  uint64_t Blocks = 0;
  uint64_t Transactions = 0;
  uint64_t Accounts = 0;
  double Seconds = 0;
};

// Brings a folder that holds a chain (it has the genesis marker) to the current layout:
// nothing when it is there already, a migration in place from layout 1. The migration goes in
// batches, each leaving every key it touched in one layout or the other, and the layout is
// recorded last: a crash midway means it goes on from there at the next start. A folder of a
// later layout, or an unreadable record, is refused ("the data folder has storage layout %d;
// this node reads layouts 1 and 2"), never misread.
Result<std::optional<LayoutUpgrade>> UpgradeLayout(KVStore& store);

}  // namespace orvane::storage
