// RpcConn: one keep-alive HTTP/1.1 connection to a node's JSON-RPC port on loopback, with a
// time-out on every call, for load drivers and tests that must never hang on a stuck node.
// It reconnects on the next call after a transport failure. Not safe for concurrent use: one
// connection per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"

namespace orvane::load {

// A well-formed JSON-RPC answer: either a result or the error message the node sent.
struct RpcReply {
  nlohmann::json result;
  std::optional<std::string> error;  // the "message" of a JSON-RPC error
};

class RpcConn {
 public:
  RpcConn(uint16_t port, std::chrono::milliseconds timeout);
  ~RpcConn();
  RpcConn(const RpcConn&) = delete;
  RpcConn& operator=(const RpcConn&) = delete;

  // Posts one request and reads its answer. Errors are transport failures ("connect: ...",
  // "http: ..."), a status other than 200 ("HTTP status %d") and answers that are not a
  // JSON-RPC 2.0 reply to this request ("malformed reply: ...").
  Result<RpcReply> Call(std::string_view method, const nlohmann::json& params);

  // A result that must be present: a JSON-RPC error becomes "rpc error: <message>".
  Result<nlohmann::json> CallResult(std::string_view method, const nlohmann::json& params);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The value of a quantity ("0x" and hex digits); nullopt for any other JSON value.
std::optional<uint64_t> ParseQuantity(const nlohmann::json& v);

}  // namespace orvane::load
