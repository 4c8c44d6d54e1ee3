// The entries of a contract's interface: functions, events, custom errors and the
// constructor, with their selectors and topics, and the signature texts people write for
// them ("balanceOf(address)(uint256)", "Transfer(address indexed,address indexed,uint256)").
// Plain values and pure functions, safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/abi/type.hpp"
#include "core/abi/value.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"

namespace orvane::abi {

// The first four bytes of the Keccak-256 of a canonical signature: what call data starts with.
using Selector = std::array<uint8_t, 4>;

// The selector of a canonical signature text such as "transfer(address,uint256)".
Selector SelectorOf(std::string_view signature);

struct Function {
  std::string name;
  std::vector<Param> inputs;
  std::vector<Param> outputs;
  // Whether the outputs are known: always from an ABI, from a signature only when it lists
  // them ("f(uint256)()" declares none, "f(uint256)" says nothing).
  bool outputs_known = false;
  // "pure", "view", "nonpayable" or "payable" from an ABI; empty from a signature.
  std::string state_mutability;

  // "transfer(address,uint256)".
  std::string Signature() const { return name + ListText(inputs); }
  Selector selector() const { return SelectorOf(Signature()); }
};

struct Event {
  std::string name;
  std::vector<Param> inputs;
  bool anonymous = false;
  // Whether the inputs' indexed flags are known: always from an ABI, from a signature only
  // when it marks at least one input "indexed".
  bool indexed_known = true;

  std::string Signature() const { return name + ListText(inputs); }
  // The first topic of the event's logs (absent from anonymous events' logs).
  types::Hash Topic() const;
};

// A custom error (`error Unauthorized(address caller)`), which reverts carry like a call.
struct CustomError {
  std::string name;
  std::vector<Param> inputs;

  std::string Signature() const { return name + ListText(inputs); }
  Selector selector() const { return SelectorOf(Signature()); }
};

struct Constructor {
  std::vector<Param> inputs;
  bool payable = false;
};

// Parses "name(T1,T2)" with optional return types, "name(T1,T2)(R1)" or
// "name(T1,T2) returns (R1)". A parameter may carry a name after its type ("transfer(address
// to, uint256 amount)"); spaces around the parts are allowed. Errors:
// `invalid signature "f(uint7)": invalid type "uint7": ...`.
Result<Function> ParseFunctionSignature(std::string_view text);

// Parses an event signature, "Transfer(address indexed from, address indexed to, uint256)".
// When no input is marked "indexed", indexed_known is false and a log decides (see DecodeLog).
Result<Event> ParseEventSignature(std::string_view text);

// The call data of f with args: selector, then the encoded arguments.
Result<std::vector<uint8_t>> EncodeCall(const Function& f, std::span<const Value> args);

// The values f returned, from its return data; an error when the outputs are not known.
Result<std::vector<Value>> DecodeOutputs(const Function& f, std::span<const uint8_t> data);

}  // namespace orvane::abi
