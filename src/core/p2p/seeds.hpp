// Parsing of the node's seed list option. Pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::p2p {

// Splits a comma-separated list of "host:port" seeds, trimming white space around each
// piece and dropping empty pieces: " a:1, ,b:2 " gives {"a:1", "b:2"}.
std::vector<std::string> SplitSeedNodes(std::string_view list);

}  // namespace orvane::p2p
