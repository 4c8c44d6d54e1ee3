/*
 * Parses the wallet's deploy, call, send and logs commands into typed argument structs.
 * ParseCommandLine first splits the arguments into positionals and options according to a
 * command's table; the command's parser then checks the positional count, converts each text and
 * encodes contract data through the abi functions. The first failure is returned and no partial
 * result gets out. Nothing here signs or sends a transaction.
 */
#include "command_line.hpp"

#include <charconv>

#include "core/abi/arguments.hpp"
#include "core/common/hex.hpp"
#include "core/wallet/amount.hpp"

namespace orvane::wallet {
namespace {

// A bare "--" is not an option but the end of them, and a single dash doesn't make one, so "-5"
// can be a positional or a value.
bool IsOption(std::string_view arg) { return arg.size() > 2 && arg.starts_with("--"); }

// Returns null for an unknown name. The pointer goes into defs, so the table must outlive its use.
const OptionDef* FindOption(std::span<const OptionDef> defs, std::string_view name) {
  for (const auto& s : defs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Gas as people type it: decimal digits, at least 1, at most what a transaction may carry.
Result<uint64_t> ParseGas(std::string_view text) {
  // The unsigned type makes from_chars refuse a minus sign, and "0x10" fails because parsing stops
  // at the "x". 2^63-1 is accepted, 2^63 is not.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0 ||
      v > (uint64_t{1} << 63) - 1) {
    return Fail(Errorf("Invalid --gas: \"{}\" is not a whole number of gas from 1 to 2^63-1", text));
  }
  return v;
}

// A block height: decimal, 0x-hex, or "latest".
Result<BlockRef> ParseHeight(std::string_view option, std::string_view text) {
  // A default BlockRef stands for the latest block.
  if (text == "latest") return BlockRef{};
  uint64_t v = 0;
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  // from_chars doesn't read a "0x" prefix itself, so it is cut off and base 16 chosen: "0x1f"
  // gives 31. "0x" alone leaves no digits and is refused below.
  std::string_view digits = hex ? text.substr(2) : text;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(
        Errorf("Invalid {}: \"{}\" is not a block height (a number or \"latest\")", option, text));
  }
  return BlockRef{false, v};
}

// what is the argument's name as the error shows it, such as "contract" or "--from".
Result<types::Address> ParseAddressArg(std::string_view what, std::string_view text) {
  auto addr = types::HexToAddress(text);
  if (!addr) return Fail(Wrapf(addr.error(), "Invalid {}", what));
  return addr;
}

Result<BigInt> ParseAmountArg(std::string_view what, std::string_view text) {
  auto wei = ParseAmount(text);
  if (!wei) return Fail(Errorf("Invalid {}: {} ({})", what, text, wei.error()));
  return wei;
}

// The prefix is optional and isn't counted: "0xabc" has three digits and is refused, since two
// digits make a byte.
Result<std::vector<uint8_t>> ParseHexArg(std::string_view what, std::string_view text) {
  std::string_view digits = StripHexPrefix(text);
  if (digits.size() % 2 != 0) return Fail(Errorf("Invalid {}: odd number of hex digits", what));
  auto bytes = HexDecode(digits);
  if (!bytes) return Fail(Wrapf(bytes.error(), "Invalid {}", what));
  return bytes;
}

// Wraps ErrUsage, which marks a wrongly formed command line. Other bad values get an "Invalid ..."
// error without it, except a bad --wait, which is reported through here.
Error Usage(std::string_view why) { return Wrapf(ErrUsage, "{}", why); }

// The optional options every sending command shares.
Error ReadGasAndWait(const CommandLine& line, std::optional<uint64_t>* gas,
                     std::optional<std::chrono::seconds>* wait) {
  // gas and wait are left untouched when their option is absent, so they keep the caller's empty
  // value.
  if (const std::string* g = line.Value("--gas")) {
    auto v = ParseGas(*g);
    if (!v) return v.error();
    *gas = *v;
  }
  if (line.Has("--wait")) {
    *wait = WaitSeconds(line);
    // WaitSeconds gives nothing both for an absent and for a bad --wait; as Has was true, it must
    // be a bad one.
    if (!*wait) return Usage("--wait takes whole seconds from 1 to 3600");
  }
  return {};
}

}  // namespace

// Null means either that the option is absent or that it was given bare, as a flag can be.
// Otherwise this is the first value, and the pointer is valid only while the CommandLine and its
// entry live.
const std::string* CommandLine::Value(std::string_view name) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Options and positionals may be mixed in any order. The table decides how many of the following
// arguments an option takes.
Result<CommandLine> ParseCommandLine(std::span<const std::string> args,
                                     std::span<const OptionDef> defs) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // After "--" the rest is positional even when it starts with two dashes.
      line.positionals.insert(line.positionals.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (!IsOption(arg)) {
      line.positionals.push_back(arg);
      continue;
    }
    const size_t eq = arg.find('=');
    // Without "=", eq is npos and substr returns the whole argument.
    const std::string name = arg.substr(0, eq);
    const OptionDef* def = FindOption(defs, name);
    if (def == nullptr) return Fail(Usage("unknown option " + name));
    if (line.Has(name)) return Fail(Usage("option " + name + " given twice"));
    // Creates the entry even if no value follows. That is how a bare flag is recorded: present,
    // with an empty list. The duplicate check has to come before it.
    std::vector<std::string>& values = line.options[name];
    switch (def->arity) {
      case Arity::kFlag:
        // A flag never takes the next argument: in "--wait 30" the 30 becomes a positional, while
        // "--wait=30" attaches it.
        if (eq != std::string::npos) {
          if (!def->attached_value) return Fail(Usage("option " + name + " takes no value"));
          values.push_back(arg.substr(eq + 1));
        }
        break;
      case Arity::kValue:
        if (eq != std::string::npos) {
          // "--gas=" stores an empty text here; rejecting it is left to the option's own parser.
          // The "=" form is also the way to give a value that starts with "--".
          values.push_back(arg.substr(eq + 1));
        } else if (i + 1 < args.size() && !IsOption(args[i + 1]) && args[i + 1] != "--") {
          values.push_back(args[++i]);
        } else {
          return Fail(Usage("option " + name + " needs a value"));
        }
        break;
      case Arity::kValues:
        if (eq != std::string::npos) values.push_back(arg.substr(eq + 1));
        // Takes arguments up to the next option or "--", so a positional can't directly follow:
        // "--args 1 2 file" takes file too, and "--args 1 2 -- file" doesn't. "--args=1 2" gives
        // both 1 and 2.
        while (i + 1 < args.size() && !IsOption(args[i + 1]) && args[i + 1] != "--") {
          values.push_back(args[++i]);
        }
        if (values.empty()) return Fail(Usage("option " + name + " needs a value"));
        break;
    }
  }
  return line;
}

