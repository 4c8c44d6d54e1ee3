// A node core with its JSON-RPC server on a free loopback port, spoken to over real HTTP and
// WebSocket connections while blocks are produced.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvane-node/node.hpp"
#include "core/common/hex.hpp"
#include "rpc/api.hpp"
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
  void SetUp() override {
    node_ = testutil::NewTestNode(dir_);
    ASSERT_TRUE(node_);
    api_ = std::make_unique<API>(node_->Chain(), node_->State(), node_->Mempool(), nullptr,
                                 node_->Engine(), &node_->Keys().faucet);
    srv_ = std::make_unique<Server>("127.0.0.1:0");
    api_->RegisterAll(srv_->Methods());
    ASSERT_OK(srv_->Start());
    port_ = srv_->Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
  }

  // The result of a call over a fresh HTTP connection (null on an error reply).
  json Call(const std::string& method, const std::string& params) {
    auto r = PostOnce(port_, R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" +
                                 params + R"(,"id":1})");
    EXPECT_EQ(r.status, 200u);
    json doc = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(doc.contains("error")) << method << " " << params << ": " << r.body;
    return doc.value("result", json());
  }

  testutil::TempDir dir_;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<API> api_;
  std::unique_ptr<Server> srv_;
  uint16_t port_ = 0;
};

TEST_F(RpcNodeTest, FaucetPaymentsShowAfterTheNextBlock) {
  EXPECT_EQ(PostOnce(port_, R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})").body,
            "{\"jsonrpc\":\"2.0\",\"result\":\"0x0\",\"id\":1}\n");
  types::Address a, b;
  a.bytes.fill(0xa1);
  b.bytes.fill(0xb2);
  // Two recipients within one block period: both are paid.
  EXPECT_EQ(Call("orvane_faucet", "[\"" + a.Hex() + "\"]")["amount"], "1 TAVIK");
  EXPECT_EQ(Call("orvane_faucet", "[\"" + b.Hex() + "\"]")["amount"], "1 TAVIK");
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + a.Hex() + "\"]"), "0x0");

  node_->Tick();
  EXPECT_EQ(Call("orvane_blockNumber", "[]"), "0x1");
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + a.Hex() + "\"]"), "0xde0b6b3a7640000");
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + b.Hex() + "\"]"), "0xde0b6b3a7640000");
  json block = Call("orvane_getBlockByNumber", R"(["latest"])");
  EXPECT_EQ(block["txCount"], 2);
}

TEST_F(RpcNodeTest, WalletStyleSendsWithPendingNonces) {
  const auto& key = node_->Keys().faucet;
  std::string from = "\"" + key.Address().Hex() + "\"";
  types::Address to;
  to.bytes.fill(0x77);
  std::vector<std::string> hashes;
  // Two quick sends, each asking for the next nonce first, as the wallet does.
  for (int i = 0; i < 2; ++i) {
    std::string nonceText = Call("orvane_getTransactionCount", "[" + from + ",\"pending\"]");
    types::Transaction tx;
    tx.From = key.Address();
    tx.To = to;
    tx.Value = BigInt(5);
    tx.Nonce = std::stoull(nonceText.substr(2), nullptr, 16);
    tx.GasLimit = 21000;
    tx.GasPrice = 1;
    tx.Signature = crypto::Sign(key, types::TxHash(tx));
    auto enc = types::Encode(tx);
    ASSERT_OK(enc);
    hashes.push_back(Call("orvane_sendRawTransaction", "[\"0x" + HexEncode(*enc) + "\"]"));
    EXPECT_EQ(hashes.back(), types::TxHash(tx).Hex());
  }
  node_->Tick();
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + to.Hex() + "\"]"), "0xa");
  EXPECT_EQ(Call("orvane_getTransactionCount", "[" + from + "]"), "0x2");
  json block = Call("orvane_getBlockByNumber", "[1]");
  EXPECT_EQ(block["transactions"], json(hashes));
}

TEST_F(RpcNodeTest, WebSocketAndHttpSideBySide) {
  WsClient ws(port_);
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newHeads"],"id":1})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":2})"),
            R"({"jsonrpc":"2.0","result":"0x0","id":2})");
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
    clients.emplace_back([&, c] {
      HttpClient http(port_);
      types::Address me;
      me.bytes.fill(static_cast<uint8_t>(0x10 + c));
      std::string p = "[\"" + me.Hex() + "\"]";
      for (int i = 0; i < 30; ++i) {
        auto r = http.Post(R"({"jsonrpc":"2.0","method":"orvane_getBalance","params":)" + p +
                           R"(,"id":1})");
        if (r.status == 200 && r.body.find("\"result\":\"0x") != std::string::npos) ++answered;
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
    for (int i = 0; i < 500 && node_->Mempool().Len() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return node_->Mempool().Len() == 0;
  }());
  done = true;
  producer.join();
  EXPECT_EQ(answered.load(), 4 * 30 * 2);
  EXPECT_EQ(paid.load(), 4 * 3);
  BigInt total;
  for (int c = 0; c < 4; ++c) {
    types::Address me;
    me.bytes.fill(static_cast<uint8_t>(0x10 + c));
    total += node_->State().GetBalance(me);
  }
  EXPECT_EQ(total, BigInt(12) * BigInt::Pow(10, 18));
  EXPECT_GT(node_->Chain().Height(), 1u);
}

}  // namespace
}  // namespace orvane::rpc
