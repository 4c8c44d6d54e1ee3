// The web listener's own routes: GET /metrics (Prometheus text format), GET /health (a JSON
// summary for probes, HTTP 503 unless healthy) and the block explorer, plain HTML, CSS and
// JavaScript built into the binary that reads the chain through the node's own JSON-RPC and
// WebSocket. The handlers only read; the sources must outlive the listener they are added to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.hpp"
#include "rpc/router.hpp"

namespace orvane::web {

// What /health reports, read at each request.
struct HealthSources {
  std::function<uint64_t()> height;
  std::function<uint64_t()> peers;
  std::function<int64_t()> headTimestamp;  // seconds since the Unix epoch
  int64_t slotSeconds = 0;                 // seconds per block; 0: the head's age is not judged
  // A node with seeds, or whose genesis names other validators, is not healthy alone.
  bool needsPeers = false;
};

// The verdict of /health: "ok", "stalled" (the head is more than kStalledSlots slots old) or
// "isolated" (no peer, on a node that needs one; it explains a stall too), with the reasons
// in words.
inline constexpr int64_t kStalledSlots = 3;
struct Health {
  std::string status;
  std::vector<std::string> reasons;
};
Health JudgeHealth(uint64_t peers, int64_t secondsSinceLastBlock, int64_t slotSeconds,
                   bool needsPeers);

// Adds the routes above to r.
void AddRoutes(rpc::Router& r, metrics::Metrics& m, HealthSources health);

// One file of the explorer as built into the binary.
struct Asset {
  std::string_view name;  // file name, "index.html"
  std::string_view body;
};
std::span<const Asset> ExplorerAssets();

}  // namespace orvane::web
