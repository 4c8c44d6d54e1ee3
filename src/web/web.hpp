// The web listener's own routes: GET /metrics (Prometheus text format), GET /health (a JSON
// summary for probes) and the block explorer, plain HTML, CSS and JavaScript built into the
// binary that reads the chain through the node's own JSON-RPC and WebSocket. The handlers
// only read; the sources must outlive the listener they are added to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "metrics/metrics.hpp"
#include "rpc/router.hpp"

namespace orvane::web {

// What /health reports, read at each request.
struct HealthSources {
  std::function<uint64_t()> height;
  std::function<uint64_t()> peers;
  std::function<int64_t()> headTimestamp;  // seconds since the Unix epoch
};

// Adds the routes above to r.
void AddRoutes(rpc::Router& r, metrics::Metrics& m, HealthSources health);

// One file of the explorer as built into the binary.
struct Asset {
  std::string_view name;  // file name, "index.html"
  std::string_view body;
};
std::span<const Asset> ExplorerAssets();

}  // namespace orvane::web
