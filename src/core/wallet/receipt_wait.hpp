// Waiting for a sent transaction's receipt: the node is asked for it again and again until
// it has one, the node answers something other than "not found", or the time is up. Not
// safe for concurrent use of one RpcClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/wallet/rpc_client.hpp"

namespace orvane::wallet {

// The part of the node's receipt view that the wallet shows.
struct ReceiptView {
  uint64_t Height = 0;   // "height"
  uint64_t GasUsed = 0;  // "gasUsed"
  bool Success = false;  // "success"
  std::string Error;     // "error", made printable; empty on success
  // "contractAddress" of a creation, "returnData" (the revert data of a failed run) as hex;
  // empty when the node does not send them.
  std::string ContractAddress;
  std::vector<uint8_t> ReturnData;
};

struct ReceiptWait {
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds interval{500};  // between two questions
  // Called before each question after the first with the time waited so far.
  std::function<void(std::chrono::milliseconds waited)> progress;
};

// Whether a failed call is the node's way of saying it knows no such thing (yet): an
// answered call whose error says "not found".
bool IsNotFound(const Error& err);

// Reads a receipt view. Error: "invalid receipt: %s" naming the member that is missing or of
// the wrong type.
Result<ReceiptView> ParseReceipt(const nlohmann::json& view);

// Asks "orvane_getReceipt" for hash until the node answers with a receipt. A node error
// whose message says "not found" means not yet; any other failure of a call ends the wait
// with it. nullopt when the time is up with no receipt: the transaction may still be mined.
// Errors: that failure, ParseReceipt's. No call runs past the deadline.
Result<std::optional<ReceiptView>> WaitForReceipt(RpcClient& rpc, std::string_view hash,
                                                  const ReceiptWait& wait);

}  // namespace orvane::wallet
