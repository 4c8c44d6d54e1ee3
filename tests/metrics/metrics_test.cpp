/*
 * Checks the text that Metrics renders for a scrape: counters and histograms grow through calls,
 * while chain height and pool size are read through callbacks at each Render.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::metrics {
namespace {

// The added newline ties the match to the end of a line, so a value of 3 is not found in 30.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsTest, CountsAndReadsSourcesAtScrape) {
  Metrics m;
  uint64_t height = 3;
  // The peers source is left empty and is expected to show as 0.
  m.SetSources({.height = [&] { return height; }, .mempool = [] { return uint64_t{7}; }, .peers = {}});
  m.ForMethod("orvane_blockNumber").Observe(0.0002);
  m.ForMethod("orvane_blockNumber").Observe(0.2);
  m.BlockProduced(0.03);
  Metrics::Method().Observe(1);  // a method without series counts nowhere

  std::string text = m.Render();
  EXPECT_TRUE(Has(text, "orvane_chain_height 3")) << text;
  EXPECT_TRUE(Has(text, "orvane_mempool_transactions 7"));
  EXPECT_TRUE(Has(text, "orvane_p2p_peers 0"));
  EXPECT_TRUE(Has(text, "orvane_blocks_produced_total 1"));
  EXPECT_TRUE(Has(text, "orvane_block_production_seconds_count 1"));
  EXPECT_TRUE(Has(text, "orvane_rpc_requests_total{method=\"orvane_blockNumber\"} 2"));
  EXPECT_TRUE(Has(text, "orvane_rpc_request_seconds_count{method=\"orvane_blockNumber\"} 2"));
  // Of the two samples only 0.0002 is within 0.00025; 0.2 counts in higher buckets.
  EXPECT_TRUE(Has(text, "orvane_rpc_request_seconds_bucket{method=\"orvane_blockNumber\",le=\"0.00025\"} 1"));
  EXPECT_TRUE(Has(text, "# TYPE orvane_block_production_seconds histogram"));

  height = 4;
  EXPECT_TRUE(Has(m.Render(), "orvane_chain_height 4"));
}

}  // namespace
}  // namespace orvane::metrics
