// A contract's interface as the compiler writes it: the JSON array of function, event, error
// and constructor entries, with tuple components and indexed flags. Plain values, safe to
// share once read.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/abi/signature.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"

namespace orvane::abi {

struct Abi {
  std::optional<Constructor> constructor;
  std::vector<Function> functions;
  std::vector<Event> events;
  std::vector<CustomError> errors;

  // The function called name, or with that signature ("transfer" or
  // "transfer(address,uint256)"). Errors: `no function "x"`, and for a name that several
  // overloads share, `function "f" is overloaded: f(uint256), f(bytes32); give the signature`.
  Result<const Function*> FindFunction(std::string_view name_or_signature) const;
  // The same for events.
  Result<const Event*> FindEvent(std::string_view name_or_signature) const;
  // The event, not anonymous, whose logs start with topic; null when there is none.
  const Event* EventByTopic(const types::Hash& topic) const;
  // The custom error with that selector; null when there is none.
  const CustomError* ErrorBySelector(const Selector& selector) const;
};

// Reads an ABI: a JSON array of entries. Entries of type "fallback" and "receive" are accepted
// and not kept; a missing "type" means "function", as in the oldest compilers' output. Errors
// name the entry: `entry 3 ("transfer"): input 2: unknown type "uint7"`.
Result<Abi> ParseAbi(const nlohmann::json& entries);

// The same from JSON text.
Result<Abi> ParseAbiText(std::string_view text);

}  // namespace orvane::abi
