/*
 * The client is tested over real loopback sockets against FakeNode, which sends back whatever raw
 * bytes a test hands it, well-formed HTTP or not. A test starts a node, points an RpcClient at its
 * url(), makes one call, then checks the result and sometimes the request the node recorded.
 * FakeNode accepts a single connection, so each call that should reach a node needs a new one.
 * Error texts begin with the stage that failed: connecting, reading, parsing, or the node's own
 * RPC error.
 */
#include "core/wallet/rpc_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstdlib>
#include <string>
#include <thread>

namespace orvane::wallet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback server that takes one connection, keeps the request it read and answers it
// with a canned reply (or with nothing at all).
class FakeNode {
 public:
  // Port 0 lets the system pick a free port. The acceptor is listening once it is constructed, so
  // a client may connect before the thread reaches accept.
  explicit FakeNode(std::string reply, bool answer = true)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        reply_(std::move(reply)) {
    thread_ = std::thread([this, answer] { serve(answer); });
  }
  ~FakeNode() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (socket_) socket_->close(ignored);
    // Destroying a std::thread that is still joinable ends the program, and serve() uses the
    // members, so the thread must finish before they go.
    thread_.join();
  }
  // The URL ends in a slash, which lets a test append a path to it directly.
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // The request as received; valid once the client's call has returned.
  const std::string& request() const { return request_; }

 private:
  void serve(bool answer) {
    boost::system::error_code ec;
    socket_.emplace(ioc_);
    acceptor_.accept(*socket_, ec);
    if (ec) return;
    // Read the header, then as many body bytes as it announces.
    asio::read_until(*socket_, asio::dynamic_buffer(request_), "\r\n\r\n", ec);
    if (ec) return;
    // Skips the four bytes of the blank line. read_until may have read past it, so request_ can
    // already hold part of the body.
    size_t header_end = request_.find("\r\n\r\n") + 4;
    size_t length = 0;
    if (size_t at = request_.find("Content-Length: "); at != std::string::npos) {
      // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
      // digits.
      length = std::stoul(request_.substr(at + 16));
    }
    // Reads just the missing part: with a 120-byte header, a body of 80 and 150 bytes held, 50
    // remain. Asking for more would block, since the client is by then waiting for the reply.
    if (request_.size() < header_end + length) {
      asio::read(*socket_, asio::dynamic_buffer(request_),
                 asio::transfer_exactly(header_end + length - request_.size()), ec);
    }
    if (!answer) {
      // Hold the connection without a word until the client gives up and closes it.
      char byte;
      socket_->read_some(asio::buffer(&byte, 1), ec);
      return;
    }
    asio::write(*socket_, asio::buffer(reply_), ec);
    // Closing the stream marks the end of a reply that has no Content-Length, and makes one
    // shorter than announced end early.
    socket_->shutdown(tcp::socket::shutdown_both, ec);
  }

  // Declared ahead of the acceptor and the socket, which are built on it and must be destroyed
  // before it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

// The announced length is taken from the body, so the two agree. Tests that need a wrong or
// missing length write the raw reply themselves.
std::string HttpReply(const std::string& body, const std::string& status = "200 OK",
                      const std::string& type = "application/json") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RpcClientTest, PostsTheRequestBodyExactly) {
  // The reply carries "error": null, which must count as no error.
  FakeNode node(HttpReply(R"({"jsonrpc":"2.0","result":"0x0","error":null,"id":1})"));
  RpcClient client(node.url());
  auto result = client.Call("orvane_getBalance", nlohmann::json::array({"0xAbC<&>"}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "0x0");
  const std::string& req = node.request();
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "POST / HTTP/1.1");
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            R"({"id":1,"jsonrpc":"2.0","method":"orvane_getBalance","params":["0xAbC\u003c\u0026\u003e"]})");
}

TEST(RpcClientTest, RepliesAndTheirErrors) {
  // A reply without "result" succeeds with null, and an id of 7 is accepted. The size cap is tried
  // with an announced length and with a body that just runs until the connection closes. The
  // nested reply is about 400000 bytes, well below the cap of 1048576, so it is the depth that
  // gets it refused.
  struct Case {
    std::string reply;
    std::string error;  // empty: the call succeeds
    nlohmann::json result;
  } cases[] = {
      {HttpReply(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"invalid params"},"id":1})"),
       "RPC error: invalid params", nullptr},
      {HttpReply(R"({"jsonrpc":"2.0","error":{"code":-32000},"id":1})"), "RPC error: <nil>", nullptr},
      // The status is not looked at: the body decides.
      {HttpReply(R"({"result":{"a":[1,2]},"id":7})", "500 Internal Server Error"), "",
       nlohmann::json{{"a", {1, 2}}}},
      {HttpReply(R"({"jsonrpc":"2.0","id":1})"), "", nullptr},
      {HttpReply("Method not allowed\n", "405 Method Not Allowed", "text/plain"),
       "failed to parse response: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: 'M'",
       nullptr},
      {HttpReply(R"({"error":"boom"})"), "failed to parse response: \"error\" is not an object",
       nullptr},
      {HttpReply(R"([1])"), "failed to parse response: reply is not a JSON object", nullptr},
      // Text from the node cannot drive the terminal: escape codes and line breaks are
      // replaced, in error messages and in what the JSON reader quotes of a broken reply.
      {HttpReply(R"({"error":{"message":"\u001b[2J\nTransaction sent!\u009b31m"}})"),
       "RPC error: \xef\xbf\xbd[2J\xef\xbf\xbdTransaction sent!\xef\xbf\xbd" "31m", nullptr},
      {HttpReply("\x9b" "31m"),
       "failed to parse response: parse error at line 1, column 1: syntax error while parsing value "
       "- invalid literal; last read: '\xef\xbf\xbd'",
       nullptr},
      // Past the reply cap nothing more is read.
      {HttpReply(R"({"result":")" + std::string(kMaxReplyBytes, 'a') + "\"}"),
       "failed to read response: reply larger than 1048576 bytes", nullptr},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kMaxReplyBytes + 1, ' '),
       "failed to read response: reply larger than 1048576 bytes", nullptr},
      // A reply nested this deep would run the wallet out of stack when its result is copied.
      {HttpReply(R"({"result":)" + std::string(200000, '[') + std::string(200000, ']') + "}"),
       "failed to parse response: JSON nested too deeply", nullptr},
  };
  // Replies are cut to 200 characters in failure output because some are over a megabyte long.
  for (const auto& c : cases) {
    FakeNode node(c.reply);
    RpcClient client(node.url());
    auto result = client.Call("orvane_getBalance", nlohmann::json::array({"0x1"}));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.reply.substr(0, 200) << ": " << result.error().message();
      EXPECT_EQ(*result, c.result) << c.reply.substr(0, 200);
    } else {
      ASSERT_FALSE(result) << c.reply.substr(0, 200);
      EXPECT_EQ(result.error().message(), c.error) << c.reply.substr(0, 200);
    }
  }
}

