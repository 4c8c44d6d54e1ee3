// What a reverted call's return data says: the reason of `Error(string)`, the code of
// `Panic(uint256)` with its meaning, or a custom error the contract's ABI declares. Pure
// functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/abi/abi_json.hpp"
#include "core/abi/value.hpp"
#include "core/common/bigint.hpp"

namespace orvane::abi {

inline constexpr Selector kErrorSelector = {0x08, 0xc3, 0x79, 0xa0};  // Error(string)
inline constexpr Selector kPanicSelector = {0x4e, 0x48, 0x7b, 0x71};  // Panic(uint256)

enum class RevertKind {
  kEmpty,    // no data: revert() or require(cond) without a message
  kError,    // Error(string): reason
  kPanic,    // Panic(uint256): panic_code
  kCustom,   // a custom error of the ABI: custom_name and custom_values
  kUnknown,  // anything else, or one of the above badly encoded
};

struct RevertReason {
  RevertKind kind = RevertKind::kEmpty;
  std::string reason;
  BigInt panic_code;
  std::string custom_name;
  std::vector<Value> custom_values;
  // For people, safe on a terminal: "no reason given", the reason itself, "panic 0x12:
  // division or modulo by zero", "Unauthorized(0x.., 5)", or "unknown error data 0x...".
  std::string text;
};

// Reads revert data; custom errors are recognised when abi is given. Never fails: data that
// does not decode is kUnknown and shown as hex.
RevertReason DecodeRevert(std::span<const uint8_t> data, const Abi* abi = nullptr);

// The meaning of a panic code ("arithmetic overflow or underflow"), or "unknown panic code".
std::string_view PanicMeaning(const BigInt& code);

}  // namespace orvane::abi
