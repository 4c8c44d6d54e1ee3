// The contract methods of the JSON-RPC: orvane_call and orvane_estimateGas (run on a CallPool
// on the head state), orvane_getLogs (from the store's log index) and orvane_getStorageAt.
// Safe for concurrent use; everything it is given must outlive the method table.
#pragma once

#include <optional>

#include "core/blockchain/calls.hpp"
#include "core/blockchain/chain.hpp"
#include "core/storage/log_index.hpp"
#include "rpc/call_pool.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/json.hpp"

namespace orvane::rpc {

// The widest span of blocks one log query may cover, and the most logs it may return.
inline constexpr uint64_t kMaxLogBlockRange = 10000;
inline constexpr size_t kMaxLogResults = 10000;

// A log as getLogs and the "logs" subscription show it: address, topics, data, blockNumber,
// transactionHash, transactionIndex, logIndex (its position in the block) as quantities.
json LogToJSON(const storage::IndexedLog& log);

// Reads a getLogs filter object. head stands for "latest"; an absent fromBlock or toBlock is
// "latest". Errors: "invalid params: ...", and for a span past the cap "block range too
// large: %d blocks, at most 10000; narrow fromBlock and toBlock".
Result<storage::LogFilter> ParseLogFilter(const json& filter, uint64_t head);

// Reads the filter of a "logs" subscription: the same object without the block range.
Result<storage::LogFilter> ParseLogSubscription(const json& filter);

// Registers the methods on table.
void RegisterContracts(Dispatcher& table, const blockchain::Blockchain& chain,
                       const storage::LogIndex& logs, const blockchain::Calls& calls,
                       CallPool& pool);

}  // namespace orvane::rpc
