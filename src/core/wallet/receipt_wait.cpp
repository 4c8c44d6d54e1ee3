/*
 * Polls a node until it has a receipt for a hash, an error ends the wait or the time runs out.
 * WaitForReceipt asks, IsNotFound separates "not there yet" from other failures, and ParseReceipt
 * checks the reply before it is returned. Required members of the wrong type refuse the whole
 * receipt, while the two contract members are left out if unreadable.
 */
#include "core/wallet/receipt_wait.hpp"

#include <algorithm>
#include <thread>

#include "core/common/hex.hpp"
#include "core/types/address.hpp"
#include "core/wallet/printable.hpp"

namespace orvane::wallet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Result<uint64_t> ReadCount(const nlohmann::json& view, const char* key) {
  auto it = view.find(key);
  // The library marks parsed integers without a minus sign as unsigned, so -1 and 1.0 are both
  // refused.
  if (it == view.end() || !it->is_number_unsigned()) {
    return Fail(Errorf("invalid receipt: \"{}\" is not a non-negative integer", key));
  }
  return it->get<uint64_t>();
}

}  // namespace

bool IsNotFound(const Error& err) {
  const std::string& text = err.message();
  // rfind at position 0 is a prefix test. Without it, any other error containing "not found" would
  // be polled on until the timeout.
  return text.rfind("RPC error: ", 0) == 0 && text.find("not found") != std::string::npos;
}

Result<ReceiptView> ParseReceipt(const nlohmann::json& view) {
  if (!view.is_object()) return Fail(Error::New("invalid receipt: not a JSON object"));
  ReceiptView r;
  auto height = ReadCount(view, "height");
  if (!height) return Fail(height.error());
  auto gas = ReadCount(view, "gasUsed");
  if (!gas) return Fail(gas.error());
  auto success = view.find("success");
  if (success == view.end() || !success->is_boolean()) {
    return Fail(Error::New("invalid receipt: \"success\" is not a boolean"));
  }
  auto error = view.find("error");
  if (error != view.end() && !error->is_null()) {
    if (!error->is_string()) return Fail(Error::New("invalid receipt: \"error\" is not text"));
    r.Error = PrintableText(error->get_ref<const std::string&>());
  }
  // Members of contract runs, read leniently: an older node has neither.
  if (auto it = view.find("contractAddress"); it != view.end() && it->is_string()) {
    // Stored as Hex() of the parsed address, so the node's own spelling is not kept.
    if (auto addr = types::HexToAddress(it->get_ref<const std::string&>())) {
      r.ContractAddress = addr->Hex();
    }
  }
  if (auto it = view.find("returnData"); it != view.end() && it->is_string()) {
    std::string_view digits = StripHexPrefix(it->get_ref<const std::string&>());
    if (auto bytes = HexDecode(digits)) r.ReturnData = std::move(*bytes);
  }
  r.Height = *height;
  r.GasUsed = *gas;
  r.Success = success->get<bool>();
  return r;
}

Result<std::optional<ReceiptView>> WaitForReceipt(RpcClient& rpc, std::string_view hash,
                                                  const ReceiptWait& wait) {
  const auto start = Clock::now();
  const auto deadline = start + wait.timeout;
  const nlohmann::json params = nlohmann::json::array({std::string(hash)});
  for (bool first = true;; first = false) {
    auto now = Clock::now();
    // A timeout of zero or less ends here before a single call.
    if (now >= deadline) break;
    if (!first && wait.progress) {
      wait.progress(std::chrono::duration_cast<milliseconds>(now - start));
    }
    // The cast truncates, so 0.4 ms left would become 0; the call gets at least 1 ms.
    auto left = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - now));
    auto view = rpc.Call("orvane_getReceipt", params, left);
    if (view) {
      auto receipt = ParseReceipt(*view);
      if (!receipt) return Fail(receipt.error());
      return std::optional<ReceiptView>(std::move(*receipt));
    }
    if (!IsNotFound(view.error())) {
      if (Clock::now() >= deadline) break;  // the call was cut short by the deadline
      return Fail(view.error());
    }
    // Cut to the time left, which can be negative once the deadline has passed; then there is no
    // sleep and the loop's top ends the wait.
    auto pause = std::min<Clock::duration>(wait.interval, deadline - Clock::now());
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
  }
  // Running out of time is a successful result with no value, which callers must tell apart from
  // an error.
  return std::optional<ReceiptView>();
}

}  // namespace orvane::wallet
