// The verdicts of a load run, computed from what the driver recorded: whether every accepted
// transaction reached a block in time, how regularly blocks arrived, whether the node's memory
// stayed flat, and latency percentiles. Pure functions; times are seconds since the run began.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::load {

// A transaction the node accepted, as the driver saw it.
struct AcceptedTx {
  std::string hash;     // the node's hash of it, as the node returned it
  uint64_t headBefore;  // the highest block height seen before it was sent
  double at;            // when the node's answer arrived
};

struct InclusionCheck {
  size_t accepted = 0;
  size_t included = 0;                // in a block at most allowedBlocks past headBefore
  size_t late = 0;                    // in a block, but further on
  size_t missing = 0;                 // in no block seen
  uint64_t maxBlocks = 0;             // most blocks past headBefore any accepted tx needed
  double maxSeconds = 0;              // longest wait from acceptance to its block's arrival
  std::vector<std::string> examples;  // a few late or missing ones
  bool ok() const { return late == 0 && missing == 0; }
};

// included maps a transaction hash to the height of the block that holds it; arrivals maps
// heights to when they were first seen. A transaction accepted while block h+1 was being made
// can miss it, so allowedBlocks is 2 when the pool never holds more than a block takes.
InclusionCheck CheckInclusion(const std::vector<AcceptedTx>& txs,
                              const std::unordered_map<std::string, uint64_t>& included,
                              const std::map<uint64_t, double>& arrivals, uint64_t allowedBlocks);

struct BlockTiming {
  size_t intervals = 0;       // consecutive heights both seen arriving
  double meanInterval = 0;    // first to last arrival, per block
  double maxGap = 0;          // longest wait for the next height
  uint64_t maxGapHeight = 0;  // the height that came after that wait
};

// The first arrival only starts the clock: that block may have been made long before.
BlockTiming MeasureBlocks(const std::map<uint64_t, double>& arrivals);

struct RssSample {
  double at;
  uint64_t kb;
};

struct MemoryCheck {
  bool sampled = false;  // at least two samples after the warm-up
  uint64_t firstKb = 0;  // the first sample at or after the warm-up
  uint64_t lastKb = 0;
  uint64_t maxKb = 0;  // over the samples after the warm-up
  double growth = 0;   // last over first, minus one
  bool flat = false;   // sampled and growth no more than allowed
};

MemoryCheck CheckMemory(const std::vector<RssSample>& samples, double warmup, double maxGrowth);

// The nearest-rank percentile (p in [0, 1]) of values, which it sorts; 0 when there are none.
uint32_t Percentile(std::vector<uint32_t>& values, double p);

}  // namespace orvane::load
