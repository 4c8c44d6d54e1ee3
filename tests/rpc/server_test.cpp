#include "rpc/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "rpc/api.hpp"
#include "rpc/notifier.hpp"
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
    srv_->Register(
        "echo", [](std::string_view params) -> Result<json> { return json(std::string(params)); });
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
  for (const char* body :
       {"", "[]", R"([{"jsonrpc":"2.0","method":"echo","id":1}])",
        R"({"jsonrpc":"2.0","method":5,"id":1})", R"({"method":"echo"} {})", "not json"}) {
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
  EXPECT_EQ(
      ws.Call(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newBlocks"],"id":1})"),
      R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
  EXPECT_EQ(
      ws.Call(R"({"method":"orvane_subscribe","params":["pendingTransactions","x"],"id":"b"})"),
      R"({"jsonrpc":"2.0","result":"sub_1","id":"b"})");
  // A kind that produces no notifications, or params that name none, are refused.
  const std::string unknown =
      R"(unknown subscription kind \"{}\": want \"newBlocks\", \"pendingTransactions\" or \"logs\")";
  for (const auto& [request, kind] : std::vector<std::pair<std::string, std::string>>{
           {R"({"method":"orvane_subscribe","params":["newHeads"],"id":2})", "newHeads"},
           {R"({"method":"orvane_subscribe","params":[5],"id":2})", ""},
           {R"({"method":"orvane_subscribe","id":2})", ""},
       }) {
    EXPECT_EQ(ws.Call(request), R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")" +
                                    fmt::format(fmt::runtime(unknown), kind) + R"("},"id":2})");
  }
  EXPECT_EQ(srv_->Subscriptions().Topics("sub_1"),
            (std::vector<std::string>{"newBlocks", "pendingTransactions"}));

  // Other methods go through the same dispatch as HTTP, without a trailing newline.
  EXPECT_EQ(ws.Call(R"({"method":"echo","params":[1],"id":4})"),
            R"({"jsonrpc":"2.0","result":"[1]","id":4})");
  EXPECT_EQ(
      ws.Call(R"({"method":"missing","id":5})"),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: missing"},"id":5})");

  // What is no request gets the parse error, as over HTTP, and the connection stays usable.
  // Binary frames count as text.
  for (const char* bad : {"this is not json", "[1,2]", R"([{"method":"echo","id":1}])",
                          R"({"method":5,"id":1})", ""}) {
    EXPECT_EQ(ws.Call(bad),
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})")
        << bad;
  }
  ws.Send(R"({"method":"echo","id":6})", /*binary=*/true);
  EXPECT_EQ(ws.Read(), R"({"jsonrpc":"2.0","result":"","id":6})");

  WsClient second(port_);
  EXPECT_EQ(second.Call(R"({"method":"orvane_subscribe","params":["newBlocks"],"id":1})"),
            R"({"jsonrpc":"2.0","result":"sub_2","id":1})");
  EXPECT_EQ(srv_->Subscriptions().Len(), 2u);
}

