/*
 * Turns the testnet command's arguments into options, then writes the network those options
 * describe. Parsing touches no files, so a bad flag is refused before anything is created. Writing
 * collects each validator's address from its new key into one genesis, which is why the genesis
 * file comes last. Everything goes into a hidden folder beside the target, and a single rename
 * makes the network appear under its final name.
 */
#include "cmd/orvane-node/testnet.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "cmd/orvane-node/keys.hpp"
#include "cmd/orvane-node/node.hpp"
#include "config/flags.hpp"
#include "core/blockchain/builder.hpp"
#include "core/blockchain/genesis_file.hpp"

namespace orvane::node {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTestnetStake = "10000000000000000000";  // 10 TAVIK

// The whole text has to be the number: from_chars stops at the first character it can't use, so
// "5s" is refused because end falls short of the text's end. Empty text, a leading "+" or space,
// and overflow fail as well. The error leaves out the flag's name, which the callers add.
Result<int64_t> WholeNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) {
    return Fail(Errorf("want a whole number from {} to {}", low, high));
  }
  return v;
}

// exists returns false both for a missing path and for one whose status can't be read; only a
// missing one leaves ec clear. A regular file, or a folder that can't be listed, counts as
// occupied.
bool MissingOrEmpty(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return !ec;
  return fs::is_directory(dir, ec) && fs::is_empty(dir, ec) && !ec;
}

}  // namespace

// Accepts -name value, --name value and -name=value. When a flag is repeated the last value wins,
// and the first bad argument ends the parse.
Result<TestnetOptions> ParseTestnetFlags(std::span<const std::string> args) {
  TestnetOptions opts;
  bool haveValidators = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Fail(Errorf("unexpected argument: {}", arg));
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    // Only the first "=" splits, so -out=a=b gives the folder "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (name == "validators" || name == "out" || name == "period" || name == "rules" ||
               name == "block-gas" || name == "block-size") {
      // Just the names listed above consume the next argument, whatever it looks like: "-period
      // -1" hands "-1" to the period check. An unknown flag takes nothing and is reported by the
      // last branch. A new flag with a value must be added to both chains.
      if (i + 1 == args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "h" || name == "help") return Fail(config::ErrHelp);
    if (name == "validators") {
      auto n = WholeNumber(value, 1, kMaxTestnetValidators);
      if (!n) return Fail(Wrapf(n.error(), "invalid value \"{}\" for flag -validators", value));
      opts.Validators = static_cast<int>(*n);
      haveValidators = true;
    } else if (name == "out") {
      opts.Out = std::string(value);
    } else if (name == "period") {
      auto s = config::ParsePeriod(value);
      if (!s) return Fail(Wrapf(s.error(), "invalid value \"{}\" for flag -period", value));
      opts.Period = *s;
    } else if (name == "rules") {
      if (value != "0" && value != "1") {
        return Fail(Errorf("invalid value \"{}\" for flag -rules: want 0 or 1", value));
      }
      opts.Rules = value == "0" ? types::Rules::k0 : types::Rules::k1;
    } else if (name == "block-gas") {
      // The upper bound is INT64_MAX because the number is parsed as signed, so the cast to
      // uint64_t below loses nothing.
      auto n = WholeNumber(value, static_cast<int64_t>(blockchain::kMinTxCapacityGas), INT64_MAX);
      if (!n) return Fail(Wrapf(n.error(), "invalid value \"{}\" for flag -block-gas", value));
      opts.BlockGas = static_cast<uint64_t>(*n);
    } else if (name == "block-size") {
      auto n = WholeNumber(value, 1, static_cast<int64_t>(blockchain::kMaxBlockSizeLimit));
      if (!n) return Fail(Wrapf(n.error(), "invalid value \"{}\" for flag -block-size", value));
      opts.BlockSize = static_cast<uint64_t>(*n);
    } else {
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
  }
  // An empty value, as in "-out=", counts as no folder given.
  if (!haveValidators || opts.Out.empty()) return Fail(Error::New("-validators and -out are required"));
  return opts;
}

