// One hostile client against a real node cannot lock honest ones out: sockets held open
// without a request and WebSocket subscribers that never read leave room for honest requests,
// and transactions that can never run (a nonce gap) leave room in the pool for those that can.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/keys.hpp"
#include "load/accounts.hpp"
#include "load/rpc_conn.hpp"
#include "load/socket_crowd.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using load::RpcConn;
using nlohmann::json;
using testutil::Process;

constexpr auto kTimeout = 60s;  // generous: the sanitizer build starts slowly on a busy machine

struct Node {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
};

Node StartNode(const testutil::TempDir& dir) {
  Node n;
  n.port = testutil::FreeLoopbackPort();
  auto p = Process::Start(ORVANE_NODE_BIN,
                          {"-datadir", dir.str() + "/data", "-listen", "127.0.0.1:0", "-rpc",
                           "127.0.0.1:" + std::to_string(n.port), "-web", "", "-period", "1"});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  if (p) n.process = std::move(*p);
  return n;
}

void Stop(Process& p) {
  EXPECT_OK(p.Signal(SIGINT));
  auto status = p.Wait(kTimeout);
  EXPECT_TRUE(status.has_value() && status->Success())
      << (status ? status->String() : status.error().message()) << "\n"
      << p.Stderr();
}

// 1,100 connections that never send a byte and 1,024 WebSocket subscribers that never read,
// each reopened as soon as the node closes it: honest requests on new connections are still
// answered, WebSockets hold at most half of the node's 1,024 connections, and the silent ones
// are the ones closed to make room.
TEST(LockoutTest, IdleSocketsCannotLockClientsOut) {
  // The crowd and the node (which inherits the limit) each hold over two thousand sockets.
  const uint64_t fds = load::RaiseDescriptorLimit();
  if (fds < 4096) GTEST_SKIP() << "open descriptors are limited to " << fds << " here";
  testutil::TempDir dir;
  Node node = StartNode(dir);
  ASSERT_TRUE(node.process);
  ASSERT_TRUE(node.process->WaitForStderr("Block #1 mined", kTimeout)) << node.process->Stderr();

  auto crowd = load::SocketCrowd::Start({.port = node.port,
                                         .silent = 1100,
                                         .subscribers = 1024,
                                         .longest = 90s,
                                         .maxOpened = 400'000});
  ASSERT_OK(crowd);
  // Wait until the WebSockets have their half and the silent sockets are being cycled.
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < deadline &&
         ((*crowd)->Now().refused == 0 || (*crowd)->Now().closed < 1000)) {
    std::this_thread::sleep_for(100ms);
  }
  const auto full = (*crowd)->Now();
  ASSERT_GT(full.refused, 0u) << "the WebSocket share was never reached";
  EXPECT_LE(full.subscribersOpen, 512u);

  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    RpcConn honest(node.port, 10s);  // a new connection each time
    auto head = honest.CallResult("orvane_blockNumber", json::array());
    EXPECT_TRUE(head.has_value()) << i << ": " << (head ? "" : head.error().message());
    answered += head.has_value();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(answered, 10);
  const auto after = (*crowd)->Now();
  EXPECT_GT(after.closed, full.closed) << "the silent sockets were not cycled";
  EXPECT_LE(after.subscribersOpen, 512u);
  (*crowd)->Stop();

  const std::string log = node.process->Stderr();
  EXPECT_NE(log.find("JSON-RPC connections at the limit (1024): the idle longest make room"),
            std::string::npos)
      << log.substr(0, 4000);
  // Blocks went on meanwhile.
  EXPECT_TRUE(node.process->WaitForStderr("Block #3 mined", kTimeout));
  Stop(*node.process);
}

// 160 funded keys send nonces 1 to 17 and never nonce 0. Each key gets 16 of them in and the
// pool a quarter of its 10,000; a sender who pays, and the faucet, are admitted beside them.
TEST(LockoutTest, GappedTransactionsCannotFillThePool) {
  testutil::TempDir dir;
  Node node = StartNode(dir);
  ASSERT_TRUE(node.process);
  ASSERT_TRUE(node.process->WaitForStderr("Block #1 mined", kTimeout)) << node.process->Stderr();
  RpcConn conn(node.port, 30s);
  auto funded = load::FundFromFaucet(conn, 161);
  ASSERT_OK(funded);
  std::vector<load::FundedKey> keys = std::move(*funded);
  const load::FundedKey honest = keys.back();
  keys.pop_back();

  size_t admitted = 0, perSender = 0, poolShare = 0;
  std::string other;
  for (const load::FundedKey& k : keys) {
    for (uint64_t nonce = 1; nonce <= 17; ++nonce) {
      auto r = conn.Call("orvane_sendRawTransaction",
                         json::array({load::SignedTransferHex(k.key, nonce, 1)}));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (!r->error) {
        ++admitted;
      } else if (*r->error == "too many transactions with a nonce gap for sender (16)") {
        ++perSender;
      } else if (*r->error == "mempool full of transactions with a nonce gap (2500)") {
        ++poolShare;
      } else {
        other = *r->error;
      }
    }
  }
  EXPECT_EQ(admitted, 2500u);
  EXPECT_EQ(perSender, 160u - 4u);  // the last keys met the pool's share before their 17th
  EXPECT_EQ(admitted + perSender + poolShare, 160u * 17u) << other;

  // While they wait: the honest sender at any gas price, and the faucet, are admitted.
  auto sent = conn.Call("orvane_sendRawTransaction",
                        json::array({load::SignedTransferHex(honest.key, 0, 1000)}));
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(sent->error) << *sent->error;
  auto fresh = crypto::GenerateKeyPair();
  ASSERT_TRUE(fresh.has_value());
  auto paid = conn.Call("orvane_faucet", json::array({fresh->Address().Hex()}));
  ASSERT_TRUE(paid.has_value());
  EXPECT_FALSE(paid->error) << *paid->error;
  // And both land in a block.
  bool landed = false;
  for (int i = 0; i < 100 && !landed; ++i) {
    auto balance = conn.CallResult("orvane_getBalance", json::array({fresh->Address().Hex()}));
    auto wei = balance ? load::ParseQuantity(*balance) : std::nullopt;
    landed = wei && *wei >= load::kOneTavik;
    if (!landed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(landed);
  auto count = conn.CallResult("orvane_getTransactionCount", json::array({honest.address}));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(load::ParseQuantity(*count), 1u);
  Stop(*node.process);
}

}  // namespace
}  // namespace orvane
