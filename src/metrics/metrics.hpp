// Metrics: the node's Prometheus metrics in one prometheus-cpp registry, and their text form
// for GET /metrics. Counters and histograms are updated where things happen (JSON-RPC calls,
// produced blocks); the gauges of the chain height, the pool and the peers are read through
// callbacks at scrape time, so no core package depends on this one. Safe for concurrent use;
// set the sources before the first scrape.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace orvane::metrics {

class Metrics {
 public:
  // One JSON-RPC method's series, looked up once and then updated without any lock of ours.
  class Method {
   public:
    Method() = default;
    // Counts one call that took this long.
    void Observe(double seconds) const;

   private:
    friend class Metrics;
    prometheus::Counter* requests_ = nullptr;
    prometheus::Histogram* seconds_ = nullptr;
  };

  // Read at scrape time; any may be left empty (the gauge then stays 0).
  struct Sources {
    std::function<uint64_t()> height;
    std::function<uint64_t()> mempool;
    std::function<uint64_t()> peers;
  };

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The series of a method name; created on first use.
  Method ForMethod(const std::string& name);

  // Counts a block this node produced and how long its production took.
  void BlockProduced(double seconds);

  void SetSources(Sources sources);

  // Every metric in the Prometheus text exposition format (version 0.0.4).
  std::string Render();

 private:
  const std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& rpcRequests_;
  prometheus::Family<prometheus::Histogram>& rpcSeconds_;
  prometheus::Counter& blocksProduced_;
  prometheus::Histogram& blockSeconds_;
  prometheus::Gauge& height_;
  prometheus::Gauge& mempool_;
  prometheus::Gauge& peers_;

  std::mutex mu_;  // guards sources_ and serialises scrapes
  Sources sources_;
};

}  // namespace orvane::metrics
