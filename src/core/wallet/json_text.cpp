#include "core/wallet/json_text.hpp"

#include "core/common/json_text.hpp"

namespace orvane::wallet {

namespace {

// What the wallet prints may land on a terminal, and its numbers are read as a JavaScript
// reader reads them.
constexpr JsonStyle kWalletStyle{.terminalSafe = true, .integersAsDoubles = true};

}  // namespace

std::string JsonCompact(const nlohmann::json& value) {
  std::string out;
  AppendJson(out, value, kWalletStyle);
  return out;
}

std::string JsonIndent(const nlohmann::json& value) {
  JsonStyle style = kWalletStyle;
  style.indent = 2;
  std::string out;
  AppendJson(out, value, style);
  return out;
}

std::string JsonValueText(const nlohmann::json& value) {
  if (value.is_null()) return "<nil>";
  if (value.is_string()) return value.get<std::string>();
  return JsonCompact(value);
}

}  // namespace orvane::wallet
