/*
 * Serves a node's metrics, health verdict and block explorer as GET routes on a router it is
 * given. AddRoutes only registers handlers, and each runs later, once per request. The health
 * handler reads its sources, passes the numbers to JudgeHealth, which depends on its arguments
 * alone, and turns the verdict into JSON and a status code. Metrics and assets are held by
 * reference and the health sources by value, so the first two have to stay alive as long as the
 * router.
 */
#include "web/web.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>

#include "rpc/json.hpp"

namespace orvane::web {

namespace {

namespace http = rpc::http;

// Suffixes are matched with case, and an unknown one falls back to plain bytes, which a browser
// offers as a download. A new kind of asset needs its line here.
std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Null when no asset has that name. The pointer leads into the storage behind ExplorerAssets(),
// which the handlers keep using.
const Asset* findAsset(std::string_view name) {
  for (const Asset& a : ExplorerAssets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

rpc::Router::Handler serveAsset(const Asset& asset) {
  // Captures the asset itself, not a copy: a temporary passed here would dangle by the first
  // request.
  return [&asset](const rpc::HttpRequest&, rpc::HttpResponse& res) {
    res.set(http::field::content_type, contentType(asset.name));
    // Pages change with the binary only; revalidating costs little on a local node.
    res.set(http::field::cache_control, "no-cache");
    res.body().assign(asset.body.data(), asset.body.size());
  };
}

}  // namespace

Health JudgeHealth(uint64_t peers, int64_t secondsSinceLastBlock, int64_t slotSeconds,
                   bool needsPeers) {
  Health h;
  const bool isolated = needsPeers && peers == 0;
  // With slots of 5 s the bound is 15 s: a head 15 s old still passes, one of 16 s is stalled. A
  // head dated in the future gives a negative age and passes.
  const bool stalled = slotSeconds > 0 && secondsSinceLastBlock > kStalledSlots * slotSeconds;
  if (isolated) h.reasons.push_back("no peer connected");
  if (stalled) {
    h.reasons.push_back(fmt::format("the head is {} s old, more than {} slots of {} s",
                                    secondsSinceLastBlock, kStalledSlots, slotSeconds));
  }
  // Both conditions can hold; then both reasons are listed and "isolated" is the status.
  h.status = isolated ? "isolated" : stalled ? "stalled" : "ok";
  return h;
}

void AddRoutes(rpc::Router& r, metrics::Metrics& m, HealthSources health) {
  r.Handle(http::verb::get, "/metrics", [&m](const rpc::HttpRequest&, rpc::HttpResponse& res) {
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = m.Render();
  });
  r.Handle(http::verb::get, "/health",
           [health = std::move(health)](const rpc::HttpRequest&, rpc::HttpResponse& res) {
             const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
             // A missing source counts as no peers, which makes a node that needs peers isolated.
             const uint64_t peers = health.peers ? health.peers() : 0;
             // Without a timestamp source the age is 0, so the node is not judged stalled.
             const int64_t age = health.headTimestamp ? now - health.headTimestamp() : 0;
             Health verdict = JudgeHealth(peers, age, health.slotSeconds, health.needsPeers);
             rpc::json doc = {
                 {"status", verdict.status},
                 {"reasons", verdict.reasons},
                 {"height", health.height ? health.height() : 0},
                 {"peers", peers},
                 {"secondsSinceLastBlock", age},
             };
             // Probes and load balancers read the status code, not the body.
             if (verdict.status != "ok") res.result(http::status::service_unavailable);
             res.set(http::field::content_type, "application/json");
             res.body() = rpc::ToJSON(doc) + "\n";
           });
  // One page for every view; the script renders the one its path names.
  if (const Asset* index = findAsset("index.html")) {
    for (const char* path : {"/", "/block/*", "/tx/*", "/address/*"}) {
      r.Handle(http::verb::get, path, serveAsset(*index));
    }
  }
  for (const Asset& a : ExplorerAssets()) {
    // The index page is already served at "/", so it gets no route under its own file name.
    if (a.name == "index.html") continue;
    std::string path(1, '/');
    path.append(a.name);
    r.Handle(http::verb::get, std::move(path), serveAsset(a));
  }
}

}  // namespace orvane::web