// Gives 60 seconds for a bare --wait and the number for --wait=N with N from 1 to 3600. Absent and
// invalid look the same to the caller, who has to ask Has to tell them apart.
std::optional<std::chrono::seconds> WaitSeconds(const CommandLine& line) {
  auto it = line.options.find("--wait");
  if (it == line.options.end()) return std::nullopt;
  if (it->second.empty()) return std::chrono::seconds(60);
  const std::string& text = it->second.front();
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 1 ||
      seconds > 3600) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

Result<DeployArgs> ParseDeployArgs(std::span<const std::string> args) {
  static constexpr OptionDef kOptions[] = {{"--args", Arity::kValues},
                                          {"--contract", Arity::kValue},
                                          {"--value", Arity::kValue},
                                          {"--gas", Arity::kValue},
                                          {"--wait", Arity::kFlag, true}};
  auto line = ParseCommandLine(args, kOptions);
  if (!line) return Fail(line.error());
  // Also catches a file name swallowed by --args, as no positional is left then.
  if (line->positionals.size() != 1) return Fail(Usage("want one file"));
  DeployArgs out;
  if (auto err = ReadGasAndWait(*line, &out.gas, &out.wait)) return Fail(err);
  if (const std::string* v = line->Value("--value")) {
    auto wei = ParseAmountArg("--value", *v);
    if (!wei) return Fail(wei.error());
    out.value = std::move(*wei);
  }
  const std::string* contract = line->Value("--contract");
  auto artifact = abi::LoadArtifact(line->positionals[0], contract ? *contract : "");
  if (!artifact) return Fail(Wrap(artifact.error(), "Invalid file"));
  out.artifact = std::move(*artifact);
  std::vector<std::string> texts;
  if (auto it = line->options.find("--args"); it != line->options.end()) texts = it->second;
  const std::vector<abi::Param> inputs = abi::ConstructorInputs(out.artifact);
  std::vector<abi::Value> values;
  // With an ABI the arguments are parsed even when --args is absent, so the constructor's inputs
  // are matched against an empty list. Bytecode alone is accepted only without arguments, as there
  // are no types to encode them by.
  if (out.artifact.abi || !texts.empty()) {
    if (!out.artifact.abi) {
      return Fail(Error::New(
          "Invalid --args: constructor arguments need the contract's ABI; the file has bytecode alone"));
    }
    auto parsed = abi::ParseArguments(inputs, texts);
    if (!parsed) return Fail(Wrap(parsed.error(), "Invalid --args"));
    values = std::move(*parsed);
  }
  auto data = abi::DeployData(out.artifact, values);
  if (!data) return Fail(Wrap(data.error(), "Invalid --args"));
  out.data = std::move(*data);
  return out;
}

