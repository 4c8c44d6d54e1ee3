/*
 * Turns the program's arguments into a flag record and renders the usage text, both driven by one
 * table that ties an option's name to the field it fills. Parsing begins from the configuration
 * defaults, so an option not given keeps its value. The period is checked here with the same
 * function that the configuration code later uses to turn it into a number.
 */
#include "config/flags.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <string_view>

#include "config/config.hpp"

namespace orvane::config {

namespace {

struct Option {
  std::string_view name;
  std::string_view usage;
  // A pointer to member: the parser writes through it and the usage text reads the default through
  // it, so a new string option needs a field and a table row, plus a line in Defaults() if it has
  // a default.
  std::string NodeFlags::*field;
};

// In name order, the order the usage lists them in.
constexpr Option kOptions[] = {
    {"datadir", "data directory", &NodeFlags::DataDir},
    {"genesis", "genesis file of the network to join; without one, the node's own chain",
     &NodeFlags::Genesis},
    {"listen", "P2P listen address", &NodeFlags::Listen},
    {"period", "seconds between blocks of the node's own chain (a network's genesis sets its own)",
     &NodeFlags::Period},
    {"rpc", "JSON-RPC listen address", &NodeFlags::RPC},
    {"seed-nodes", "comma-separated seed node addresses (host:port)", &NodeFlags::SeedNodes},
    {"web", "web listener address: metrics, health and block explorer (\"\": none)",
     &NodeFlags::Web},
};

// Genesis, Period and SeedNodes stay empty here, which stands for "not given".
NodeFlags Defaults() {
  Config c = DefaultConfig();
  NodeFlags f;
  f.DataDir = c.DataDir;
  f.Listen = c.ListenAddr;
  f.RPC = c.RPCAddr;
  f.Web = c.WebAddr;
  return f;
}

const Option* Find(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

Result<int64_t> ParsePeriod(std::string_view text) {
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character it can't use, so the end check is what rejects "5s";
  // empty text and overflow come back in ec, and 0 and 3601 fall to the range test.
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxPeriod) {
    return Fail(Errorf("want whole seconds from 1 to {}", kMaxPeriod));
  }
  return seconds;
}

Result<NodeFlags> ParseNodeFlags(std::span<const std::string> args) {
  NodeFlags flags = Defaults();
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" and anything without a leading dash are arguments, not options.
    if (arg.size() < 2 || arg[0] != '-') break;
    // Moved on before the name is examined, so a "--" is left out of Args, while a plain argument
    // that stops the loop above is kept as its first entry.
    ++i;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", arg));
    }

    std::string_view value;
    bool has_value = false;
    // Splits at the first '=' alone, so a value may contain more of them. "-web=" gives an empty
    // value with has_value set, which means no web listener and leaves the next argument
    // untouched.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Option* opt = Find(name);
    if (opt == nullptr) {
      if (name == "h" || name == "help") return Fail(ErrHelp);
      // The one option that takes no value.
      if (name == "version" && !has_value) return Fail(ErrVersion);
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    if (!has_value) {
      // Every option takes a value, so the next argument is it even when it starts with "-".
      if (i == args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      value = args[i++];
    }
    flags.*(opt->field) = std::string(value);
  }
  // Runs after the loop, so a later -period replaces an earlier bad one, and -help is still
  // honoured after it.
  if (!flags.Period.empty()) {
    if (auto seconds = ParsePeriod(flags.Period); !seconds) {
      return Fail(Errorf("invalid value \"{}\" for flag -period: {}", flags.Period, seconds.error()));
    }
  }
  flags.Args.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return flags;
}

std::string NodeUsage() {
  NodeFlags defaults = Defaults();
  // The period's default lives in the configuration, not in the flags: an empty -period
  // means "the default" so that a network's genesis can set its own.
  defaults.Period = fmt::format(
      "{}", std::chrono::duration_cast<std::chrono::seconds>(DefaultConfig().BlockTime).count());
  std::string out =
      "Usage of orvane-node:\n"
      "  orvane-node [options]                   run a node\n"
      "  orvane-node testnet -validators N -out DIR [-period S] [-rules 0|1]\n"
      "                                          write a network's genesis and data folders\n"
      "  orvane-node help | version              the same as -help and -version\n"
      "Options:\n";
  for (const Option& o : kOptions) {
    out += fmt::format("  -{} string\n    \t{}", o.name, o.usage);
    const std::string& def = defaults.*(o.field);
    // Genesis and seed-nodes are empty and print "(default: none)"; the period, 5000 milliseconds
    // in the configuration, prints as "5".
    out += def.empty() ? std::string(" (default: none)") : fmt::format(" (default \"{}\")", def);
    out += '\n';
  }
  out += "  -version\n    \tprint the version and exit\n";
  return out;
}

}  // namespace orvane::config
