// Dispatcher: the JSON-RPC method table and the dispatch both transports share: it looks a
// request's method up, calls it and frames its result or error as a Response. Register methods
// before serving; after that every operation is safe for concurrent use, and methods run
// outside the table's lock, concurrently with one another.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "metrics/metrics.hpp"
#include "rpc/types.hpp"

namespace orvane::rpc {

class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Maps a method name (exact, case-sensitive) to its handler, replacing an earlier one.
  void Register(const std::string& method, HandlerFunc handler);

  // Counts every call and its time in m from now on, by method; names that are not
  // registered are counted together as "unknown". m must outlive the dispatcher.
  void SetMetrics(metrics::Metrics* m);

  // Looks the method up and calls it: -32601 "method not found: %s" for an unknown name,
  // -32000 with the method's error text for a failure; the request's id comes back as read.
  Response ProcessRequest(const Request& req) const;

 private:
  struct Entry {
    HandlerFunc handler;
    metrics::Metrics::Method stats;
  };

  mutable std::shared_mutex mu_;
  // Guarded by mu_. Entries are shared so that a call keeps its handler while another
  // registration replaces it.
  std::unordered_map<std::string, std::shared_ptr<const Entry>> methods_;
  metrics::Metrics* metrics_ = nullptr;
  metrics::Metrics::Method unknown_;
};

}  // namespace orvane::rpc