TEST_F(ServerTest, WebSocketConnectionsEndCleanly) {
  {
    WsClient ws(port_);
    EXPECT_EQ(ws.Call(R"({"method":"orvane_subscribe","params":["newBlocks"],"id":1})"),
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
  EXPECT_EQ(next.Call(R"({"method":"orvane_subscribe","params":["newBlocks"],"id":1})"),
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
  auto waiting = std::async(std::launch::async,
                            [this] { return PostOnce(port_, R"({"method":"wait","id":1})").body; });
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
  Limits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  limits.header_timeout = std::chrono::milliseconds(300);
  srv.SetLimits(limits);
  srv.Register("echo", [](std::string_view) -> Result<json> { return json(1); });
  ASSERT_OK(srv.Start());

  // A keep-alive connection is closed once it has been idle for the time-out.
  HttpClient http(srv.Port());
  EXPECT_EQ(http.Post(R"({"method":"echo","id":1})").status, 200u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(http.ClosedByPeer(std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

  // A WebSocket peer that answers no ping is dropped and forgotten.
  WsClient ws(srv.Port());
  EXPECT_EQ(ws.Call(R"({"method":"orvane_subscribe","params":["newBlocks"],"id":1})"),
            R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(srv.Subscriptions().Len(), 0u);
  srv.Stop();
}

// Each phase of a request has its own deadline, apart from the idle time-out: a header that
// never ends and a body that stalls are cut off long before an idle connection would be.
TEST(ServerLimitsTest, HeaderAndBodyDeadlines) {
  Server srv("127.0.0.1:0", 1);
  Limits limits;
  limits.idle_timeout = std::chrono::seconds(30);
  limits.header_timeout = std::chrono::milliseconds(300);
  limits.body_timeout = std::chrono::milliseconds(300);
  srv.SetLimits(limits);
  srv.Register("echo", [](std::string_view) -> Result<json> { return json(1); });
  ASSERT_OK(srv.Start());

  // A keep-alive connection between requests has the idle time-out.
  HttpClient idle(srv.Port());
  EXPECT_EQ(idle.Post(R"({"method":"echo","id":1})").status, 200u);
  auto t0 = std::chrono::steady_clock::now();
  HttpClient header(srv.Port());
  ASSERT_TRUE(header.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\n"));
  HttpClient body(srv.Port());
  ASSERT_TRUE(body.WriteRaw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"me"));
  // The first header is due within the time-out of the accept: a connection that sends
  // nothing goes as soon, and one that starts late has only the rest of it.
  HttpClient silent(srv.Port());
  HttpClient late(srv.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(late.WriteRaw("POST / HTTP/1.1\r\n"));
  for (HttpClient* c : {&header, &body, &silent, &late})
    EXPECT_TRUE(c->ClosedByPeer(std::chrono::seconds(5)));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(500));  // late was not given a fresh 300 ms (550)
  // The idle connection, silent since its answer, is still served.
  EXPECT_EQ(idle.Post(R"({"method":"echo","id":2})").body,
            "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":2}\n");

  // A WebSocket message whose frames stop coming is cut off the same way.
  WsClient ws(srv.Port());
  auto& sock = rpctest::beast::get_lowest_layer(ws.Stream()).socket();
  const unsigned char partial[] = {0x01, 0x83, 1,   2,  3,
                                   4,    'a',  'b', 'c'};  // first of several frames
  rpctest::net::write(sock, rpctest::net::buffer(partial, sizeof partial));
  EXPECT_FALSE(ws.Read().has_value());
}

// A full listener makes room by closing the connection idle the longest: one silent since it
// was accepted, or a keep-alive one between requests. Connections in the middle of a request
// are never taken; when every one is, the new one is closed instead.
TEST(ServerLimitsTest, AFullListenerClosesTheConnectionIdleTheLongest) {
  Server srv("127.0.0.1:0", 1);
  Limits limits;
  limits.max_connections = 3;
  srv.SetLimits(limits);
  srv.Register("echo", [](std::string_view) -> Result<json> { return json(1); });
  ASSERT_OK(srv.Start());
  const std::string partial = "POST / HTTP/1.1\r\nHost: x\r\n";
  testing::internal::CaptureStderr();

  HttpClient kept(srv.Port());
  EXPECT_EQ(kept.Post(R"({"method":"echo","id":1})").status, 200u);
  // Idle from when the server has finished its reply, which may be a moment after the client
  // has read it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpClient busy(srv.Port());
  ASSERT_TRUE(busy.WriteRaw(partial));
  HttpClient silent(srv.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Full: the keep-alive connection, idle the longest, makes room for an honest request.
  EXPECT_EQ(PostOnce(srv.Port(), R"({"method":"echo","id":2})").status, 200u);
  EXPECT_TRUE(kept.ClosedByPeer(std::chrono::seconds(5)));
  // The silent one was not taken: it is still served, and so is the header in progress.
  EXPECT_EQ(silent.Post(R"({"method":"echo","id":3})").status, 200u);
  ASSERT_TRUE(busy.WriteRaw("Content-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(busy.Read().status, 200u);

  // Every connection in the middle of a request: the new one is closed as accepted.
  ASSERT_TRUE(busy.WriteRaw(partial));
  ASSERT_TRUE(silent.WriteRaw(partial));
  HttpClient third(srv.Port());
  ASSERT_TRUE(third.WriteRaw(partial));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpClient refused(srv.Port());
  EXPECT_TRUE(refused.ClosedByPeer(std::chrono::seconds(5)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find("JSON-RPC connections at the limit (3): the idle longest make room for new ones"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("JSON-RPC connection refused: 3 connections open"), std::string::npos) << log;
}

// WebSockets hold at most half of the connections: an upgrade past that is answered 503, and
// plain requests still find room.
TEST(ServerLimitsTest, WebSocketsTakeAtMostHalfTheConnections) {
  Server srv("127.0.0.1:0", 1);
  Limits limits;
  limits.max_connections = 4;
  srv.SetLimits(limits);
  srv.Register("echo", [](std::string_view) -> Result<json> { return json(1); });
  ASSERT_OK(srv.Start());
  WsClient a(srv.Port());
  WsClient b(srv.Port());
  EXPECT_EQ(a.Call(R"({"method":"echo","id":1})"), R"({"jsonrpc":"2.0","result":1,"id":1})");
  EXPECT_EQ(b.Call(R"({"method":"echo","id":1})"), R"({"jsonrpc":"2.0","result":1,"id":1})");
  {
    HttpClient c(srv.Port());
    ASSERT_TRUE(c.WriteRaw(
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    auto r = c.Read();
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "too many WebSocket connections (2)\n");
    EXPECT_EQ(r.headers["Retry-After"], "1");
  }
  HttpClient http(srv.Port());
  EXPECT_EQ(http.Post(R"({"method":"echo","id":2})").status, 200u);
  // A WebSocket that goes makes room for the next.
  a.Stream().close(rpctest::websocket::close_code::normal);
  bool upgraded = false;
  for (int i = 0; i < 100 && !upgraded; ++i) {
    try {
      WsClient next(srv.Port());
      upgraded = !next.Call(R"({"method":"echo","id":3})").empty();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(upgraded);
}

// The node-wide budget with a lowered limit: large stalled bodies hold what they declared,
// the request that would pass the budget gets 503, small calls still go through, and
// everything comes back once the clients are gone.
TEST(ServerLimitsTest, RequestBudgetRefusesWhatWouldPassIt) {
  constexpr size_t kBudget = 256 << 10;
  Server srv("127.0.0.1:0", 1);
  srv.SetRequestBudget(kBudget);
  srv.Register("echo", [](std::string_view) -> Result<json> { return json(1); });
  ASSERT_OK(srv.Start());
  const std::string big =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(150 << 10) + "\r\n\r\n" +
      std::string(10 << 10, ' ');
  {
    HttpClient stalled(srv.Port());
    ASSERT_TRUE(stalled.WriteRaw(big));
    for (int i = 0; i < 200 && srv.Budget().Used() < (150u << 10); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(srv.Budget().Used(), 150u << 10);

    HttpClient second(srv.Port());
    ASSERT_TRUE(second.WriteRaw(big));
    auto r = second.Read();
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.headers["Retry-After"], "1");
    EXPECT_FALSE(r.keep_alive);

    EXPECT_EQ(PostOnce(srv.Port(), R"({"method":"echo","id":1})").status, 200u);
    EXPECT_LE(srv.Budget().Used(), kBudget);

    // A WebSocket message that would pass the budget closes its connection with 1013.
    WsClient ws(srv.Port());
    ws.Send(std::string(120 << 10, ' '));
    EXPECT_FALSE(ws.Read().has_value());
    EXPECT_EQ(ws.Stream().reason().code, 1013);
  }
  for (int i = 0; i < 200 && srv.Budget().Used() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(srv.Budget().Used(), 0u);
}

TEST(ServerListenTest, TakenOrMalformedAddressIsReturned) {
  Server first("127.0.0.1:0", 1);
  ASSERT_OK(first.Start());
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());

  Server second(addr, 1);
  Error err = second.Start();
  EXPECT_EQ(err.message(), "listen: bind " + addr + ": Address already in use");
  EXPECT_EQ(second.Port(), 0);
  second.Stop();

  // The first server is unaffected.
  EXPECT_EQ(PostOnce(first.Port(), R"({"method":"x","id":1})").status, 200u);

  Server bad("no-port-here", 1);
  EXPECT_EQ(bad.Start().message(), "listen: address no-port-here: missing port in address");
}

TEST(ServerListenTest, EmptyHostListensOnEveryInterface) {
  Server srv(":0", 1);
  ASSERT_OK(srv.Start());
  ASSERT_NE(srv.Port(), 0);
  EXPECT_EQ(PostOnce(srv.Port(), R"({"method":"x","id":1})").status, 200u);
}

// A second listener sharing the first one's methods and subscriptions, with routes of its own.
TEST(ServerListenTest, SecondListenerSharesMethodsAndServesItsOwnRoutes) {
  Server rpc("127.0.0.1:0", 1);
  rpc.Register("echo", [](std::string_view) -> Result<json> { return json("shared"); });
  Server web("127.0.0.1:0", rpc, 1);
  web.ServeJsonRpc("/rpc");
  web.Routes().Handle(http::verb::get, "/page/*", [](const HttpRequest& req, HttpResponse& res) {
    res.body() = std::string(RequestPath(req.target()));
  });
  ASSERT_OK(rpc.Start());
  ASSERT_OK(web.Start());

  HttpClient c(web.Port());
  EXPECT_EQ(c.Post(R"({"method":"echo","id":1})", "/rpc").body,
            "{\"jsonrpc\":\"2.0\",\"result\":\"shared\",\"id\":1}\n");
  auto page = c.Send(http::verb::get, "/page/a?x=1");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "/page/a");
  auto head = c.Send(http::verb::head, "/page/abc");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["Content-Length"], "9");
  EXPECT_EQ(c.Send(http::verb::get, "/nowhere").status, 404u);
  EXPECT_EQ(c.Send(http::verb::get, "/rpc").status, 405u);
  EXPECT_EQ(c.Post("{}", "/elsewhere").status, 404u);

  // Ids are handed out as each listener finishes its handshake, in whichever order that is.
  WsClient viaWeb(web.Port());
  WsClient viaRpc(rpc.Port());
  const json webSub =
      json::parse(viaWeb.Call(R"({"method":"orvane_subscribe","params":["newBlocks"],"id":1})"));
  const json rpcSub =
      json::parse(viaRpc.Call(R"({"method":"orvane_subscribe","params":["newBlocks"],"id":1})"));
  ASSERT_TRUE(webSub["result"].is_string() && rpcSub["result"].is_string());
  EXPECT_EQ((std::set<std::string>{webSub["result"], rpcSub["result"]}),
            (std::set<std::string>{"sub_1", "sub_2"}));
  EXPECT_EQ(rpc.Subscriptions().Publish(kTopicNewBlocks, "7"), 2u);
  auto notification = [](const json& sub) {
    return R"({"jsonrpc":"2.0","method":"orvane_subscription","params":{"result":7,"subscription":")" +
           sub["result"].get<std::string>() + R"("}})";
  };
  EXPECT_EQ(viaWeb.Read(), notification(webSub));
  EXPECT_EQ(viaRpc.Read(), notification(rpcSub));
  web.Stop();
}

TEST(NotificationTest, SubscribeReceiveAndUnsubscribe) {
  Server srv("127.0.0.1:0", 1);
  srv.Register("echo", [](std::string_view) -> Result<json> { return json(1); });
  ASSERT_OK(srv.Start());
  Notifier notifier(srv.Subscriptions());
  WsClient blocks(srv.Port());
  WsClient pending(srv.Port());
  EXPECT_EQ(
      blocks.Call(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newBlocks"],"id":1})"),
      R"({"jsonrpc":"2.0","result":"sub_1","id":1})");
  EXPECT_EQ(
      pending.Call(
          R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["pendingTransactions"],"id":1})"),
      R"({"jsonrpc":"2.0","result":"sub_2","id":1})");

  types::Block block;
  block.Header = std::make_shared<types::BlockHeader>();
  block.Header->Height = 42;
  block.Transactions.push_back(std::make_shared<types::Transaction>());
  notifier.NewBlock(block);
  types::Hash hash;
  hash.bytes.fill(0xab);
  notifier.PendingTransaction(hash);

  EXPECT_EQ(blocks.Read(),
            R"({"jsonrpc":"2.0","method":"orvane_subscription","params":{"result":)" +
                ToJSON(BlockToJSON(block)) + R"(,"subscription":"sub_1"}})");
  EXPECT_EQ(pending.Read(),
            R"({"jsonrpc":"2.0","method":"orvane_subscription","params":{"result":")" + hash.Hex() +
                R"(","subscription":"sub_2"}})");

  // Only the connection's own id stops its notifications; over HTTP the method does not exist.
  EXPECT_EQ(blocks.Call(R"({"method":"orvane_unsubscribe","params":["sub_2"],"id":2})"),
            R"({"jsonrpc":"2.0","result":false,"id":2})");
  EXPECT_EQ(blocks.Call(R"({"method":"orvane_unsubscribe","params":["sub_1"],"id":3})"),
            R"({"jsonrpc":"2.0","result":true,"id":3})");
  EXPECT_EQ(blocks.Call(R"({"method":"orvane_unsubscribe","params":["sub_1"],"id":4})"),
            R"({"jsonrpc":"2.0","result":false,"id":4})");
  EXPECT_EQ(
      PostOnce(srv.Port(), R"({"method":"orvane_unsubscribe","params":["sub_1"],"id":5})").body,
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"method not found: "
      "orvane_unsubscribe\"},\"id\":5}\n");
  notifier.NewBlock(block);
  notifier.PendingTransaction(hash);
  // Nothing was queued for the unsubscribed connection: the next message is this reply.
  EXPECT_EQ(blocks.Call(R"({"method":"echo","id":6})"), R"({"jsonrpc":"2.0","result":1,"id":6})");
  EXPECT_NE(pending.Read().value_or(""), "");
}

// A subscriber that reads nothing is dropped once its queue passes the limit; the others get
// every notification, in order, meanwhile.
TEST(NotificationTest, SlowSubscriberIsDroppedOthersGetEverything) {
  Server srv("127.0.0.1:0", 2);
  Limits limits;
  limits.ws_queue_bytes = 256 << 10;
  srv.SetLimits(limits);
  ASSERT_OK(srv.Start());
  WsClient slow(srv.Port());
  WsClient fast(srv.Port());
  auto& slowSock = rpctest::beast::get_lowest_layer(slow.Stream()).socket();
  slowSock.set_option(rpctest::net::socket_base::receive_buffer_size(4096));
  const std::string sub = R"({"method":"orvane_subscribe","params":["newBlocks"],"id":1})";
  // Ids are handed out as each handshake finishes, in whichever order that is.
  const json slowSub = json::parse(slow.Call(sub));
  const json fastSub = json::parse(fast.Call(sub));
  ASSERT_TRUE(slowSub["result"].is_string() && fastSub["result"].is_string());
  EXPECT_NE(slowSub["result"], fastSub["result"]);

  // 12 MiB in all: more than the slow reader's socket buffers and its queue can hold.
  constexpr int kCount = 192;
  const std::string pad(64 << 10, 'x');
  std::atomic<int> received{0};
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      auto msg = fast.Read();
      if (!msg || msg->find("[" + std::to_string(i) + ",") == std::string::npos) return;
      ++received;
    }
  });
  for (int i = 0; i < kCount; ++i) {
    // Paced by the reader that keeps up, a couple of notifications ahead of it.
    for (int w = 0; w < 1000 && received.load() < i - 2; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    srv.Subscriptions().Publish(kTopicNewBlocks, "[" + std::to_string(i) + ",\"" + pad + "\"]");
  }
  reader.join();
  EXPECT_EQ(received.load(), kCount);
  for (int i = 0; i < 200 && srv.Subscriptions().Len() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(srv.Subscriptions().Len(), 1u);
  EXPECT_TRUE(srv.Subscriptions().Topics(slowSub["result"].get<std::string>()).empty());
  EXPECT_FALSE(srv.Subscriptions().Topics(fastSub["result"].get<std::string>()).empty());
}

TEST(SubscriptionManagerTest, IdsGrowAndUnknownIdsAreIgnored) {
  SubscriptionManager m;
  EXPECT_EQ(m.AddConnection(), "sub_1");
  EXPECT_EQ(m.AddConnection(), "sub_2");
  m.RemoveConnection("sub_1");
  m.RemoveConnection("sub_9");
  EXPECT_TRUE(m.Subscribe("sub_1", "pendingTransactions"));
  EXPECT_TRUE(m.Subscribe("sub_2", "newBlocks"));
  EXPECT_TRUE(m.Subscribe("sub_2", "newBlocks"));
  EXPECT_FALSE(m.Subscribe("sub_2", "newHeads"));  // not a kind: nothing recorded
  EXPECT_EQ(m.AddConnection(), "sub_3");
  EXPECT_TRUE(m.Topics("sub_1").empty());
  EXPECT_EQ(m.Topics("sub_2"), std::vector<std::string>{"newBlocks"});
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_TRUE(m.HasSubscribers("newBlocks"));
  EXPECT_FALSE(m.HasSubscribers("pendingTransactions"));
  EXPECT_FALSE(m.HasSubscribers("newHeads"));
  EXPECT_TRUE(m.Unsubscribe("sub_2"));
  EXPECT_FALSE(m.Unsubscribe("sub_2"));
  EXPECT_FALSE(m.HasSubscribers("newBlocks"));
}

}  // namespace
}  // namespace orvane::rpc
