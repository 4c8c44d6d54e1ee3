// The wallet's command lines: options and positional arguments in any order, and the checked
// arguments of the contract commands (deploy, call, send, logs), read without a password or a
// node so that a mistyped value is named before anything is asked or sent. Pure functions.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/abi/artifact.hpp"
#include "core/abi/signature.hpp"
#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"

namespace orvane::wallet {

// A command line with a shape the command does not take (unknown option, a value missing,
// a count of positional arguments it does not take): the command answers with its usage line.
inline const Error ErrUsage = Error::New("usage");

enum class Arity {
  kFlag,    // --force, or --wait=S when the flag accepts an attached value
  kValue,   // --gas N or --gas=N
  kValues,  // --args a b c: every argument up to the next option (or the end)
};

struct OptionDef {
  std::string_view name;  // with its dashes: "--gas"
  Arity arity = Arity::kFlag;
  bool attached_value = false;  // a flag that may carry "=value"
};

struct CommandLine {
  std::vector<std::string> positionals;
  // The values of each option given: none for a flag (one with an attached value).
  std::map<std::string, std::vector<std::string>, std::less<>> options;

  bool Has(std::string_view name) const { return options.contains(name); }
  // The first value of an option; null when absent or without a value.
  const std::string* Value(std::string_view name) const;
};

// Splits args (after the command) into options and positionals. "--" ends the options: every
// argument after it is positional. Texts of one dash ("-5") are positional, so negative
// numbers need no escape. Errors wrap ErrUsage: "unknown option --x", "option --gas needs a
// value", "option --gas given twice", "option --force takes no value".
Result<CommandLine> ParseCommandLine(std::span<const std::string> args,
                                     std::span<const OptionDef> defs);

// "--wait" alone or "--wait=S", S whole seconds from 1 to an hour; nullopt for other values.
std::optional<std::chrono::seconds> WaitSeconds(const CommandLine& line);

// The usage lines of the contract commands.
inline constexpr char kDeployUsage[] =
    "deploy <file> [--contract NAME] [--args V...] [--value A] [--gas N] [--wait[=SECONDS]]";
inline constexpr char kCallUsage[] = "call <contract> <signature> [args...] [--from ADDRESS]";
inline constexpr char kSendUsage[] =
    "send <to> <amount> [--data HEX | --call SIG [ARG...]] [--gas N] [--wait[=SECONDS]]";
inline constexpr char kLogsUsage[] =
    "logs <contract> [--event SIG] [--from HEIGHT] [--to HEIGHT]";

struct DeployArgs {
  abi::Artifact artifact;
  std::vector<uint8_t> data;  // init code and encoded constructor arguments
  BigInt value;
  std::optional<uint64_t> gas;
  std::optional<std::chrono::seconds> wait;
};

struct CallArgs {
  types::Address to;
  abi::Function function;
  std::vector<uint8_t> data;
  std::optional<types::Address> from;
};

struct SendArgs {
  types::Address to;
  std::string to_text;  // as typed
  std::string amount_text;
  BigInt value;
  // Call data from --data or --call; none for a plain transfer.
  std::optional<std::vector<uint8_t>> data;
  std::optional<abi::Function> function;  // from --call
  std::optional<uint64_t> gas;
  std::optional<std::chrono::seconds> wait;
};

// A height to read logs from or to; "latest" is the node's head when asked.
struct BlockRef {
  bool latest = true;
  uint64_t height = 0;
};

struct LogsArgs {
  types::Address contract;
  std::optional<abi::Event> event;
  std::optional<BlockRef> from;
  std::optional<BlockRef> to;
};

// Each reads a command's arguments (after the command name). Shape errors wrap ErrUsage; value
// errors name what they are about: "--gas: \"x\" is not a whole number of gas",
// "--args: argument 2 (uint8 amount): 300 is out of range", "contract: invalid address ...".
Result<DeployArgs> ParseDeployArgs(std::span<const std::string> args);
Result<CallArgs> ParseCallArgs(std::span<const std::string> args);
Result<SendArgs> ParseSendArgs(std::span<const std::string> args);
Result<LogsArgs> ParseLogsArgs(std::span<const std::string> args);

}  // namespace orvane::wallet
