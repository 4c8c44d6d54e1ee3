// A node core with its JSON-RPC server on a free loopback port, spoken to over real HTTP and
// WebSocket connections while blocks are produced.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvane-node/node.hpp"
#include "core/common/hex.hpp"
#include "rpc/api.hpp"
#include "rpc/notifier.hpp"
#include "rpc/server.hpp"
#include "rpc/test_client.hpp"
#include "testutil/test_node.hpp"
#include "testutil/testutil.hpp"

namespace orvane::rpc {
namespace {

using rpctest::HttpClient;
using rpctest::PostOnce;
using rpctest::WsClient;

class RpcNodeTest : public ::testing::Test {
 protected:
  // The methods are registered before Start, so the server has its whole table when the first
  // connection arrives. Port 0 asks the system for a free port, so the real number can be read
  // from Port() only once Start has bound it.
  void SetUp() override {
    node_ = testutil::NewTestNode(dir_);
    ASSERT_TRUE(node_);
    // The null argument is the transaction index, so this fixture cannot answer lookups by
    // transaction hash. The faucet key is passed as a pointer into the node's own keys, so the
    // node has to outlive the API.
    api_ = std::make_unique<API>(node_->Chain(), node_->State(), node_->Mempool(), nullptr,
                                 node_->Engine(), &*node_->Keys().faucet);
    srv_ = std::make_unique<Server>("127.0.0.1:0");
    api_->RegisterAll(srv_->Methods());
    ASSERT_OK(srv_->Start());
    port_ = srv_->Port();
    ASSERT_NE(port_, 0);
  }
  // GoogleTest runs TearDown even when an assertion in SetUp ended it early, so srv_ may still be
  // null here.
  void TearDown() override {
    if (srv_) srv_->Stop();
  }

  // The result of a call over a fresh HTTP connection (null on an error reply).
  json Call(const std::string& method, const std::string& params) {
    // The params text is pasted into the request unquoted, so callers pass finished JSON such as
    // [1] or ["latest"].
    auto r = PostOnce(port_, R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" +
                                 params + R"(,"id":1})");
    EXPECT_EQ(r.status, 200u);
    // The last argument turns parse exceptions off: a malformed body gives a discarded value
    // instead of a throw at this point.
    json doc = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(doc.contains("error")) << method << " " << params << ": " << r.body;
    return doc.value("result", json());
  }

  // Members are destroyed in reverse order: the server first, then the API registered on it, then
  // the node the API was built from, and the temporary directory last. Keep this order when adding
  // a member.
  testutil::TempDir dir_;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<API> api_;
  std::unique_ptr<Server> srv_;
  uint16_t port_ = 0;
};

TEST_F(RpcNodeTest, FaucetPaymentsShowAfterTheNextBlock) {
  // The body is compared byte for byte, including the newline that ends an HTTP reply. The
  // WebSocket replies expected further down have no such newline.
  EXPECT_EQ(PostOnce(port_, R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})").body,
            "{\"jsonrpc\":\"2.0\",\"result\":\"0x0\",\"id\":1}\n");
  types::Address a, b;
  a.bytes.fill(0xa1);
  b.bytes.fill(0xb2);
  // Two recipients within one block period: both are paid.
  EXPECT_EQ(Call("orvane_faucet", "[\"" + a.Hex() + "\"]")["amount"], "1 TAVIK");
  EXPECT_EQ(Call("orvane_faucet", "[\"" + b.Hex() + "\"]")["amount"], "1 TAVIK");
  // The payment is still waiting in the pool, and balances are read from the state that blocks
  // change.
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + a.Hex() + "\"]"), "0x0");

  node_->Tick();
  EXPECT_EQ(Call("orvane_blockNumber", "[]"), "0x1");
  // 0xde0b6b3a7640000 is 10^18, the amount the faucet reports as 1 TAVIK.
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + a.Hex() + "\"]"), "0xde0b6b3a7640000");
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + b.Hex() + "\"]"), "0xde0b6b3a7640000");
  json block = Call("orvane_getBlockByNumber", R"(["latest"])");
  EXPECT_EQ(block["txCount"], 2);
}

