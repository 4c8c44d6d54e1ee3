// The JSON values of the rpc package and their text as every JSON-RPC reply carries it: the
// common JSON text writer's plain style (core/common/json_text.hpp), which replies also use
// directly. Pure functions, safe for concurrent use.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvane::rpc {

using json = nlohmann::json;

// The JSON text of v.
std::string ToJSON(const json& v);

}  // namespace orvane::rpc
