// Router: the table of HTTP routes of one listener, each a method and a path pattern with
// what serves it: a handler that fills in a reply, or the hand-over to a WebSocket session.
// The JSON-RPC listener and the web listener each have one and add the same JSON-RPC routes
// to it. Built before the listener starts and only read afterwards, so lookups need no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace orvane::rpc {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The path of a request target: the query and fragment dropped, an absolute form without its
// scheme and authority.
std::string_view RequestPath(std::string_view target);

class Router {
 public:
  // Fills in the reply's status, fields and body; the session adds the length, keep-alive
  // and the fields every reply carries.
  using Handler = std::function<void(const HttpRequest& req, HttpResponse& res)>;

  struct Route {
    std::optional<http::verb> method;  // empty: every method
    std::string path;                  // exact, "prefix/*", or "*" for every path
    Handler handler;                   // empty for a WebSocket route
    bool websocket = false;
  };

  // Adds a route; earlier routes win over later ones.
  void Handle(http::verb method, std::string path, Handler handler);
  // Requests to path, of any method, go to a WebSocket session (which refuses those that are
  // not a valid upgrade).
  void HandleWebSocket(std::string path);

  struct Match {
    const Route* route = nullptr;
    unsigned status = 0;  // when no route: 405 when the path has routes of other methods, else 404
  };
  // The route for a request; HEAD takes GET's route.
  Match Find(http::verb method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// Fields every reply of both listeners carries: the access-control headers that let a page
// of any origin call the node.
void SetCommonFields(HttpResponse& res);

// A plain-text reply ("method not allowed\n", ...).
void SetTextReply(HttpResponse& res, http::status status, std::string text);

// The reply as it goes on the wire, appended to out: status line, fields, blank line and body,
// the bytes a general serializer writes for a reply of known length, in one piece.
void AppendWireText(std::string& out, const HttpResponse& res);

}  // namespace orvane::rpc