TEST_F(RpcNodeTest, WalletStyleSendsWithPendingNonces) {
  const auto& key = *node_->Keys().faucet;
  std::string from = "\"" + key.Address().Hex() + "\"";
  types::Address to;
  to.bytes.fill(0x77);
  std::vector<std::string> hashes;
  // Two quick sends, each asking for the next nonce first, as the wallet does.
  for (int i = 0; i < 2; ++i) {
    // "pending" counts pooled transactions too, so the rounds read 0x0 and then 0x1 with no block
    // in between. Without it both sends would get nonce 0.
    std::string nonceText = Call("orvane_getTransactionCount", "[" + from + ",\"pending\"]");
    types::Transaction tx;
    tx.From = key.Address();
    tx.To = to;
    tx.Value = BigInt(5);
    tx.Nonce = std::stoull(nonceText.substr(2), nullptr, 16);
    tx.GasLimit = 21000;
    tx.GasPrice = 1;
    // Signing comes last because the signature is made over the hash of the other fields; changing
    // one of them afterwards would leave the signature for a different hash.
    tx.Signature = crypto::Sign(key, types::TxHash(tx));
    auto enc = types::Encode(tx);
    ASSERT_OK(enc);
    hashes.push_back(Call("orvane_sendRawTransaction", "[\"0x" + HexEncode(*enc) + "\"]"));
    EXPECT_EQ(hashes.back(), types::TxHash(tx).Hex());
  }
  node_->Tick();
  // Two transfers of 5 make 10, which is 0xa.
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + to.Hex() + "\"]"), "0xa");
  EXPECT_EQ(Call("orvane_getTransactionCount", "[" + from + "]"), "0x2");
  json block = Call("orvane_getBlockByNumber", "[1]");
  // The block lists the hashes in the order sent, which is also the nonce order of this one
  // sender.
  EXPECT_EQ(block["transactions"], json(hashes));
}

TEST_F(RpcNodeTest, WebSocketAndHttpSideBySide) {
  WsClient ws(port_);
  // A kind that never notifies is refused rather than left silent.
  EXPECT_EQ(
      ws.Call(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newHeads"],"id":1})"),
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"unknown subscription kind \"newHeads\": want \"newBlocks\", \"pendingTransactions\" or \"logs\""},"id":1})");
  // The refused subscription used up no number, so the first accepted one is sub_1.
  EXPECT_EQ(
      ws.Call(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newBlocks"],"id":1})"),
      R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":2})"),
            R"({"jsonrpc":"2.0","result":"0x0","id":2})");
  // Over HTTP the method itself is unknown, so the reply is -32601 and the bad kind in params is
  // not looked at. On the WebSocket the same kind gave -32000.
  EXPECT_EQ(PostOnce(port_, R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newHeads"],"id":3})")
                .body,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"method not found: "
            "orvane_subscribe\"},\"id\":3}\n");
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","method":"orvane_getValidators","id":4})"),
            R"({"jsonrpc":"2.0","result":[{"address":")" + node_->Keys().validator.Address().Hex() +
                R"(","online":true,"stake":100000}],"id":4})");
}

