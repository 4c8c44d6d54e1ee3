/*
 * Registers the node's metric series in one registry, updates them and writes them out as text.
 * The constructor creates the fixed series and two families labelled by method; ForMethod adds
 * series to these, and the Method it returns updates them directly. Render copies the source
 * values into the gauges just before collecting, so between scrapes they keep the last scrape's
 * values.
 */
#include "metrics/metrics.hpp"

#include <utility>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace orvane::metrics {

namespace {

// JSON-RPC calls take microseconds to milliseconds; a block tens of milliseconds to seconds.
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1};
// Upper bounds in seconds, ascending; a block that took 12 seconds is counted in the +Inf bucket
// alone.
const prometheus::Histogram::BucketBoundaries kBlockBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

}  // namespace

// A default-constructed Method counts nothing. ForMethod sets both pointers, so testing one is
// enough.
void Metrics::Method::Observe(double seconds) const {
  if (requests_ == nullptr) return;
  requests_->Increment();
  seconds_->Observe(seconds);
}

// registry_ is declared first and so exists before the members that register in it; it owns the
// objects the references name.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      rpcRequests_(prometheus::BuildCounter()
                       .Name("orvane_rpc_requests_total")
                       .Help("JSON-RPC calls answered, by method")
                       .Register(*registry_)),
      rpcSeconds_(prometheus::BuildHistogram()
                      .Name("orvane_rpc_request_seconds")
                      .Help("Time to answer a JSON-RPC call, by method")
                      .Register(*registry_)),
      blocksProduced_(prometheus::BuildCounter()
                          .Name("orvane_blocks_produced_total")
                          .Help("Blocks this node produced")
                          .Register(*registry_)
                          .Add({})),
      blockSeconds_(prometheus::BuildHistogram()
                        .Name("orvane_block_production_seconds")
                        .Help("Time to produce one block, from the tick to its commit")
                        .Register(*registry_)
                        .Add({}, kBlockBuckets)),
      height_(prometheus::BuildGauge()
                  .Name("orvane_chain_height")
                  .Help("Height of the chain head")
                  .Register(*registry_)
                  .Add({})),
      mempool_(prometheus::BuildGauge()
                   .Name("orvane_mempool_transactions")
                   .Help("Transactions waiting in the pool")
                   .Register(*registry_)
                   .Add({})),
      peers_(prometheus::BuildGauge()
                 .Name("orvane_p2p_peers")
                 .Help("Connected peers")
                 .Register(*registry_)
                 .Add({})) {}

Metrics::~Metrics() = default;

Metrics::Method Metrics::ForMethod(const std::string& name) {
  Method m;
  // Family::Add returns the existing series for labels it already has, so repeated calls with a
  // name share one count.
  m.requests_ = &rpcRequests_.Add({{"method", name}});
  m.seconds_ = &rpcSeconds_.Add({{"method", name}}, kRequestBuckets);
  return m;
}

void Metrics::BlockProduced(double seconds) {
  blocksProduced_.Increment();
  blockSeconds_.Observe(seconds);
}

void Metrics::SetSources(Sources sources) {
  std::lock_guard lock(mu_);
  sources_ = std::move(sources);
}

std::string Metrics::Render() {
  // Held while the sources run, so a source must not call Render or SetSources: mu_ is not
  // recursive.
  std::lock_guard lock(mu_);
  auto read = [](const std::function<uint64_t()>& f) { return f ? static_cast<double>(f()) : 0.0; };
  height_.Set(read(sources_.height));
  mempool_.Set(read(sources_.mempool));
  peers_.Set(read(sources_.peers));
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace orvane::metrics
