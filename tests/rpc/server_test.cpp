#include "rpc/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "rpc/test_client.hpp"
#include "testutil/testutil.hpp"

namespace orvane::rpc {
namespace {

using rpctest::HttpClient;
using rpctest::PostOnce;
using rpctest::WsClient;
namespace http = rpctest::http;

constexpr const char* kParseError =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null}\n";

void ExpectCors(const rpctest::HttpReply& r) {
  EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(r.headers["Access-Control-Allow-Methods"], "POST, OPTIONS");
  EXPECT_EQ(r.headers["Access-Control-Allow-Headers"], "Content-Type");
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<Server>("127.0.0.1:0", 2);
    srv_->Register("echo", [](std::string_view params) -> Result<json> {
      return json(std::string(params));
    });
    srv_->Register("fail", [](std::string_view) -> Result<json> {
      return Fail(Error::New("something <broke> & failed"));
    });
    srv_->Register("throws", [](std::string_view) -> Result<json> {
      return json::parse("{", nullptr, true);  // nlohmann throws parse_error
    });
    ASSERT_OK(srv_->Start());
    port_ = srv_->Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { srv_->Stop(); }

  std::unique_ptr<Server> srv_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, OptionsAndOtherMethodsOnAnyPath) {
  HttpClient c(port_);
  for (const char* path : {"/", "/rpc", "/a/b?x=1"}) {
    auto r = c.Send(http::verb::options, path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.body, "");
    ExpectCors(r);
  }
  for (auto verb : {http::verb::get, http::verb::put, http::verb::delete_}) {
    auto r = c.Send(verb, "/");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.body, "method not allowed\n");
    ExpectCors(r);
  }
  // HEAD gets the same status and headers without a body, and the connection stays in sync.
  auto head = c.Send(http::verb::head, "/");
  EXPECT_EQ(head.status, 405u);
  EXPECT_EQ(c.Post(R"({"method":"echo","params":[1],"id":1})").body,
            "{\"jsonrpc\":\"2.0\",\"result\":\"[1]\",\"id\":1}\n");
}

TEST_F(ServerTest, MalformedBodiesGetParseErrorAndConnectionStaysUsable) {
  HttpClient c(port_);
  for (const char* body : {"", "[]", R"([{"jsonrpc":"2.0","method":"echo","id":1}])",
                           R"({"jsonrpc":"2.0","method":5,"id":1})", R"({"method":"echo"} {})",
                           "not json"}) {
    auto r = c.Post(body);
    EXPECT_EQ(r.status, 200u) << body;
    EXPECT_EQ(r.body, kParseError) << body;
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
    ExpectCors(r);
  }
  EXPECT_EQ(c.Post(R"({"method":"echo","id":2})").body,
            "{\"jsonrpc\":\"2.0\",\"result\":\"\",\"id\":2}\n");
}

TEST_F(ServerTest, DispatchAndIdRules) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"echo","params":["a"],"id":7})",
       R"({"jsonrpc":"2.0","result":"[\"a\"]","id":7})"},
      {R"({"method":"echo","params":{"k":"v"},"id":"req-1"})",
       R"({"jsonrpc":"2.0","result":"{\"k\":\"v\"}","id":"req-1"})"},
      {R"({"jsonrpc":"1.0","method":"echo"})", R"({"jsonrpc":"2.0","result":"","id":null})"},
      {R"({"method":"echo","id":9007199254740993})",
       R"({"jsonrpc":"2.0","result":"","id":9007199254740992})"},
      {R"({"method":"echo","id":1e21})", R"({"jsonrpc":"2.0","result":"","id":1e+21})"},
      {R"({"method":"echo","id":-2.50})", R"({"jsonrpc":"2.0","result":"","id":-2.5})"},
      {R"({"method":"nope","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: nope"},"id":1})"},
      {R"({"method":"Echo","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: Echo"},"id":1})"},
      {R"({"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: "},"id":1})"},
      {R"({"method":"orvane_subscribe","params":["newHeads"],"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: orvane_subscribe"},"id":1})"},
      {R"({"method":"fail","id":[1,"x"]})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"something \u003cbroke\u003e \u0026 failed"},"id":[1,"x"]})"},
  };
  HttpClient c(port_);
  for (const auto& tc : cases) {
    auto r = c.Post(tc.body, "/rpc");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, std::string(tc.want) + "\n") << tc.body;
  }
  // An exception escaping a method becomes an error reply, not a dead server.
  auto r = c.Post(R"({"method":"throws","id":1})");
  EXPECT_NE(r.body.find("\"code\":-32000"), std::string::npos) << r.body;
  EXPECT_EQ(c.Post(R"({"method":"echo","id":3})").status, 200u);
}

