#include "rpc/router.hpp"

#include <gtest/gtest.h>

namespace orvane::rpc {
namespace {

TEST(RouterTest, MethodAndPathMatching) {
  Router r;
  r.HandleWebSocket("/ws");
  r.Handle(http::verb::get, "/health", [](const HttpRequest&, HttpResponse&) {});
  r.Handle(http::verb::get, "/block/*", [](const HttpRequest&, HttpResponse&) {});
  r.Handle(http::verb::post, "*", [](const HttpRequest&, HttpResponse&) {});
  struct Case {
    http::verb method;
    const char* path;
    const char* route;  // the matched route's path, or nullptr
    unsigned status;
  } cases[] = {
      {http::verb::get, "/ws", "/ws", 0},
      {http::verb::post, "/ws", "/ws", 0},
      {http::verb::get, "/health", "/health", 0},
      {http::verb::head, "/health", "/health", 0},
      {http::verb::post, "/health", "*", 0},
      {http::verb::get, "/block/12", "/block/*", 0},
      {http::verb::get, "/block/", "/block/*", 0},
      {http::verb::get, "/blocks", nullptr, 405},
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
  EXPECT_EQ(empty.Find(http::verb::get, "/").status, 404u);
}

TEST(RouterTest, RequestPathDropsQueryAndAuthority) {
  EXPECT_EQ(RequestPath("/a/b?x=1#f"), "/a/b");
  EXPECT_EQ(RequestPath("http://host:1/ws?x"), "/ws");
  EXPECT_EQ(RequestPath("https://host"), "/");
  EXPECT_EQ(RequestPath("*"), "*");
}

}  // namespace
}  // namespace orvane::rpc
