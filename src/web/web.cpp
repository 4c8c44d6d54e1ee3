#include "web/web.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "rpc/json.hpp"

namespace orvane::web {

namespace {

namespace http = rpc::http;

std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

const Asset* findAsset(std::string_view name) {
  for (const Asset& a : ExplorerAssets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

rpc::Router::Handler serveAsset(const Asset& asset) {
  return [&asset](const rpc::HttpRequest&, rpc::HttpResponse& res) {
    res.set(http::field::content_type, contentType(asset.name));
    // Pages change with the binary only; revalidating costs little on a local node.
    res.set(http::field::cache_control, "no-cache");
    res.body().assign(asset.body.data(), asset.body.size());
  };
}

}  // namespace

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
             rpc::json doc = {
                 {"status", "ok"},
                 {"height", health.height ? health.height() : 0},
                 {"peers", health.peers ? health.peers() : 0},
                 {"secondsSinceLastBlock", health.headTimestamp ? now - health.headTimestamp() : 0},
             };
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
    if (a.name == "index.html") continue;
    std::string path(1, '/');
    path.append(a.name);
    r.Handle(http::verb::get, std::move(path), serveAsset(a));
  }
}

}  // namespace orvane::web
