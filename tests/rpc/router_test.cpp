/*
 * Tests how a request finds its route and how a reply becomes bytes. Router::Find is checked for
 * its match or its error status, RequestPath for cutting a request target down to the path, and
 * AppendWireText against Beast's own serializer.
 */
#include "rpc/router.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/beast/http/write.hpp>

namespace orvane::rpc {
namespace {

TEST(RouterTest, MethodAndPathMatching) {
  Router r;
  r.HandleWebSocket("/ws");
  r.Handle(http::verb::get, "/health", [](const HttpRequest&, HttpResponse&) {});
  r.Handle(http::verb::get, "/block/*", [](const HttpRequest&, HttpResponse&) {});
  // This catch-all takes a POST to /health, whose own route is for GET. It also makes other paths
  // known for POST only, so GET /blocks gets 405 rather than 404.
  r.Handle(http::verb::post, "*", [](const HttpRequest&, HttpResponse&) {});
  struct Case {
    http::verb method;
    const char* path;
    const char* route;  // the matched route's path, or nullptr
    // Compared only when no route is expected; the zeros are fillers.
    unsigned status;
  } cases[] = {
      {http::verb::get, "/ws", "/ws", 0},           {http::verb::post, "/ws", "/ws", 0},
      {http::verb::get, "/health", "/health", 0},   {http::verb::head, "/health", "/health", 0},
      {http::verb::post, "/health", "*", 0},        {http::verb::get, "/block/12", "/block/*", 0},
      {http::verb::get, "/block/", "/block/*", 0},  {http::verb::get, "/blocks", nullptr, 405},
      {http::verb::put, "/anything", nullptr, 405},
  };
  for (const Case& c : cases) {
    auto m = r.Find(c.method, c.path);
    if (c.route == nullptr) {
      EXPECT_EQ(m.route, nullptr) << c.path;
      EXPECT_EQ(m.status, c.status) << c.path;
    } else {
      ASSERT_NE(m.route, nullptr) << c.path;
      EXPECT_EQ(m.route->path, c.route) << c.path;
    }
  }
  Router empty;
  // With no routes at all no path is known, so the status is 404.
  EXPECT_EQ(empty.Find(http::verb::get, "/").status, 404u);
}

TEST(RouterTest, RequestPathDropsQueryAndAuthority) {
  EXPECT_EQ(RequestPath("/a/b?x=1#f"), "/a/b");
  EXPECT_EQ(RequestPath("http://host:1/ws?x"), "/ws");
  // A target with an authority but no path counts as the root.
  EXPECT_EQ(RequestPath("https://host"), "/");
  EXPECT_EQ(RequestPath("*"), "*");
}

// Replies are written as prepared text; it must be byte for byte what the general serializer
// writes, for every kind of reply the listeners make.
TEST(RouterTest, WireTextIsWhatTheSerializerWrites) {
  auto reply = [](http::status status, unsigned version, std::string body, bool keepAlive) {
    HttpResponse res(status, version);
    SetCommonFields(res);
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.keep_alive(keepAlive);
    // Must follow the body, since it derives Content-Length from it. The version and keep-alive
    // pairs matter because Beast writes a Connection field only where the choice differs from that
    // version's default.
    res.prepare_payload();
    return res;
  };
  HttpResponse busy;
  SetCommonFields(busy);
  SetTextReply(busy, http::status::service_unavailable, "server busy\n");
  busy.set(http::field::retry_after, "1");
  busy.keep_alive(false);
  busy.prepare_payload();
  HttpResponse head = reply(http::status::ok, 11, "", true);
  // Stands for a reply to HEAD: it announces 59 bytes but carries no body, so the writer must use
  // the field and not the body size.
  head.content_length(59);
  HttpResponse custom(http::status::ok, 11);
  // A custom reason must replace the standard phrase for the status in the first line.
  custom.reason("Fine");
  custom.prepare_payload();
  const HttpResponse cases[] = {
      reply(http::status::ok, 11,
            R"({"jsonrpc":"2.0","result":"0x1","id":1})"
            "\n",
            true),
      reply(http::status::ok, 10, "{}", true),
      reply(http::status::ok, 10, "{}", false),
      reply(http::status::not_found, 11, "", false),
      busy,
      head,
      custom,
  };
  for (const HttpResponse& res : cases) {
    std::ostringstream serializer;
    serializer << res;
    std::string wire;
    AppendWireText(wire, res);
    EXPECT_EQ(wire, serializer.str());
  }
}

}  // namespace
}  // namespace orvane::rpc
