// The "orvane_syncing" method: false while the node is not importing blocks ahead of its
// head, otherwise where that sync began, the head now and the highest verified height it
// fetches toward, as quantities. It reads the importer, which guards its own state; safe
// for concurrent use. The importer must outlive the method table.
#pragma once

#include <optional>

#include "core/blockchain/importer.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/json.hpp"

namespace orvane::rpc {

// false, or {"startingBlock","currentBlock","highestBlock"}.
json SyncingToJSON(const std::optional<blockchain::Importer::SyncProgress>& sync);

// Registers "orvane_syncing" (no parameters) on table.
void RegisterSyncing(Dispatcher& table, const blockchain::Importer& importer);

}  // namespace orvane::rpc
