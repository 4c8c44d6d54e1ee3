// The node's command-line options, read the way a standard single-dash flag parser reads
// them: "-name value" or "-name=value", with one or two dashes; parsing stops at the first
// argument that is not an option, or after "--". Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::config {

struct NodeFlags {
  std::string DataDir;    // -datadir
  std::string Genesis;    // -genesis, the network's genesis file; empty: the node's own chain
  std::string Period;     // -period, whole seconds between blocks; empty: the default
  std::string Listen;     // -listen, the peer-to-peer address
  std::string SeedNodes;  // -seed-nodes, comma-separated host:port, as given
  std::string RPC;        // -rpc, the JSON-RPC address
  std::string Web;        // -web, the web listener's address; empty: none
  std::vector<std::string> Args;  // the arguments after the options
};

// Returned for -h, -help (and their double-dash forms) when the caller should print the
// usage and end successfully.
inline const Error ErrHelp = Error::New("flag: help requested");
// Returned for -version (and --version) when the caller should print its version and end
// successfully.
inline const Error ErrVersion = Error::New("flag: version requested");

// The longest block period, in seconds.
inline constexpr int64_t kMaxPeriod = 3600;

// A block period in whole seconds, 1 to kMaxPeriod. Error: "want whole seconds from 1 to %d".
Result<int64_t> ParsePeriod(std::string_view text);

// Parses the arguments after the program name; options not given keep their defaults.
// Errors: ErrHelp, ErrVersion, "flag provided but not defined: -%s", "flag needs an argument: -%s",
// "bad flag syntax: %s", "invalid value \"%s\" for flag -period: %v".
Result<NodeFlags> ParseNodeFlags(std::span<const std::string> args);

// "Usage of orvane-node:", the program's forms (options, testnet, help and version), then for
// each option in name order its name, its usage text and its default ("(default: none)" when
// it has none); -version last.
std::string NodeUsage();

}  // namespace orvane::config
