/*
 * Turns the records of a load run into counts, timings and pass or fail values, each function
 * working on its arguments alone. Block heights are the common key: they link a transaction to its
 * block's arrival, and their differences measure delay and block spacing.
 */
#include "load/checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orvane::load {

namespace {
// Late and missing transactions share this cap; their counts go on past it.
constexpr size_t kMaxExamples = 5;
}  // namespace

InclusionCheck CheckInclusion(const std::vector<AcceptedTx>& txs,
                              const std::unordered_map<std::string, uint64_t>& included,
                              const std::map<uint64_t, double>& arrivals, uint64_t allowedBlocks) {
  InclusionCheck c;
  c.accepted = txs.size();
  for (const AcceptedTx& tx : txs) {
    auto it = included.find(tx.hash);
    if (it == included.end()) {
      ++c.missing;
      if (c.examples.size() < kMaxExamples) {
        c.examples.push_back(fmt::format("{} accepted at {:.1f} s: in no block", tx.hash, tx.at));
      }
      continue;
    }
    const uint64_t height = it->second;
    // With headBefore 10, a block at height 12 gives 2; a height at or below 10 gives 0, where
    // plain unsigned subtraction would wrap.
    const uint64_t blocks = height > tx.headBefore ? height - tx.headBefore : 0;
    c.maxBlocks = std::max(c.maxBlocks, blocks);
    // A block with no recorded arrival leaves maxSeconds alone, but its transaction is still
    // judged by height.
    if (auto a = arrivals.find(height); a != arrivals.end()) {
      c.maxSeconds = std::max(c.maxSeconds, a->second - tx.at);
    }
    if (blocks <= allowedBlocks) {
      ++c.included;
    } else {
      ++c.late;
      if (c.examples.size() < kMaxExamples) {
        c.examples.push_back(fmt::format("{} accepted at {:.1f} s after height {}: in block {}",
                                         tx.hash, tx.at, tx.headBefore, height));
      }
    }
  }
  return c;
}

BlockTiming MeasureBlocks(const std::map<uint64_t, double>& arrivals) {
  BlockTiming t;
  if (arrivals.size() < 2) return t;
  for (auto prev = arrivals.begin(), it = std::next(prev); it != arrivals.end(); prev = it++) {
    if (it->first != prev->first + 1) continue;
    ++t.intervals;
    const double gap = it->second - prev->second;
    if (gap > t.maxGap) {
      t.maxGap = gap;
      t.maxGapHeight = it->first;
    }
  }
  const auto& first = *arrivals.begin();
  const auto& last = *arrivals.rbegin();
  // Dividing by the height span accounts for unseen blocks: arrivals at heights 5, 6 and 9 after
  // 10, 12 and 18 s give 8 / 4 = 2 s, though only 5 to 6 counts as an interval. Unique map keys
  // keep the divisor above zero.
  t.meanInterval = (last.second - first.second) / static_cast<double>(last.first - first.first);
  return t;
}

MemoryCheck CheckMemory(const std::vector<RssSample>& samples, double warmup, double maxGrowth) {
  MemoryCheck m;
  size_t n = 0;
  for (const RssSample& s : samples) {
    if (s.at < warmup) continue;
    if (n++ == 0) m.firstKb = s.kb;
    m.lastKb = s.kb;
    m.maxKb = std::max(m.maxKb, s.kb);
  }
  // A zero first sample would make the division below meaningless.
  m.sampled = n >= 2 && m.firstKb > 0;
  if (!m.sampled) return m;
  m.growth = static_cast<double>(m.lastKb) / static_cast<double>(m.firstKb) - 1.0;
  m.flat = m.growth <= maxGrowth;
  return m;
}

uint32_t Percentile(std::vector<uint32_t>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For four values and p 0.5 the rank is 2, hence index 1; the clamp lifts the rank 0 of p = 0 to
  // 1.
  auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

}  // namespace orvane::load
