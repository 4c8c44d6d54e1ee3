/*
 * Maps method names to handlers with their metrics and answers requests from that table.
 * Registration and metric changes take the lock exclusively; a request takes it shared for the
 * lookup alone and runs the handler without it. Entries are replaced whole, so a request keeps the
 * one it found.
 */
#include "rpc/dispatch.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

namespace orvane::rpc {

void Dispatcher::Register(const std::string& method, HandlerFunc handler) {
  std::unique_lock lock(mu_);
  auto entry = std::make_shared<Entry>();
  entry->handler = std::move(handler);
  if (metrics_ != nullptr) entry->stats = metrics_->ForMethod(method);
  methods_[method] = std::move(entry);
}

void Dispatcher::SetMetrics(metrics::Metrics* m) {
  std::unique_lock lock(mu_);
  metrics_ = m;
  unknown_ = m != nullptr ? m->ForMethod("unknown") : metrics::Metrics::Method();
  for (auto& [name, entry] : methods_) {
    // Copied rather than changed in place, since running requests may still hold the old entry.
    auto updated = std::make_shared<Entry>(*entry);
    updated->stats = m != nullptr ? m->ForMethod(name) : metrics::Metrics::Method();
    entry = std::move(updated);
  }
}

Response Dispatcher::ProcessRequest(const Request& req) const {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const Entry> entry;
  metrics::Metrics::Method unknown;
  {
    std::shared_lock lock(mu_);
    auto it = methods_.find(req.Method);
    if (it != methods_.end()) {
      entry = it->second;
    } else {
      unknown = unknown_;
    }
  }
  auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (!entry) {
    // Unregistered names share one metric, so invented names add no new ones.
    unknown.Observe(elapsed());
    return ErrorResponse(req.ID, kCodeMethodNotFound, "method not found: " + req.Method);
  }
  Result<json> result;
  try {
    result = entry->handler(req.Params);
  } catch (const std::exception& e) {
    // A method must not take an I/O thread (and so the process) down with it.
    result = Fail(Errorf("internal error: {}", e.what()));
  }
  // Reached after an exception as well, so failed requests are timed too.
  entry->stats.Observe(elapsed());
  if (!result) return ErrorResponse(req.ID, kCodeServerError, result.error().message());
  Response resp;
  resp.Result = std::move(*result);
  resp.ID = req.ID;
  return resp;
}

}  // namespace orvane::rpc
