/*
 * Builds the text by appending to a string that starts empty.
 */
#include "rpc/json.hpp"

#include "core/common/json_text.hpp"

namespace orvane::rpc {

std::string ToJSON(const json& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

}  // namespace orvane::rpc
