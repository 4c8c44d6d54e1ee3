#include "rpc/json.hpp"

#include "core/common/json_text.hpp"

namespace orvane::rpc {

// Replies use the shared writer's plain style: integers exact, the short escapes.
void AppendJSON(std::string& out, const json& v) { AppendJson(out, v); }

std::string ToJSON(const json& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) { AppendJsonString(out, s); }

void AppendJSONDouble(std::string& out, double d) { AppendJsonDouble(out, d); }

}  // namespace orvane::rpc
