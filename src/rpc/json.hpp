// The JSON text form of every JSON-RPC reply: object keys in ascending byte order, HTML-safe
// string escapes (<, >, & and U+2028/U+2029 as \uXXXX), invalid UTF-8 replaced by U+FFFD,
// and floating-point numbers in their shortest round-trip form (plain between 1e-6 and 1e21,
// exponent form outside). Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::rpc {

using json = nlohmann::json;

// Appends the JSON text of v to out. Non-finite numbers, which JSON cannot carry, are
// written as null.
void AppendJSON(std::string& out, const json& v);

// The JSON text of v.
std::string ToJSON(const json& v);

// Appends s as a quoted, escaped JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// Appends a double in its shortest round-trip form.
void AppendJSONDouble(std::string& out, double d);

}  // namespace orvane::rpc