TEST_F(ServerTest, PipelinedAndContinuedRequests) {
  HttpClient c(port_);
  std::string one = R"({"method":"echo","id":1})";
  std::string two = R"({"method":"echo","id":2})";
  auto request = [](const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  ASSERT_TRUE(c.WriteRaw(request(one) + request(two)));
  EXPECT_EQ(c.Read().body, "{\"jsonrpc\":\"2.0\",\"result\":\"\",\"id\":1}\n");
  EXPECT_EQ(c.Read().body, "{\"jsonrpc\":\"2.0\",\"result\":\"\",\"id\":2}\n");

  // A client that waits for "100 Continue" before sending its body is not left waiting.
  ASSERT_TRUE(c.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                         std::to_string(one.size()) + "\r\n\r\n"));
  auto cont = c.Read();
  EXPECT_EQ(cont.status, 100u);
  ASSERT_TRUE(c.WriteRaw(one));
  EXPECT_EQ(c.Read().body, "{\"jsonrpc\":\"2.0\",\"result\":\"\",\"id\":1}\n");

  // HTTP/1.0 without keep-alive gets its answer and then the connection closes.
  HttpClient old(port_);
  ASSERT_TRUE(old.WriteRaw("POST / HTTP/1.0\r\nContent-Length: " + std::to_string(one.size()) +
                           "\r\n\r\n" + one));
  EXPECT_EQ(old.Read().status, 200u);
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(ServerTest, OversizedBodyRefusedWithoutReadingIt) {
  HttpClient c(port_);
  // Only the header is sent: the refusal must come before any of the body.
  ASSERT_TRUE(c.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 413u);
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(c.ClosedByPeer());

  // A body of exactly the limit is still read (and here fails to parse as a request).
  // Bodies well above common defaults (1 MiB) but under the limit are served.
  std::string padded = R"({"method":"echo","id":1})" + std::string(3 << 19, ' ');
  EXPECT_EQ(PostOnce(port_, padded).body, "{\"jsonrpc\":\"2.0\",\"result\":\"\",\"id\":1}\n");

  // So is a chunked upload whose chunk announces more than the limit.
  HttpClient chunked(port_);
  ASSERT_TRUE(chunked.WriteRaw(fmt::format(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{}\r\n{:x}\r\n",
      std::string(16, ' '), kMaxRequestBytes)));
  EXPECT_EQ(chunked.Read().status, 413u);
}

TEST_F(ServerTest, WebSocketSubscribeAndDispatch) {
  WsClient ws(port_);
  EXPECT_EQ(ws.Call(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newHeads"],"id":1})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
  EXPECT_EQ(ws.Call(R"({"method":"orvane_subscribe","params":["logs","x"],"id":"b"})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":"b"})");
  // Params that are not a list of text subscribe to nothing, but still answer.
  EXPECT_EQ(ws.Call(R"({"method":"orvane_subscribe","params":[5],"id":2})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":2})");
  EXPECT_EQ(ws.Call(R"({"method":"orvane_subscribe","id":3})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":3})");
  EXPECT_EQ(srv_->Subscriptions().Topics("sub_1"), (std::vector<std::string>{"logs", "newHeads"}));

  // Other methods go through the same dispatch as HTTP, without a trailing newline.
  EXPECT_EQ(ws.Call(R"({"method":"echo","params":[1],"id":4})"),
            R"({"jsonrpc":"2.0","result":"[1]","id":4})");
  EXPECT_EQ(ws.Call(R"({"method":"missing","id":5})"),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: missing"},"id":5})");

  // Garbage gets no reply; the next request is answered. Binary frames count as text.
  ws.Send("this is not json");
  ws.Send("[1,2]");
  ws.Send(R"({"method":"echo","id":6})", /*binary=*/true);
  EXPECT_EQ(ws.Read(), R"({"jsonrpc":"2.0","result":"","id":6})");

  WsClient second(port_);
  EXPECT_EQ(second.Call(R"({"method":"orvane_subscribe","params":["a"],"id":1})"),
            R"({"jsonrpc":"2.0","result":"sub_2","id":1})");
  EXPECT_EQ(srv_->Subscriptions().Len(), 2u);
}

TEST_F(ServerTest, WebSocketConnectionsEndCleanly) {
  {
    WsClient ws(port_);
    EXPECT_EQ(ws.Call(R"({"method":"orvane_subscribe","params":["a"],"id":1})"),
              R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
    ws.Stream().close(rpctest::websocket::close_code::normal);
  }
  {
    // A client that vanishes mid-message: half a frame, then the socket goes away.
    WsClient ws(port_);
    ws.Call(R"({"method":"echo","id":1})");
    auto& sock = rpctest::beast::get_lowest_layer(ws.Stream()).socket();
    const unsigned char partial[] = {0x81, 0xfe, 0x01, 0x00, 1, 2, 3, 4, 'x'};
    rpctest::net::write(sock, rpctest::net::buffer(partial, sizeof partial));
  }
  // The registry forgets both connections once the server notices they are gone.
  for (int i = 0; i < 200 && srv_->Subscriptions().Len() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(srv_->Subscriptions().Len(), 0u);

  // A refused handshake on /ws is answered with an error status and takes no id.
  auto refused = PostOnce(port_, R"({"method":"echo","id":1})", "/ws");
  EXPECT_GE(refused.status, 400u);
  WsClient next(port_);
  EXPECT_EQ(next.Call(R"({"method":"orvane_subscribe","id":1})"),
            R"({"jsonrpc":"2.0","result":"sub_3","id":1})");
}

TEST_F(ServerTest, OversizedWebSocketMessageClosesOnlyThatConnection) {
  WsClient big(port_);
  std::string msg(kMaxRequestBytes + 1, ' ');
  big.Send(msg);
  EXPECT_FALSE(big.Read().has_value());

  WsClient other(port_);
  EXPECT_EQ(other.Call(R"({"method":"echo","id":1})"), R"({"jsonrpc":"2.0","result":"","id":1})");
}

TEST_F(ServerTest, HandlersRunConcurrentlyAndOutsideTheTableLock) {
  std::promise<void> released;
  auto released_future = released.get_future().share();
  srv_->Register("wait", [released_future](std::string_view) -> Result<json> {
    if (released_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return Fail(Error::New("never released"));
    }
    return json("released");
  });
  // Registering from inside a method would deadlock if the table lock were held.
  srv_->Register("release", [this, &released](std::string_view) -> Result<json> {
    srv_->Register("late", [](std::string_view) -> Result<json> { return json(1); });
    released.set_value();
    return json(true);
  });
  auto waiting = std::async(std::launch::async, [this] {
    return PostOnce(port_, R"({"method":"wait","id":1})").body;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(PostOnce(port_, R"({"method":"release","id":2})").body,
            "{\"jsonrpc\":\"2.0\",\"result\":true,\"id\":2}\n");
  EXPECT_EQ(waiting.get(), "{\"jsonrpc\":\"2.0\",\"result\":\"released\",\"id\":1}\n");
  EXPECT_EQ(PostOnce(port_, R"({"method":"late","id":3})").body,
            "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":3}\n");
}

TEST_F(ServerTest, StopClosesListenerAndConnections) {
  HttpClient keep(port_);
  EXPECT_EQ(keep.Post(R"({"method":"echo","id":1})").status, 200u);
  WsClient ws(port_);
  EXPECT_EQ(ws.Call(R"({"method":"echo","id":1})"), R"({"jsonrpc":"2.0","result":"","id":1})");

  srv_->Stop();
  EXPECT_EQ(srv_->Port(), 0);
  EXPECT_TRUE(keep.ClosedByPeer());
  EXPECT_FALSE(ws.Read().has_value());
  EXPECT_THROW(HttpClient refused(port_), boost::system::system_error);
  srv_->Stop();  // a second stop is harmless
}

TEST(ServerIdleTest, SilentConnectionsAreClosed) {
  Server srv("127.0.0.1:0", 1);
  srv.SetIdleTimeout(std::chrono::milliseconds(300));
  srv.Register("echo", [](std::string_view) -> Result<json> { return json(1); });
  ASSERT_OK(srv.Start());

  // A keep-alive connection is closed once it has been idle for the time-out.
  HttpClient http(srv.Port());
  EXPECT_EQ(http.Post(R"({"method":"echo","id":1})").status, 200u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(http.ClosedByPeer(std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

  // So is a connection that never completes its request header.
  HttpClient slow(srv.Port());
  ASSERT_TRUE(slow.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.ClosedByPeer(std::chrono::seconds(5)));

  // A WebSocket peer that answers no ping is dropped and forgotten.
  WsClient ws(srv.Port());
  EXPECT_EQ(ws.Call(R"({"method":"orvane_subscribe","id":1})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(srv.Subscriptions().Len(), 0u);
  srv.Stop();
}

TEST(ServerListenTest, TakenPortIsLoggedAndNotReturned) {
  Server first("127.0.0.1:0", 1);
  ASSERT_OK(first.Start());
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());

  Server second(addr, 1);
  testing::internal::CaptureStderr();
  EXPECT_OK(second.Start());
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("RPC server listening on " + addr), std::string::npos) << logged;
  EXPECT_NE(logged.find("RPC server error: "), std::string::npos) << logged;
  EXPECT_EQ(second.Port(), 0);
  second.Stop();

  // The first server is unaffected.
  EXPECT_EQ(PostOnce(first.Port(), R"({"method":"x","id":1})").status, 200u);

  Server bad("no-port-here", 1);
  testing::internal::CaptureStderr();
  EXPECT_OK(bad.Start());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("RPC server error: "), std::string::npos);
}

TEST(ServerListenTest, EmptyHostListensOnEveryInterface) {
  Server srv(":0", 1);
  ASSERT_OK(srv.Start());
  ASSERT_NE(srv.Port(), 0);
  EXPECT_EQ(PostOnce(srv.Port(), R"({"method":"x","id":1})").status, 200u);
}

TEST(SubscriptionManagerTest, IdsGrowAndUnknownIdsAreIgnored) {
  SubscriptionManager m;
  EXPECT_EQ(m.AddConnection(), "sub_1");
  EXPECT_EQ(m.AddConnection(), "sub_2");
  m.RemoveConnection("sub_1");
  m.RemoveConnection("sub_9");
  m.Subscribe("sub_1", "gone");
  m.Subscribe("sub_2", "t");
  m.Subscribe("sub_2", "t");
  EXPECT_EQ(m.AddConnection(), "sub_3");
  EXPECT_TRUE(m.Topics("sub_1").empty());
  EXPECT_EQ(m.Topics("sub_2"), std::vector<std::string>{"t"});
  EXPECT_EQ(m.Len(), 2u);
}

}  // namespace
}  // namespace orvane::rpc
