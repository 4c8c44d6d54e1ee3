// orvane-wallet: a one-shot command-line wallet. Each run performs the command named by its
// first argument and exits: 0 when it completed, 1 after an error (or without a command), 2
// after a command's usage line for arguments it does not take.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "core/common/version.hpp"
#include "core/types/codec.hpp"

namespace {

using orvane::wallet::Console;
using orvane::wallet::RpcClient;
using orvane::wallet::Wallet;

// The 60 s in the send entry is plain text, separate from kDefaultWait, so a change to that
// constant has to be repeated here by hand. The same goes for command names and options, which
// Dispatch and the parsers match on their own.
constexpr char kUsage[] =
    "ORVANE Wallet CLI\n"
    "\n"
    "Commands:\n"
    "  new [--force]                Create new wallet (generates seed phrase); asks before\n"
    "                               replacing a wallet unless --force\n"
    "  recover                      Recover wallet from seed phrase\n"
    "  balance [address]            Check balance (uses wallet address if omitted)\n"
    "  send [--wait] <to> <amount>  Send TAVIK (requires password); --wait: wait up\n"
    "                               to 60 s (--wait=S: S seconds) for the receipt\n"
    "  tx <hash>                    Transaction status\n"
    "  history [address]            Newest transactions (uses wallet address if omitted)\n"
    "  stealth-new                  Create a stealth key pair\n"
    "  privacy-info                 Show what is public and what is not\n"
    "  export                       Export wallet info (requires password)\n"
    "  help, --help, -h             Show this text\n"
    "  --version                    Show the version\n"
    "\n"
    "Contracts:\n"
    "  deploy <file> [--args V...] [--value A] [--gas N] [--wait] [--contract NAME]\n"
    "                               Deploy compiled code: hex, {\"abi\",\"bytecode\"} JSON or\n"
    "                               solc --combined-json abi,bin; --args: constructor values\n"
    "  call <contract> <signature> [args...] [--from ADDRESS]\n"
    "                               Read-only call, e.g. \"balanceOf(address)(uint256)\" 0x..\n"
    "  send <to> <amount> --call <signature> [args...] [--gas N] [--wait]\n"
    "  send <to> <amount> --data <hex> [--gas N] [--wait]\n"
    "                               A contract call as a transaction; gas estimated unless given\n"
    "  logs <contract> [--event SIG] [--from H] [--to H]\n"
    "                               A contract's logs, decoded by the event when given\n"
    "  Options may come before or after the other arguments; a list (--args, --call) runs\n"
    "  to the next option; \"--\" ends the options.\n"
    "\n"
    "Environment:\n"
    "  ORVANE_RPC_URL               The node to use (default http://localhost:8545/)\n";

// A command line the wallet does not understand: the command's usage line.
constexpr int kUsageExit = 2;

// fputs takes the text as it is, so a percent sign in it would need no escaping; it adds no
// newline, which is why the text ends with its own.
void PrintUsage() { std::fputs(kUsage, stdout); }

// Hands back the exit status so that a caller can print and return in one statement. The line is
// an argument of the format, not the format itself.
int UsageLine(const char* line) {
  std::printf("Usage: orvane-wallet %s\n", line);
  return kUsageExit;
}

// The options and positionals of a command without contract arguments; nullopt after the
// usage line (an unknown option, or a positional count outside [min, max]).
std::optional<orvane::wallet::CommandLine> Simple(const std::vector<std::string>& args,
                                                  std::span<const orvane::wallet::OptionDef> defs,
                                                  size_t min, size_t max, const char* usage,
                                                  int* status) {
  // A parse failure's own error is dropped here: whatever went wrong, the user sees the same usage
  // line.
  auto line = orvane::wallet::ParseCommandLine(args, defs);
  // The test of line comes first because positionals can be read only from a successful parse. For
  // tx, min and max are both 1, so zero or two hashes are refused alike.
  if (!line || line->positionals.size() < min || line->positionals.size() > max) {
    *status = UsageLine(usage);
    // status is written only on this path, so a caller that gets nullopt must return it, and one
    // that gets a value must not read a result from it.
    return std::nullopt;
  }
  return std::move(*line);
}

// Runs a contract command: the usage line for a shape it does not take, the named error for
// a value it cannot use (status 1), else the command.
template <class Args, class Run>
int Contract(orvane::Result<Args> parsed, const char* usage, Run run) {
  // Status 2 is kept for ErrUsage; any other parse error prints its own message and gives 1.
  // parsed is held by value here, so the reference passed to run stays valid until the command has
  // finished.
  if (!parsed) {
    if (orvane::Is(parsed.error(), orvane::wallet::ErrUsage)) return UsageLine(usage);
    std::printf("%s\n", parsed.error().message().c_str());
    return 1;
  }
  return run(*parsed);
}

int Dispatch(int argc, char** argv) {
  // This check guards both argv[1] and the range below: with argc 2, argv + 2 equals argv + argc
  // and args is empty, but with argc 1 the range would start past its end.
  if (argc < 2) {
    PrintUsage();
    return 1;
  }
  const std::string_view command = argv[1];
  // The arguments after the command.
  const std::vector<std::string> args(argv + 2, argv + argc);
  // Help and version are answered before the console, the node client and the wallet are built.
  // Further arguments after help are ignored, whereas --version refuses them.
  if (command == "help" || command == "--help" || command == "-h") {
    PrintUsage();
    return 0;
  }
  if (command == "--version") {
    if (!args.empty()) return UsageLine("--version");
    // A string_view need not end in a null character, so its length is passed as the precision,
    // which printf requires to be an int.
    std::printf("orvane-wallet %.*s\n", static_cast<int>(orvane::kVersion.size()),
                orvane::kVersion.data());
    return 0;
  }
  Console console(STDIN_FILENO);
  RpcClient rpc(orvane::wallet::RpcUrlFromEnvironment());
  // The wallet keeps references to console and rpc, so both must be declared before it; they are
  // then destroyed after it.
  Wallet wallet(console, rpc, orvane::wallet::KeystorePath());
  using orvane::wallet::Arity;
  using orvane::wallet::OptionDef;
  using orvane::wallet::kSendUsage;
  int status = 0;
  // Turns a missing positional into nullopt, which Balance and History take to mean the wallet's
  // own address.
  auto first = [](const orvane::wallet::CommandLine& line) {
    return line.positionals.empty() ? std::nullopt
                                    : std::optional<std::string>(line.positionals[0]);
  };

  if (command == "new") {
    static constexpr OptionDef kForce[] = {{"--force", Arity::kFlag}};
    // With a maximum of 0 positionals, "new foo" ends with the usage line and status 2 before any
    // wallet is touched.
    auto line = Simple(args, kForce, 0, 0, "new [--force]", &status);
    if (!line) return status;
    return wallet.New(line->Has("--force"));
  }
  if (command == "recover") {
    if (!Simple(args, {}, 0, 0, "recover", &status)) return status;
    return wallet.Recover();
  }
  if (command == "balance") {
    auto line = Simple(args, {}, 0, 1, "balance [address]", &status);
    if (!line) return status;
    return wallet.Balance(first(*line));
  }
  if (command == "history") {
    auto line = Simple(args, {}, 0, 1, "history [address]", &status);
    if (!line) return status;
    return wallet.History(first(*line));
  }
  if (command == "send") {
    return Contract(orvane::wallet::ParseSendArgs(args), kSendUsage,
                    [&](const orvane::wallet::SendArgs& a) {
                      // data decides between the two kinds of send: without it the recipient and
                      // amount go on as text to a plain transfer, with it the whole argument set
                      // goes to the contract path.
                      if (!a.data) {
                        return wallet.Send(a.to_text, a.amount_text, a.wait);
                      }
                      return wallet.SendContract(a);
                    });
  }
  if (command == "deploy") {
    return Contract(orvane::wallet::ParseDeployArgs(args), orvane::wallet::kDeployUsage,
                    [&](const orvane::wallet::DeployArgs& a) { return wallet.Deploy(a); });
  }
  if (command == "call") {
    return Contract(orvane::wallet::ParseCallArgs(args), orvane::wallet::kCallUsage,
                    [&](const orvane::wallet::CallArgs& a) { return wallet.Call(a); });
  }
  if (command == "logs") {
    return Contract(orvane::wallet::ParseLogsArgs(args), orvane::wallet::kLogsUsage,
                    [&](const orvane::wallet::LogsArgs& a) { return wallet.Logs(a); });
  }
  if (command == "tx") {
    auto line = Simple(args, {}, 1, 1, "tx <hash>", &status);
    if (!line) return status;
    // Simple has required exactly one positional, so index 0 exists.
    return wallet.Tx(line->positionals[0]);
  }
  if (command == "export") {
    if (!Simple(args, {}, 0, 0, "export", &status)) return status;
    return wallet.Export();
  }
  if (command == "stealth-new") {
    if (!Simple(args, {}, 0, 0, "stealth-new", &status)) return status;
    return wallet.StealthNew();
  }
  if (command == "privacy-info") {
    if (!Simple(args, {}, 0, 0, "privacy-info", &status)) return status;
    return wallet.PrivacyInfo();
  }
  // Reached only when no branch above matched, since each of them returns. The status is 1 rather
  // than 2 because there is no command whose usage line could be shown.
  std::printf("Unknown command: %s\n\n", argv[1]);
  PrintUsage();
  return 1;
}

}  // namespace

// The numbering is set for the whole process, so it has to be chosen before Dispatch runs a
// command that may hash and sign a transaction.
int main(int argc, char** argv) {
  // The wallet signs its own hash of a transaction, which covers the wallet's numbering.
  orvane::types::TypeRegistry::UseForProcess(orvane::types::Numbering::kWallet);
  int status;
  // An exception leaving main would end the process through std::terminate, without the message or
  // the exit status 1 that callers of the program rely on.
  try {
    status = Dispatch(argc, argv);
  } catch (const std::exception& e) {
    // Last resort: nothing below throws on purpose.
    std::printf("Error: %s\n", e.what());
    status = 1;
  }
  std::fflush(stdout);
  return status;
}
