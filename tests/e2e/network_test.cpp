// Runs real orvane-node programs with their network services: two nodes that connect as
// peers, and the JSON-RPC interface as a client sees it.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/records.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testutil::Process;

// Starts node programs as child processes and judges them from outside, by their stderr log and
// their HTTP answers. StartNode launches one on a given data folder, a test waits for the log line
// that announces what it needs next, and StopNode ends the node with SIGINT and requires a clean
// exit. Log texts are therefore part of the contract: rewording one in the node makes a wait here
// run into kTimeout. Payments are followed by polling the balance, because they show only after a
// block has run them.
constexpr auto kTimeout = 60s;

// Returns null when the program cannot be started, so callers check the pointer before use. None
// of them passes -web, so two nodes in one test want the same default web address; the node logs a
// taken one and carries on.
std::unique_ptr<Process> StartNode(const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-datadir", dir};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = Process::Start(ORVANE_NODE_BIN, args);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

void StopNode(Process& p) {
  EXPECT_OK(p.Signal(SIGINT));
  auto status = p.Wait(kTimeout);
  // ASSERT leaves only this helper, not the calling test. It is needed because the next line
  // dereferences status, which holds an error if the node did not end in time.
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << p.Stderr();
  EXPECT_NE(p.Stderr().find("Shutting down ORVANE node..."), std::string::npos);
}

TEST(NodeNetworkTest, SecondNodeConnectsToItsSeedAndBothKeepProducing) {
  testutil::TempDir d1, d2;
  const uint16_t p2p1 = testutil::FreeLoopbackPort();
  const std::string seed = "127.0.0.1:" + std::to_string(p2p1);
  auto first = StartNode(d1.str(), {"-listen", seed, "-rpc", "127.0.0.1:0"});
  ASSERT_TRUE(first);
  // The seed must be listening before the second node starts and dials it.
  ASSERT_TRUE(first->WaitForStderr("P2P server on " + seed, kTimeout)) << first->Stderr();

  // The list " , host:port ," has blank entries and padding around the address. The log line
  // expected next carries the bare address, so the node has to trim entries and ignore empty ones.
  auto second = StartNode(d2.str(), {"-listen", "127.0.0.1:0", "-rpc", "127.0.0.1:0",
                                     "-seed-nodes", " , " + seed + " ,"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->WaitForStderr("Connected to seed: " + seed, kTimeout)) << second->Stderr();
  EXPECT_TRUE(second->WaitForStderr("[P2P] Peer connected: " + seed, kTimeout))
      << second->Stderr();
  // Only the host is matched: the second node dials out from a port the system picks.
  EXPECT_TRUE(first->WaitForStderr("[P2P] Peer connected: 127.0.0.1:", kTimeout))
      << first->Stderr();

  // Each node keeps its own chain: neither takes the other's blocks.
  EXPECT_TRUE(first->WaitForStderr("Block #2 mined", kTimeout)) << first->Stderr();
  EXPECT_TRUE(second->WaitForStderr("Block #2 mined", kTimeout)) << second->Stderr();
  StopNode(*second);
  StopNode(*first);
}

TEST(NodeNetworkTest, TakenListenAddressIsFatal) {
  testutil::TempDir d1, d2;
  const std::string addr = "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  auto first = StartNode(d1.str(), {"-listen", addr, "-rpc", "127.0.0.1:0"});
  ASSERT_TRUE(first);
  // Without this wait the second node could bind the address first, and the wrong process would
  // fail.
  ASSERT_TRUE(first->WaitForStderr("P2P server on", kTimeout));
  auto second = StartNode(d2.str(), {"-listen", addr, "-rpc", "127.0.0.1:0"});
  ASSERT_TRUE(second);
  auto status = second->Wait(kTimeout);
  ASSERT_TRUE(status.has_value());
  // Checking exited as well as the code tells a deliberate exit with status 1 from death by a
  // signal.
  EXPECT_TRUE(status->exited && status->code == 1) << status->String();
  EXPECT_NE(second->Stderr().find("Failed to start P2P: "), std::string::npos)
      << second->Stderr();
  StopNode(*first);
}

// The value of "result" in a JSON-RPC answer, as raw JSON text.
std::string Result(const std::string& body) {
  std::smatch m;
  // Takes either a quoted string, quotes included, or a bare value up to the next comma or brace.
  // The answer {"result":"0x0","id":3} gives "0x0" with its quotes, while an answer without a
  // result gives an empty string. An object or array holding a comma would be cut short.
  static const std::regex kResult(R"("result":("[^"]*"|[^,}]*))");
  return std::regex_search(body, m, kResult) ? m[1].str() : "";
}

TEST(NodeNetworkTest, JsonRpcServesHeightAndFaucetPaysAfterNextBlock) {
  testutil::TempDir dir;
  const uint16_t port = testutil::FreeLoopbackPort();
  const std::string rpc = "127.0.0.1:" + std::to_string(port);
  auto node = StartNode(dir.str(), {"-listen", "127.0.0.1:0", "-rpc", rpc});
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->WaitForStderr("JSON-RPC server on " + rpc, kTimeout)) << node->Stderr();
  ASSERT_TRUE(node->WaitForStderr("Block #1 mined", kTimeout)) << node->Stderr();

  auto height = testutil::HttpPost(port, R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})");
  ASSERT_OK(height);
  EXPECT_EQ(height->back(), '\n');
  // Block #2 may be mined between the log wait above and this request, so both heights are right.
  EXPECT_TRUE(*height == "{\"jsonrpc\":\"2.0\",\"result\":\"0x1\",\"id\":1}\n" ||
              *height == "{\"jsonrpc\":\"2.0\",\"result\":\"0x2\",\"id\":1}\n")
      << *height;

  // 39 zeros and one digit make the 40 hex digits of an address. It holds nothing on a new chain,
  // so a balance other than zero can only come from the faucet.
  const std::string fresh = "0x" + std::string(39, '0') + "7";
  auto paid = testutil::HttpPost(
      port, R"({"jsonrpc":"2.0","method":"orvane_faucet","params":[")" + fresh + R"("],"id":2})");
  ASSERT_OK(paid);
  EXPECT_NE(paid->find("\"result\""), std::string::npos) << *paid;

  const std::string balanceReq =
      R"({"jsonrpc":"2.0","method":"orvane_getBalance","params":[")" + fresh + R"("],"id":3})";
  std::string balance;
  for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
    auto r = testutil::HttpPost(port, balanceReq);
    ASSERT_OK(r);
    balance = Result(*r);
    // An error answer yields an empty string, which also ends the loop; the comparison after it
    // then fails at once instead of after the full timeout.
    if (balance != "\"0x0\"") break;
  }
  // 0xde0b6b3a7640000 is 10^18.
  EXPECT_EQ(balance, "\"0xde0b6b3a7640000\"");
  EXPECT_NE(node->Stderr().find("| 1 txs | 1 receipts |"), std::string::npos) << node->Stderr();
  StopNode(*node);
}

