// RpcClient: the wallet's way to reach a node, one JSON-RPC 2.0 request over HTTP per call,
// answered synchronously. Not safe for concurrent use of one client (the wallet makes one
// call at a time); each call opens and closes its own connection.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"

namespace orvane::wallet {

// The local node's endpoint, used unless ORVANE_RPC_URL names another.
inline constexpr std::string_view kDefaultRpcUrl = "http://localhost:8545/";
inline constexpr char kRpcUrlVariable[] = "ORVANE_RPC_URL";
// A node that takes a connection and never answers would otherwise keep the wallet forever.
inline constexpr std::chrono::milliseconds kRpcTimeout{30000};
// No reply the wallet uses comes near this; a larger one is refused unread.
inline constexpr uint64_t kMaxReplyBytes = 1024 * 1024;
// The digits of 2^256 in decimal, and more than its hex form needs: a longer number in a
// reply is not an amount or count of this chain.
inline constexpr size_t kMaxQuantityDigits = 78;

// The endpoint from the environment, or kDefaultRpcUrl when the variable is unset or empty.
std::string RpcUrlFromEnvironment();

// The body of a request: {"id":1,"jsonrpc":"2.0","method":...,"params":...}, keys in
// ascending order, no trailing newline.
std::string RpcRequestBody(std::string_view method, const nlohmann::json& params);

// A quantity in a reply, "0x" and hex digits, as the node writes balances and nonces; "0x"
// alone is zero. Errors: "not a hex quantity: %s", "number longer than 78 digits".
Result<BigInt> ParseQuantity(const nlohmann::json& value);

class RpcClient {
 public:
  // url: "http://host[:port][/path]"; the port defaults to 80 and the path to "/".
  explicit RpcClient(std::string url, std::chrono::milliseconds timeout = kRpcTimeout);
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Posts one request and returns the reply's "result" (null when absent). Errors:
  // "connection failed: %w" (no reply, including a time-out before the reply's header),
  // "failed to read response: %w" (a reply over kMaxReplyBytes included), "failed to parse
  // response: %w", "RPC error: %v" with the reply's error message ("<nil>" when it has
  // none). Text the node sent appears in them only through PrintableText. timeout, when
  // given, replaces the client's for this call.
  Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  const std::string url_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace orvane::wallet