std::string TestnetUsage() {
  // The block limits are filled in from the constants, but the period, the rules default and the
  // range 1 to 64 are plain text here. They must be edited by hand when TestnetOptions or
  // kMaxTestnetValidators changes.
  return fmt::format(
      "Usage of orvane-node testnet:\n"
      "  -block-gas int\n    \tgas (summed gas limits) one block carries (default {})\n"
      "  -block-size int\n    \tbytes of transactions one block carries, at most {} (default {})\n"
      "  -out string\n    \tfolder to write the network into (missing or empty)\n"
      "  -period int\n    \tseconds per slot (default 5)\n"
      "  -rules int\n    \tthe chain's execution rules: 0 the original machine, 1 the Ethereum\n"
      "    \tvirtual machine with contract storage (default 1)\n"
      "  -validators int\n    \tnumber of validators, 1 to 64\n",
      kTestnetBlockGas, blockchain::kMaxBlockSizeLimit, kTestnetBlockSize);
}

Result<std::vector<TestnetNode>> WriteTestnet(const TestnetOptions& opts, const config::Config& defaults) {
  fs::path out(opts.Out);
  if (!out.has_filename()) out = out.parent_path();  // "net/" names the folder net
  if (!MissingOrEmpty(out)) return Fail(Errorf("{} exists and is not empty", opts.Out));
  // Everything is written into a staging folder first, so a failure leaves no half network.
  const fs::path staging = out.parent_path() / fmt::format(".{}.partial", out.filename().string());
  std::error_code ec;
  // Clears what an interrupted run left behind: for Out "net" the folder is ".net.partial". Old
  // keys there would otherwise be picked up by LoadOrCreateKeys.
  fs::remove_all(staging, ec);
  // Every error after this point goes through here, so the keys already written are deleted with
  // the folder.
  auto fail = [&](Error err) -> Result<std::vector<TestnetNode>> {
    fs::remove_all(staging, ec);
    return Fail(std::move(err));
  };

  blockchain::Genesis gen = ChainGenesis(defaults);
  gen.Config.BlockTime = opts.Period;
  gen.Config.BlockGasLimit = opts.BlockGas;
  gen.Config.BlockSizeLimit = opts.BlockSize;
  gen.Config.BlockReward = std::to_string(defaults.BlockReward);
  gen.Config.MinStake = std::to_string(defaults.MinStake);
  gen.Config.Rules = opts.Rules;
  // Has to follow ChainGenesis, which set the ID from defaults; rules 0 keeps that one.
  if (opts.Rules == types::Rules::k1) gen.Config.ChainID = kContractTestnetChainID;
  gen.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();

  std::vector<TestnetNode> nodes;
  for (int i = 1; i <= opts.Validators; ++i) {
    const std::string name = fmt::format("node{}", i);
    auto keys = LoadOrCreateKeys((staging / name).string(), /*makeFaucet=*/i == 1);
    if (!keys) return fail(keys.error());
    // The key was written under staging, but DataDir names the folder under out, where the rename
    // will put it.
    TestnetNode node{(out / name).string(), keys->validator.Address(), std::nullopt};
    gen.Alloc[node.Validator.Hex()] = {kValidatorBalance, kTestnetStake};
    if (keys->faucet) {
      node.Faucet = keys->faucet->Address();
      gen.Faucet = node.Faucet->Hex();
      // The faucet is funded without a stake, so it isn't among the validators.
      gen.Alloc[gen.Faucet] = {kFaucetBalance, ""};
    }
    nodes.push_back(std::move(node));
  }
  if (auto err = blockchain::WriteGenesisFile((staging / "genesis.json").string(), gen)) return fail(err);
  // An empty folder given as Out is replaced; anything else appearing meanwhile stops here.
  fs::remove(out, ec);
  // Overwrites the ec of the remove above, so only the rename decides success. A target that has
  // gained files is not removed, and the rename onto it fails.
  fs::rename(staging, out, ec);
  if (ec) return fail(Errorf("rename {} to {}: {}", staging.string(), opts.Out, ec.message()));
  return nodes;
}

}  // namespace orvane::node
