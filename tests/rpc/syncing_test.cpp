// "orvane_syncing": false while the node imports nothing ahead of its head, and the sync's
// three heights as quantities while it does.

#include "rpc/syncing.hpp"

#include <gtest/gtest.h>

#include "testutil/test_node.hpp"
#include "testutil/testutil.hpp"

namespace orvane::rpc {
namespace {

TEST(SyncingTest, FalseWhenNotSyncingAndTheThreeHeightsWhenSyncing) {
  EXPECT_EQ(SyncingToJSON(std::nullopt).dump(), "false");
  EXPECT_EQ(
      SyncingToJSON(
          blockchain::Importer::SyncProgress{.starting = 16, .current = 26, .highest = 741}),
      json::parse(R"({"startingBlock":"0x10","currentBlock":"0x1a","highestBlock":"0x2e5"})"));

  // Registered beside the other methods, it answers from the node's importer.
  testutil::TempDir dir;
  auto node = testutil::NewTestNode(dir);
  ASSERT_TRUE(node);
  Dispatcher table;
  RegisterSyncing(table, node->Importer());
  Request req;
  req.Method = "orvane_syncing";
  req.ID = 1.0;
  const Response resp = table.ProcessRequest(req);
  ASSERT_FALSE(resp.Error);
  EXPECT_EQ(resp.Result, json(false));
}

}  // namespace
}  // namespace orvane::rpc