Result<CallArgs> ParseCallArgs(std::span<const std::string> args) {
  static constexpr OptionDef kOptions[] = {{"--from", Arity::kValue}};
  auto line = ParseCommandLine(args, kOptions);
  if (!line) return Fail(line.error());
  // Whatever follows the contract and the signature is an argument of the function. One that
  // starts with "--" has to come after a bare "--".
  if (line->positionals.size() < 2) return Fail(Usage("want a contract and a signature"));
  CallArgs out;
  auto to = ParseAddressArg("contract", line->positionals[0]);
  if (!to) return Fail(to.error());
  out.to = *to;
  if (const std::string* from = line->Value("--from")) {
    auto addr = ParseAddressArg("--from", *from);
    if (!addr) return Fail(addr.error());
    out.from = *addr;
  }
  auto f = abi::ParseFunctionSignature(line->positionals[1]);
  if (!f) return Fail(Wrap(f.error(), "Invalid signature"));
  out.function = std::move(*f);
  // Index 2 is within bounds thanks to the count check above; with exactly two positionals the
  // span is empty.
  auto values = abi::ParseArguments(
      out.function.inputs, std::span(line->positionals).subspan(2));
  if (!values) return Fail(Wrap(values.error(), "Invalid arguments"));
  auto data = abi::EncodeCall(out.function, *values);
  if (!data) return Fail(Wrap(data.error(), "Invalid arguments"));
  out.data = std::move(*data);
  return out;
}

Result<SendArgs> ParseSendArgs(std::span<const std::string> args) {
  static constexpr OptionDef kOptions[] = {{"--data", Arity::kValue},
                                          {"--call", Arity::kValues},
                                          {"--gas", Arity::kValue},
                                          {"--wait", Arity::kFlag, true}};
  auto line = ParseCommandLine(args, kOptions);
  if (!line) return Fail(line.error());
  if (line->positionals.size() != 2) return Fail(Usage("want a recipient and an amount"));
  // Both options fill out.data, so the second would overwrite the first.
  if (line->Has("--data") && line->Has("--call")) {
    return Fail(Usage("--data and --call exclude each other"));
  }
  SendArgs out;
  if (auto err = ReadGasAndWait(*line, &out.gas, &out.wait)) return Fail(err);
  auto to = types::HexToAddress(line->positionals[0]);
  if (!to) return Fail(Wrap(to.error(), "Invalid address"));
  out.to = *to;
  // The recipient and amount are kept as typed beside their parsed forms.
  out.to_text = line->positionals[0];
  out.amount_text = line->positionals[1];
  auto wei = ParseAmountArg("amount", out.amount_text);
  if (!wei) return Fail(wei.error());
  out.value = std::move(*wei);
  if (const std::string* hex = line->Value("--data")) {
    auto data = ParseHexArg("--data", *hex);
    if (!data) return Fail(data.error());
    out.data = std::move(*data);
  }
  if (auto it = line->options.find("--call"); it != line->options.end()) {
    const std::vector<std::string>& call = it->second;
    // front() needs a non-empty list, which ParseCommandLine ensures by refusing --call without a
    // value. The first text is the signature, the rest its arguments.
    auto f = abi::ParseFunctionSignature(call.front());
    if (!f) return Fail(Wrap(f.error(), "Invalid --call"));
    auto values = abi::ParseArguments(f->inputs, std::span(call).subspan(1));
    if (!values) return Fail(Wrap(values.error(), "Invalid --call"));
    auto data = abi::EncodeCall(*f, *values);
    if (!data) return Fail(Wrap(data.error(), "Invalid --call"));
    out.data = std::move(*data);
    // Moved last, because ParseArguments and EncodeCall still read f. function is set only for
    // --call; raw --data leaves it unset.
    out.function = std::move(*f);
  }
  return out;
}

Result<LogsArgs> ParseLogsArgs(std::span<const std::string> args) {
  static constexpr OptionDef kOptions[] = {
      {"--event", Arity::kValue}, {"--from", Arity::kValue}, {"--to", Arity::kValue}};
  auto line = ParseCommandLine(args, kOptions);
  if (!line) return Fail(line.error());
  if (line->positionals.size() != 1) return Fail(Usage("want one contract"));
  LogsArgs out;
  auto contract = ParseAddressArg("contract", line->positionals[0]);
  if (!contract) return Fail(contract.error());
  out.contract = *contract;
  if (const std::string* sig = line->Value("--event")) {
    auto e = abi::ParseEventSignature(*sig);
    if (!e) return Fail(Wrap(e.error(), "Invalid --event"));
    out.event = std::move(*e);
  }
  for (const char* name : {"--from", "--to"}) {
    // An absent bound stays unset instead of being given a default here.
    const std::string* text = line->Value(name);
    if (text == nullptr) continue;
    auto ref = ParseHeight(name, *text);
    if (!ref) return Fail(ref.error());
    (std::string_view(name) == "--from" ? out.from : out.to) = *ref;
  }
  // Only two explicit heights can be compared, as "latest" has no number yet. --from 20 --to 10 is
  // refused; equal heights pass and mean a single block.
  if (out.from && out.to && !out.from->latest && !out.to->latest &&
      out.from->height > out.to->height) {
    return Fail(Errorf("Invalid --from: {} is above --to {}", out.from->height, out.to->height));
  }
  return out;
}

}  // namespace orvane::wallet
