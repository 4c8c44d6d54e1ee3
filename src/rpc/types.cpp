/*
 * Turns request text into a Request and a Response back into text. ParseRequest tries the plain
 * reader first and passes what that declines to the general one, which parses a whole JSON
 * document and takes the members out of it. An empty optional means the text is no acceptable
 * request, which the HTTP route answers with ParseErrorResponse.
 */
#include "rpc/types.hpp"

#include <cmath>
#include <utility>

#include "core/common/json_depth.hpp"
#include "core/common/json_text.hpp"
#include "rpc/plain_request.hpp"

namespace orvane::rpc {

namespace {

// Request ids are held as doubles: integers above 2^53 come back rounded, as a client of
// a double-based JSON reader sees them. False when a number cannot be held at all.
bool numbersToDouble(json& v) {
  // For example, 9007199254740993 (2^53 + 1) becomes 9007199254740992.
  switch (v.type()) {
    case json::value_t::number_integer: v = static_cast<double>(v.get<int64_t>()); return true;
    case json::value_t::number_unsigned: v = static_cast<double>(v.get<uint64_t>()); return true;
    case json::value_t::number_float: return std::isfinite(v.get<double>());
    case json::value_t::array:
    case json::value_t::object:
      for (auto& e : v) {
        if (!numbersToDouble(e)) return false;
      }
      return true;
    default: return true;
  }
}

// Text members may be null (left empty) but no other non-text value.
bool readText(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Request> ParseRequest(std::string_view text) {
  // An empty result here does not reject the text; it only leaves the decision to the general
  // reader.
  if (auto plain = ReadPlainRequest(text)) return plain;
  return ReadGeneralRequest(text);
}

std::optional<Request> ReadGeneralRequest(std::string_view text) {
  // Checked before anything else, since numbersToDouble later recurses once per nesting level of
  // the id.
  if (!JsonDepthWithin(text)) return std::nullopt;
  // With the last argument false, malformed text gives a discarded value instead of an exception.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Request req;
  if (!readText(doc, "jsonrpc", &req.JSONRPC) || !readText(doc, "method", &req.Method)) {
    return std::nullopt;
  }
  // Params are kept as JSON text, so an explicit null becomes the text null, while an absent
  // member leaves the field at its default.
  if (auto it = doc.find("params"); it != doc.end()) req.Params = it->dump();
  if (auto it = doc.find("id"); it != doc.end()) {
    req.ID = std::move(*it);
    if (!numbersToDouble(req.ID)) return std::nullopt;
  }
  return req;
}

Response ErrorResponse(json id, int64_t code, std::string message) {
  Response resp;
  resp.Error = RPCError{code, std::move(message)};
  resp.ID = std::move(id);
  return resp;
}

Response ParseErrorResponse() { return ErrorResponse(nullptr, kCodeParseError, "parse error"); }

// Appends to out without clearing it. A parse error gives an error object, no result member, and
// an id of null.
void AppendResponse(std::string& out, const Response& resp) {
  out += R"({"jsonrpc":"2.0")";
  if (!resp.Result.is_null()) {
    out += R"(,"result":)";
    AppendJson(out, resp.Result);
  }
  if (resp.Error) {
    out += R"(,"error":{"code":)";
    AppendJson(out, json(resp.Error->Code));
    out += R"(,"message":)";
    AppendJsonString(out, resp.Error->Message);
    out += '}';
  }
  out += R"(,"id":)";
  AppendJson(out, resp.ID);
  out += '}';
}

}  // namespace orvane::rpc