TEST(RpcClientTest, NoNodeListening) {
  uint16_t port;
  {
    asio::io_context ioc;  // take a free port, then let it go
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  // The probe was closed at the end of its block, so the connection is refused at once and does
  // not run into a timeout.
  RpcClient client("http://127.0.0.1:" + std::to_string(port) + "/");
  auto result = client.Call("orvane_getBalance", nlohmann::json::array({"0x1"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "connection failed: 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(RpcClientTest, SilentNodeTimesOut) {
  // This node accepts the connection and reads the request, so only the reply is missing. The time
  // limit therefore has to cover the wait for an answer, not just connecting.
  FakeNode node("", /*answer=*/false);
  RpcClient client(node.url(), std::chrono::milliseconds(300));
  auto result = client.Call("orvane_getBalance", nlohmann::json::array({"0x1"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection failed: no reply within 300ms");
}

TEST(RpcClientTest, ReplyCutShortIsAReadFailure) {
  // Announces 100 bytes and sends 10. The failure must be reported as a read error and not as bad
  // JSON, although the fragment would not parse either.
  FakeNode node("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":");
  RpcClient client(node.url());
  auto result = client.Call("orvane_getBalance", nlohmann::json::array({"0x1"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("failed to read response: ", 0), 0u)
      << result.error().message();
}

TEST(RpcClientTest, EndpointFromTheEnvironmentAndItsPath) {
  // An unset variable and an empty one both give the default address.
  unsetenv(kRpcUrlVariable);
  EXPECT_EQ(RpcUrlFromEnvironment(), "http://localhost:8545/");
  setenv(kRpcUrlVariable, "", 1);
  EXPECT_EQ(RpcUrlFromEnvironment(), "http://localhost:8545/");
  setenv(kRpcUrlVariable, "http://127.0.0.1:9/x", 1);
  EXPECT_EQ(RpcUrlFromEnvironment(), "http://127.0.0.1:9/x");
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  unsetenv(kRpcUrlVariable);

  FakeNode node(HttpReply(R"({"result":"0x1"})"));
  RpcClient client(node.url() + "rpc/v1");
  ASSERT_TRUE(client.Call("m", nlohmann::json::array()));
  EXPECT_EQ(node.request().substr(0, node.request().find("\r\n")), "POST /rpc/v1 HTTP/1.1");

  // An unsupported scheme, no scheme, an empty host and an unclosed bracket. The constructor takes
  // them without complaint; the error comes out of Call.
  for (const char* url : {"https://127.0.0.1:8545/", "localhost:8545", "http://:8545/", "http://[::1/"}) {
    auto result = RpcClient(url).Call("m", nlohmann::json::array());
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().message().rfind("connection failed: ", 0), 0u)
        << result.error().message();
  }
}

TEST(RpcClientTest, ParseQuantity) {
  // The limit counts digits, not size: 79 zeros are refused though their value is 0, and 78 digits
  // of f pass as 2^312 - 1, since 78 · 4 = 312. "0x" with no digits reads as 0. The number 12 and
  // the string "12" are refused with the same text.
  struct Case {
    nlohmann::json value;
    std::string decimal;  // empty: refused with error
    std::string error;
  } cases[] = {
      {"0x0", "0", ""},
      {"0x", "0", ""},
      {"0x14d1120d7b160000", "1500000000000000000", ""},
      {"0xFF", "255", ""},
      {"0x" + std::string(78, 'f'), (BigInt::Pow(2, 312) - BigInt(1)).ToDecimal(), ""},
      {"0x" + std::string(79, '0'), "", "number longer than 78 digits"},
      {"0x" + std::string(100000, 'f'), "", "number longer than 78 digits"},
      {"0xzz", "", "not a hex quantity: 0xzz"},
      {"12", "", "not a hex quantity: 12"},
      {12, "", "not a hex quantity: 12"},
      {nullptr, "", "not a hex quantity: <nil>"},
  };
  for (const auto& c : cases) {
    auto wei = ParseQuantity(c.value);
    if (c.decimal.empty()) {
      // Keeps the failure output short for the value of 100000 digits.
      ASSERT_FALSE(wei) << c.value.dump().substr(0, 40);
      EXPECT_EQ(wei.error().message(), c.error);
    } else {
      ASSERT_TRUE(wei) << c.value << ": " << wei.error().message();
      EXPECT_EQ(wei->ToDecimal(), c.decimal);
    }
  }
}

}  // namespace
}  // namespace orvane::wallet