TEST_F(RpcNodeTest, ServesWhileBlocksAreProduced) {
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done) {
      node_->Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  std::atomic<int> paid{0};
  for (int c = 0; c < 4; ++c) {
    // The client number is captured by value because the loop goes on changing c while the threads
    // run. The counters and the port are reached by reference, which holds because all clients are
    // joined before the test reads the totals.
    clients.emplace_back([&, c] {
      HttpClient http(port_);
      types::Address me;
      me.bytes.fill(static_cast<uint8_t>(0x10 + c));
      std::string p = "[\"" + me.Hex() + "\"]";
      for (int i = 0; i < 30; ++i) {
        auto r = http.Post(R"({"jsonrpc":"2.0","method":"orvane_getBalance","params":)" + p +
                           R"(,"id":1})");
        if (r.status == 200 && r.body.find("\"result\":\"0x") != std::string::npos) ++answered;
        // This holds for i = 0, 10 and 20, so each of the four clients asks for three payments.
        if (i % 10 == 0) {
          auto f = http.Post(R"({"jsonrpc":"2.0","method":"orvane_faucet","params":)" + p +
                             R"(,"id":2})");
          if (f.body.find("1 TAVIK") != std::string::npos) ++paid;
        }
        auto b = http.Post(R"({"jsonrpc":"2.0","method":"orvane_getBlockByNumber","params":["latest"],"id":3})");
        if (b.body.find("\"hash\":\"0x") != std::string::npos) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Every payment made during production lands in a later block.
  ASSERT_TRUE([&] {
    // Polls for up to 5 seconds (500 waits of 10 ms). The producer must still be ticking here,
    // since only a new block empties the pool, which is why done is set afterwards.
    for (int i = 0; i < 500 && node_->Mempool().Len() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return node_->Mempool().Len() == 0;
  }());
  done = true;
  producer.join();
  // Each round counts one balance reply and one block reply, 240 in all; faucet replies go to paid
  // instead.
  EXPECT_EQ(answered.load(), 4 * 30 * 2);
  EXPECT_EQ(paid.load(), 4 * 3);
  BigInt total;
  for (int c = 0; c < 4; ++c) {
    types::Address me;
    me.bytes.fill(static_cast<uint8_t>(0x10 + c));
    total += node_->State().GetBalance(me);
  }
  // Twelve payments of 10^18 each. A payment lost or run twice while blocks were being made would
  // change the sum.
  EXPECT_EQ(total, BigInt(12) * BigInt::Pow(10, 18));
  EXPECT_GT(node_->Chain().Height(), 1u);
}

TEST_F(RpcNodeTest, NotificationsFollowTheChainAndThePool) {
  // The two hooks below capture this local by reference, so they are cleared at the end of the
  // test, before it goes out of scope.
  Notifier notifier(srv_->Subscriptions());
  node_->SetBlockAnnouncer([&](const types::Block& b) { notifier.NewBlock(b); });
  node_->Mempool().SetAdmitListener([&](const mempool::Mempool::TxRef&, const types::Hash& h) { notifier.PendingTransaction(h); });
  WsClient ws(port_);
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newBlocks"],"id":1})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
  // Both kinds on this connection answer with the id sub_1, so the notices below are told apart by
  // the order in which they are caused, not by id.
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["pendingTransactions"],"id":2})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":2})");

  types::Address to;
  to.bytes.fill(0x42);
  std::string txHash = Call("orvane_faucet", "[\"" + to.Hex() + "\"]")["txHash"];
  // If no message arrives, the text "null" stands in, so the comparisons below fail cleanly
  // instead of reading an empty optional.
  json pending = json::parse(ws.Read().value_or("null"), nullptr, false);
  EXPECT_EQ(pending["method"], "orvane_subscription");
  EXPECT_EQ(pending["params"]["subscription"], "sub_1");
  EXPECT_EQ(pending["params"]["result"], txHash);

  for (uint64_t height = 1; height <= 2; ++height) {
    // One tick is followed by one read. The pool notice was taken off the socket above, so the
    // next message has to be the block's.
    node_->Tick();
    json head = json::parse(ws.Read().value_or("null"), nullptr, false);
    EXPECT_EQ(head["params"]["subscription"], "sub_1");
    // A newBlocks notice carries the same view of the block that orvane_getBlockByNumber returns
    // for its height.
    EXPECT_EQ(head["params"]["result"], Call("orvane_getBlockByNumber", "[" + std::to_string(height) + "]"));
  }
  node_->SetBlockAnnouncer(nullptr);
  node_->Mempool().SetAdmitListener(nullptr);
}

// The node keeps producing on time and an honest call is answered within 50 ms (best of three,
// against a busy machine) while hostile clients try to make it hold request memory.
void ExpectNodeStillServes(node::Node& n, uint16_t port) {
  auto t0 = std::chrono::steady_clock::now();
  uint64_t before = n.Chain().Height();
  n.Tick();
  // Exactly one block more, so this helper must not run beside another thread that ticks the node.
  EXPECT_EQ(n.Chain().Height(), before + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Starting from the largest duration lets the first sample replace it. Each sample includes
  // opening a new connection.
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto c0 = std::chrono::steady_clock::now();
    auto r = PostOnce(port, R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})");
    EXPECT_EQ(r.status, 200u);
    best = std::min(best, std::chrono::steady_clock::now() - c0);
  }
  EXPECT_LT(best, std::chrono::milliseconds(50));
}

// The attacks that took the node's memory with a 64 MiB budget scaled down to a 4 MiB one,
// through the same code: stalled bodies sent almost whole, WebSocket messages sent almost
// whole, headers that never end.
TEST_F(RpcNodeTest, RequestMemoryStaysWithinTheBudgetUnderAttack) {
  constexpr size_t kBudget = 4 << 20;
  // The fixture's server is replaced by one with a small budget. The budget and the methods are
  // set before Start, and port_ is updated because the new server listens on another port.
  srv_->Stop();
  srv_ = std::make_unique<Server>("127.0.0.1:0", 2);
  srv_->SetRequestBudget(kBudget);
  api_->RegisterAll(srv_->Methods());
  ASSERT_OK(srv_->Start());
  port_ = srv_->Port();
  auto waitSettled = [&] {
    // The pause gives the server time to take in what was just written before its count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(srv_->Budget().Used(), kBudget);
  };

  {
    // 15 bodies of 1 MiB, each sent but for its last byte.
    std::vector<std::unique_ptr<HttpClient>> bodies;
    int refused = 0;
    for (int i = 0; i < 15; ++i) {
      auto c = std::make_unique<HttpClient>(port_);
      std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(1 << 20) + "\r\n\r\n";
      (void)c->WriteRaw(head + std::string((1 << 20) - 1, ' '));
      // Keeping the clients in the vector holds their connections open, so all the unfinished
      // requests press on the budget at once.
      bodies.push_back(std::move(c));
    }
    waitSettled();
    for (auto& c : bodies) refused += c->Read(std::chrono::milliseconds(200)).status == 503;
    // A 4 MiB budget has room for at most four bodies of 1 MiB, so at least 15 - 4 = 11 must be
    // turned away with 503.
    EXPECT_GE(refused, 11);
    ExpectNodeStillServes(*node_, port_);
  }
  {
    // 5 WebSocket messages of 1 MiB in one frame, each but for its last byte (mask key 0).
    std::vector<std::unique_ptr<WsClient>> sockets;
    int closed = 0;
    for (int i = 0; i < 5; ++i) {
      auto ws = std::make_unique<WsClient>(port_);
      std::string frame = {'\x82', '\xff', 0, 0, 0, 0, 0, '\x10', 0, 0, 0, 0, 0, 0};
      frame += std::string((1 << 20) - 1, ' ');
      // The frame goes to the socket beneath the WebSocket stream, because the library's own write
      // would send a complete message.
      auto& sock = rpctest::beast::get_lowest_layer(ws->Stream()).socket();
      // With an error code the write does not throw when the server closes the connection halfway
      // through. The outcome is judged by the close code read later.
      boost::system::error_code ec;
      rpctest::net::write(sock, rpctest::net::buffer(frame), ec);
      sockets.push_back(std::move(ws));
    }
    waitSettled();
    for (auto& ws : sockets) {
      // Those still being read hold their share until their deadline; a short wait tells them apart.
      ws->Stream().set_option(rpctest::websocket::stream_base::timeout{
          std::chrono::milliseconds(300), std::chrono::milliseconds(300), false});
      // Counts a socket only if the read failed and the server gave close code 1013, "try again
      // later". A read that merely timed out does not count.
      closed += !ws->Read().has_value() && ws->Stream().reason().code == 1013;
    }
    // Five messages of 1 MiB cannot all fit in 4 MiB, so at least one has to be closed.
    EXPECT_GE(closed, 1);
    ExpectNodeStillServes(*node_, port_);
  }
  {
    // 40 headers of 100 KiB that never end.
    std::vector<std::unique_ptr<HttpClient>> headers;
    for (int i = 0; i < 40; ++i) {
      auto c = std::make_unique<HttpClient>(port_);
      (void)c->WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100 << 10, 'a'));
      headers.push_back(std::move(c));
    }
    waitSettled();
    int refused = 0;
    for (auto& c : headers) refused += c->Read(std::chrono::milliseconds(200)).status == 503;
    // The padding adds up to 40 × 100 KiB = 4000 KiB, close to the 4096 KiB budget, so the test
    // asks for a single refusal here.
    EXPECT_GE(refused, 1);
    ExpectNodeStillServes(*node_, port_);
  }
  // All clients were closed at the end of their blocks. The server gets up to 3 seconds to notice
  // and give their memory back, down to 64 KiB rather than to zero.
  for (int i = 0; i < 300 && srv_->Budget().Used() > (64u << 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(srv_->Budget().Used(), 64u << 10);
}

}  // namespace
}  // namespace orvane::rpc
