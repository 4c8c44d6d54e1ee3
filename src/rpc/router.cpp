/*
 * Matches requests to routes and turns responses into wire bytes. A target is cut to its path,
 * then compared with the routes in the order they were added; replies get their fields first and
 * are flattened to text last. Find returns a pointer into the route vector, which a later
 * registration may reallocate, so routes must all be added before matches are held.
 */
#include "rpc/router.hpp"

#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>

namespace orvane::rpc {

namespace {

bool pathMatches(std::string_view pattern, std::string_view path) {
  if (pattern == "*") return true;
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

}  // namespace

std::string_view RequestPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find_first_of("?#");
  if (q != std::string_view::npos) target = target.substr(0, q);
  return target;
}

void Router::Handle(http::verb method, std::string path, Handler handler) {
  routes_.push_back(Route{method, std::move(path), std::move(handler), false});
}

void Router::HandleWebSocket(std::string path) {
  routes_.push_back(Route{std::nullopt, std::move(path), nullptr, true});
}

// The first route fitting both path and method wins, so a broad pattern added early hides later
// ones. HEAD is looked up as GET.
Router::Match Router::Find(http::verb method, std::string_view path) const {
  const http::verb want = method == http::verb::head ? http::verb::get : method;
  bool path_known = false;
  for (const Route& r : routes_) {
    if (!pathMatches(r.path, path)) continue;
    // A route without a method, as WebSocket routes are, takes every method.
    if (!r.method || *r.method == want) return {&r, 0};
    path_known = true;
  }
  return {nullptr, path_known ? 405u : 404u};
}

void SetCommonFields(HttpResponse& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
}

void SetTextReply(HttpResponse& res, http::status status, std::string text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(text);
}

// Writes the fields as they stand and computes no length, so the payload must be prepared
// beforehand.
void AppendWireText(std::string& out, const HttpResponse& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const std::string_view reason = res.reason();
  out += "HTTP/";
  // Version 11 is split into its digits, giving "1.1".
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : res) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
  out += res.body();
}

}  // namespace orvane::rpc
