/*
 * Explains revert data by its first four bytes. DecodeRevert compares them with the two built-in
 * selectors, then with the custom errors of the ABI if one is given, and decodes the rest as the
 * matching parameter types. A branch fills the result and returns once decoding succeeds;
 * otherwise control falls to the end, where the data is shown as hex.
 */
#include "core/abi/revert.hpp"

#include <algorithm>
#include <utility>

#include "core/abi/codec.hpp"
#include "core/common/hex.hpp"

namespace orvane::abi {

namespace {

// The codes the Solidity compiler's checks panic with.
constexpr std::pair<uint64_t, std::string_view> kPanics[] = {
    {0x00, "generic compiler panic"},
    {0x01, "assertion failed"},
    {0x11, "arithmetic overflow or underflow"},
    {0x12, "division or modulo by zero"},
    {0x21, "invalid enum value"},
    {0x22, "incorrectly encoded storage byte array"},
    {0x31, "pop from an empty array"},
    {0x32, "array index out of bounds"},
    {0x41, "too much memory allocated"},
    {0x51, "call to an uninitialized internal function"},
};

// The values with their inputs' names: "(caller: 0x.., needed: 5)".
std::string Listed(const std::vector<Param>& params, const std::vector<Value>& values) {
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    if (i < params.size() && !params[i].name.empty()) out += params[i].name + ": ";
    out += FormatValue(values[i], true);
  }
  return out + ")";
}

}  // namespace

std::string_view PanicMeaning(const BigInt& code) {
  for (const auto& [value, meaning] : kPanics) {
    if (code == BigInt(value)) return meaning;
  }
  return "unknown panic code";
}

RevertReason DecodeRevert(std::span<const uint8_t> data, const Abi* abi) {
  RevertReason r;
  if (data.empty()) {
    r.text = "no reason given";
    return r;
  }
  // Data of 1 to 3 bytes cannot hold a selector and goes straight to the unknown case.
  if (data.size() >= 4) {
    Selector selector;
    std::copy_n(data.begin(), 4, selector.begin());
    auto body = data.subspan(4);
    // A built-in selector wins over the ABI: when its body does not decode, the ABI's errors are
    // not tried.
    if (selector == kErrorSelector) {
      Type t = Type::String();
      if (auto v = Decode(std::span(&t, 1), body)) {
        r.kind = RevertKind::kError;
        r.reason = v->front().Text();
        r.text = FormatText(r.reason);
        return r;
      }
    } else if (selector == kPanicSelector) {
      Type t = Type::Uint();
      if (auto v = Decode(std::span(&t, 1), body)) {
        r.kind = RevertKind::kPanic;
        r.panic_code = v->front().integer;
        std::string hex = r.panic_code.ToHex();
        // An odd number of digits gets a leading zero: hex "1" is shown as 0x01, "11" as 0x11.
        r.text = fmt::format("panic 0x{}{}: {}", hex.size() % 2 ? "0" : "", hex,
                             PanicMeaning(r.panic_code));
        return r;
      }
    } else if (const CustomError* e = abi ? abi->ErrorBySelector(selector) : nullptr) {
      if (auto v = Decode(TypesOf(e->inputs), body)) {
        r.kind = RevertKind::kCustom;
        r.custom_name = e->name;
        r.custom_values = std::move(*v);
        r.text = e->name + Listed(e->inputs, r.custom_values);
        return r;
      }
    }
  }
  // r still has its defaults here, as the branches above write to it only after a successful
  // decode and then return.
  r.kind = RevertKind::kUnknown;
  r.text = "unknown error data 0x" + HexEncode(data);
  return r;
}

}  // namespace orvane::abi
