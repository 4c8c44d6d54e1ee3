/*
 * WaitForReceipt is run against a fake node whose handler decides each answer. A "key not found"
 * failure means "ask again"; a receipt, any other failure tried here, or a malformed receipt ends
 * the wait. The result has two layers: the outer one says whether an error occurred, the inner one
 * whether a receipt arrived before the deadline. The tests also count the requests the node saw,
 * which shows when polling stopped.
 */
#include "core/wallet/receipt_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testutil/fake_rpc_node.hpp"

namespace orvane::wallet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::FakeRpcNode;

const std::string kHash = "0x" + std::string(64, 'a');

json Receipt(bool success, const std::string& error) {
  return json{{"txHash", kHash}, {"height", 12}, {"gasUsed", 21000}, {"success", success}, {"error", error}};
}

// A node that has no receipt for the first `misses` questions, then answers with reply.
testutil::FakeRpcNode::Handler AfterMisses(int misses, json reply) {
  // The counter sits behind a shared pointer so that copies of the handler count together and the
  // lambda, whose captures are const, can still advance it.
  auto asked = std::make_shared<std::atomic<int>>(0);
  return [=](const json&) {
    // The old value is compared: with misses = 2 the first two questions see 0 and 1 and fail, and
    // the third sees 2 and gets the reply.
    if ((*asked)++ < misses) return FakeRpcNode::Failure("receipt " + kHash + ": key not found");
    return reply;
  };
}

TEST(ReceiptWaitTest, AsksUntilTheNodeHasTheReceipt) {
  struct Case {
    int misses;
    json reply;
    bool success;
    std::string error;
  } cases[] = {
      {2, FakeRpcNode::Result(Receipt(true, "")), true, ""},
      // A failed transfer is a receipt too; its text cannot drive the terminal.
      {0, FakeRpcNode::Result(Receipt(false, "out of gas\x1b[2J")), false, "out of gas\xef\xbf\xbd[2J"},
  };
  for (const auto& c : cases) {
    FakeRpcNode node(AfterMisses(c.misses, c.reply));
    RpcClient rpc(node.url());
    std::vector<std::chrono::milliseconds> progress;
    // Ten seconds is far more than two 20ms pauses need, so the deadline plays no part here.
    ReceiptWait wait{10s, 20ms, [&](std::chrono::milliseconds waited) { progress.push_back(waited); }};
    auto receipt = WaitForReceipt(rpc, kHash, wait);
    ASSERT_TRUE(receipt) << receipt.error().message();
    ASSERT_TRUE(*receipt);
    EXPECT_EQ((*receipt)->Success, c.success);
    EXPECT_EQ((*receipt)->Error, c.error);
    EXPECT_EQ((*receipt)->Height, 12u);
    EXPECT_EQ((*receipt)->GasUsed, 21000u);
    auto requests = node.requests();
    // Two misses mean three requests but two progress calls: progress is reported after a miss,
    // not after the answer that ends the wait.
    ASSERT_EQ(requests.size(), static_cast<size_t>(c.misses + 1));
    EXPECT_EQ(requests[0], json::parse(R"({"id":1,"jsonrpc":"2.0","method":"orvane_getReceipt","params":[")" +
                                       kHash + R"("]})"));
    EXPECT_EQ(progress.size(), static_cast<size_t>(c.misses));
  }
}

// Time up is no failure: the transaction may still be mined, and the caller says so.
TEST(ReceiptWaitTest, GivesUpAtTheDeadlineWithoutAnError) {
  // A million misses cannot be used up within 300ms at 50ms apart, so the null reply is never
  // sent.
  FakeRpcNode node(AfterMisses(1000000, json()));
  RpcClient rpc(node.url());
  const auto start = std::chrono::steady_clock::now();
  auto receipt = WaitForReceipt(rpc, kHash, ReceiptWait{300ms, 50ms, nullptr});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_FALSE(*receipt);
  // Only the lower bound is checked, and only two requests are asked for where about six would
  // fit, so a slow machine does not fail the test.
  EXPECT_GE(took, 300ms);
  EXPECT_GE(node.requests().size(), 2u);
}

TEST(ReceiptWaitTest, OtherAnswersEndTheWait) {
  struct Case {
    json reply;
    std::string error;
  } cases[] = {
      {FakeRpcNode::Failure("tx index not available"), "RPC error: tx index not available"},
      {FakeRpcNode::Failure("invalid hash length: got 2, want 32"),
       "RPC error: invalid hash length: got 2, want 32"},
      {FakeRpcNode::Result("0x1"), "invalid receipt: not a JSON object"},
      {FakeRpcNode::Result(json{{"height", 1}, {"gasUsed", -1}, {"success", true}}),
       "invalid receipt: \"gasUsed\" is not a non-negative integer"},
      {FakeRpcNode::Result(json{{"height", 1}, {"gasUsed", 1}, {"success", "yes"}}),
       "invalid receipt: \"success\" is not a boolean"},
  };
  for (const auto& c : cases) {
    FakeRpcNode node([&](const json&) { return c.reply; });
    RpcClient rpc(node.url());
    auto receipt = WaitForReceipt(rpc, kHash, ReceiptWait{10s, 20ms, nullptr});
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().message(), c.error);
    // The wait stopped at the first answer although nearly ten seconds were left.
    EXPECT_EQ(node.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace orvane::wallet
