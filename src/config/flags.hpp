// The node's command-line options, read the way a standard single-dash flag parser reads
// them: "-name value" or "-name=value", with one or two dashes; parsing stops at the first
// argument that is not an option, or after "--". Pure functions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::config {

struct NodeFlags {
  std::string DataDir;    // -datadir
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

// Parses the arguments after the program name; options not given keep their defaults.
// Errors: ErrHelp, ErrVersion, "flag provided but not defined: -%s", "flag needs an argument: -%s",
// "bad flag syntax: %s".
Result<NodeFlags> ParseNodeFlags(std::span<const std::string> args);

// "Usage of orvane-node:" and then, for each option in name order, its name, its usage text
// and its default when that is not empty; -version last.
std::string NodeUsage();

}  // namespace orvane::config
