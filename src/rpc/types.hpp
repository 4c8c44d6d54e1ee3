// The JSON-RPC 2.0 records: Request (read from a client), Response and RPCError (written back)
// and HandlerFunc, the shape of one method. Plain values; the functions are safe anywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.hpp"
#include "rpc/json.hpp"

namespace orvane::rpc {

struct Request {
  std::string JSONRPC;  // read and never tested
  std::string Method;
  std::string Params;  // raw JSON text of "params"; empty when absent
  json ID;             // any JSON value, numbers held as doubles; null when absent
};

struct RPCError {
  int64_t Code = 0;
  std::string Message;
};

struct Response {
  json Result;  // left out of the text when null
  std::optional<RPCError> Error;
  json ID;
};

// A method: takes the raw params text, returns a result value or an error.
using HandlerFunc = std::function<Result<json>(std::string_view params)>;

inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeServerError = -32000;

// Reads one request object. Fails (nullopt) on anything that is not exactly one JSON object
// whose "jsonrpc" and "method" members, when present and not null, are text, and which nests
// no deeper than kMaxJsonDepth.
std::optional<Request> ParseRequest(std::string_view text);

// ParseRequest's reader for what ReadPlainRequest declines: a whole JSON document.
std::optional<Request> ReadGeneralRequest(std::string_view text);

// An error response with that id, code and message.
Response ErrorResponse(json id, int64_t code, std::string message);

// The answer, on either transport, to a text ParseRequest refused: -32700 "parse error" with
// id null.
Response ParseErrorResponse();

// Appends the response's JSON text with the keys in the order "jsonrpc", "result" or
// "error", "id".
void AppendResponse(std::string& out, const Response& resp);

}  // namespace orvane::rpc
