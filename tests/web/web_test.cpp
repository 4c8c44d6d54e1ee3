#include "web/web.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::web {
namespace {

// The verdict of /health: a stale head is "stalled", a node that needs peers and has none is
// "isolated" (which also explains a stale head); a lone single-validator chain is healthy.
TEST(HealthTest, StatusAndReasons) {
  const std::string stale = "the head is 38 s old, more than 3 slots of 2 s";
  struct Case {
    const char* name;
    uint64_t peers;
    int64_t age;
    int64_t slot;
    bool needsPeers;
    std::string status;
    std::vector<std::string> reasons;
  } cases[] = {
      {"alone and fresh, needing nobody", 0, 4, 5, false, "ok", {}},
      {"three slots old is still fresh", 0, 15, 5, false, "ok", {}},
      {"a peer and a fresh head", 2, 1, 2, true, "ok", {}},
      {"stale head", 2, 38, 2, true, "stalled", {stale}},
      {"stale head alone", 0, 38, 2, false, "stalled", {stale}},
      {"no peer, fresh head", 0, 1, 2, true, "isolated", {"no peer connected"}},
      {"no peer and a stale head", 0, 38, 2, true, "isolated", {"no peer connected", stale}},
      {"no period: age not judged", 0, 1000, 0, false, "ok", {}},
  };
  for (const auto& c : cases) {
    Health h = JudgeHealth(c.peers, c.age, c.slot, c.needsPeers);
    EXPECT_EQ(h.status, c.status) << c.name;
    EXPECT_EQ(h.reasons, c.reasons) << c.name;
  }
}

}  // namespace
}  // namespace orvane::web
