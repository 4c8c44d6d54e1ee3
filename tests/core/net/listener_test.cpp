/*
 * Checks how host:port strings are split and how a listener binds, accepts and closes on real
 * sockets. Port 0 lets the kernel pick a free port, which is read back from the endpoint, so no
 * fixed port is needed. Accept handlers run on the thread that runs the io_context, so the accept
 * test gives it a thread of its own and counts connections in an atomic.
 */
#include "core/net/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/connect.hpp>

#include "testutil/testutil.hpp"

namespace orvane::net {
namespace {

TEST(ListenerTest, SplitHostPortForms) {
  struct Case {
    const char* addr;
    const char* host;
    uint16_t port;
    // Null marks a row that must parse. In the other rows host and port are never read, so host
    // may be null there.
    const char* err;
  } cases[] = {
      {":30303", "", 30303, nullptr},
      {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
      {"[::1]:8545", "::1", 8545, nullptr},
      {"localhost:65535", "localhost", 65535, nullptr},
      {"8545", nullptr, 0, "missing port in address"},
      {"::1:8545", nullptr, 0, "too many colons in address"},
      {"a:65536", nullptr, 0, "invalid port"},
      {"a:", nullptr, 0, "invalid port"},
      {"a:1x", nullptr, 0, "invalid port"},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.addr);
    if (c.err != nullptr) {
      ASSERT_FALSE(hp.has_value()) << c.addr;
      EXPECT_EQ(hp.error().message(), c.err) << c.addr;
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << c.addr << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(ListenerTest, AcceptsUntilClosedAndReportsTakenAddresses) {
  asio::io_context io;
  auto l = Listener::Listen(io, "127.0.0.1:0");
  ASSERT_OK(l);
  const uint16_t port = (*l)->Endpoint().port();
  ASSERT_NE(port, 0);
  EXPECT_EQ((*l)->Addr(), "127.0.0.1:" + std::to_string(port));

  auto taken = Listener::Listen(io, (*l)->Addr());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "bind " + (*l)->Addr() + ": Address already in use");
  EXPECT_EQ(Listener::Listen(io, "nope").error().message(), "address nope: missing port in address");

  std::atomic<int> accepted{0};
  (*l)->Accept([&](tcp::socket s) {
    EXPECT_TRUE(s.is_open());
    ++accepted;
  });
  // Accept has to be queued before this: run() returns at once when the io_context has no work.
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 3; ++i) {
    asio::io_context client;
    tcp::socket s(client);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // A connect can succeed from the kernel's backlog before the handler has run, so the count is
  // polled, for about 200 x 5 ms = 1 s.
  for (int i = 0; i < 200 && accepted < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(accepted.load(), 3);

  (*l)->Close();
  (*l)->Close();  // a second close is harmless
  runner.join();  // the pending accept ended, so run() ran out of work
  asio::io_context client;
  tcp::socket s(client);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

TEST(ListenerTest, EmptyHostIsEveryInterface) {
  asio::io_context io;
  auto l = Listener::Listen(io, ":0");
  ASSERT_OK(l);
  EXPECT_TRUE((*l)->Endpoint().address().is_unspecified());
}

}  // namespace
}  // namespace orvane::net
