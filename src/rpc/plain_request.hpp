// The requests nearly every client sends, read without building a JSON document: one flat
// object of "jsonrpc", "method", "params" and "id", whose texts are printable ASCII without
// escapes and whose params are such texts only. A read is a fraction of the general parse,
// which is most of what a balance or block-number request costs the server. Anything else is
// left (nullopt) to the general reader, which answers the same for every text these take.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/types.hpp"

namespace orvane::rpc {

// The request, when text is such a plain request; its Params are the canonical text of the
// list ("[\"a\",\"b\"]"), as the general reader writes them.
std::optional<Request> ReadPlainRequest(std::string_view text);

// The texts of a params list of one or more plain texts ("[\"0x…\", \"latest\"]").
std::optional<std::vector<std::string>> ReadPlainTexts(std::string_view params);

}  // namespace orvane::rpc