// Two transfers of nothing from a key that holds nothing once stopped block production for
// good; now the node refuses them and keeps mining, and the next honest payment runs.
TEST(NodeNetworkTest, UnfundedSenderCannotStopTheChain) {
  testutil::TempDir dir;
  const uint16_t port = testutil::FreeLoopbackPort();
  const std::string rpc = "127.0.0.1:" + std::to_string(port);
  auto node = StartNode(dir.str(), {"-listen", "127.0.0.1:0", "-rpc", rpc});
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->WaitForStderr("JSON-RPC server on " + rpc, kTimeout)) << node->Stderr();

  auto key = *crypto::GenerateKeyPair();
  // One key sends both nonces, and each must be refused for its own lack of funds.
  for (uint64_t nonce : {0, 1}) {
    types::Transaction tx;
    tx.From = key.Address();
    tx.To = key.Address();
    tx.Value = BigInt(0);
    tx.Nonce = nonce;
    tx.GasLimit = 21000;
    tx.GasPrice = 1;
    // Signed last, because the hash is taken over the fields set above.
    tx.Signature = crypto::Sign(key, types::TxHash(tx));
    auto raw = testutil::HttpPost(port, R"({"jsonrpc":"2.0","method":"orvane_sendRawTransaction","params":["0x)" +
                                            HexEncode(*types::Encode(tx)) + R"("],"id":1})");
    ASSERT_OK(raw);
    // The cost is gas limit times gas price plus value: 21000 * 1 + 0 = 21000. Even a transfer of
    // nothing needs that much.
    EXPECT_NE(raw->find(R"("code":-32000,"message":"insufficient funds: have 0, need 21000")"),
              std::string::npos)
        << *raw;
  }

  const std::string fresh = "0x" + std::string(39, '0') + "9";
  auto paid = testutil::HttpPost(
      port, R"({"jsonrpc":"2.0","method":"orvane_faucet","params":[")" + fresh + R"("],"id":2})");
  ASSERT_OK(paid);
  const std::string balanceReq =
      R"({"jsonrpc":"2.0","method":"orvane_getBalance","params":[")" + fresh + R"("],"id":3})";
  std::string balance;
  for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
    auto r = testutil::HttpPost(port, balanceReq);
    ASSERT_OK(r);
    balance = Result(*r);
    if (balance != "\"0x0\"") break;
  }
  EXPECT_EQ(balance, "\"0xde0b6b3a7640000\"");
  // Searches the whole log, so a failure that the node survived would still fail the test.
  EXPECT_EQ(node->Stderr().find("Failed to"), std::string::npos) << node->Stderr();
  StopNode(*node);
}

}  // namespace
}  // namespace orvane
