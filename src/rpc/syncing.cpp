/*
 * Turns the importer's optional sync progress into a JSON value, read anew on each call of the
 * registered method.
 */
#include "rpc/syncing.hpp"

#include "rpc/api.hpp"

namespace orvane::rpc {

json SyncingToJSON(const std::optional<blockchain::Importer::SyncProgress>& sync) {
  if (!sync) return json(false);
  return json{{"startingBlock", Quantity(sync->starting)},
              {"currentBlock", Quantity(sync->current)},
              {"highestBlock", Quantity(sync->highest)}};
}

void RegisterSyncing(Dispatcher& table, const blockchain::Importer& importer) {
  // The handler ignores its parameters rather than refusing them.
  table.Register("orvane_syncing", [&importer](std::string_view) -> Result<json> {
    return SyncingToJSON(importer.Syncing());
  });
}

}  // namespace orvane::rpc
