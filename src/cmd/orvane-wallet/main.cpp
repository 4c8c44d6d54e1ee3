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
    "Environment:\n"
    "  ORVANE_RPC_URL               The node to use (default http://localhost:8545/)\n";

// A command line the wallet does not understand: the command's usage line.
constexpr int kUsageExit = 2;

void PrintUsage() { std::fputs(kUsage, stdout); }

int UsageLine(const char* line) {
  std::printf("Usage: orvane-wallet %s\n", line);
  return kUsageExit;
}

// "--wait" or "--wait=S", S whole seconds from 1 to an hour.
std::optional<std::chrono::seconds> ParseWait(std::string_view arg) {
  if (arg == "--wait") return orvane::wallet::kDefaultWait;
  if (!arg.starts_with("--wait=")) return std::nullopt;
  arg.remove_prefix(7);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), seconds);
  if (ec != std::errc() || end != arg.data() + arg.size() || seconds < 1 || seconds > 3600) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    return 1;
  }
  const std::string_view command = argv[1];
  // The arguments after the command.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "help" || command == "--help" || command == "-h") {
    PrintUsage();
    return 0;
  }
  if (command == "--version") {
    if (!args.empty()) return UsageLine("--version");
    std::printf("orvane-wallet %.*s\n", static_cast<int>(orvane::kVersion.size()),
                orvane::kVersion.data());
    return 0;
  }
  Console console(STDIN_FILENO);
  RpcClient rpc(orvane::wallet::RpcUrlFromEnvironment());
  Wallet wallet(console, rpc, orvane::wallet::KeystorePath());
  auto optionalArg = [&]() {
    return args.empty() ? std::nullopt : std::optional<std::string>(args[0]);
  };

  if (command == "new") {
    const bool force = args.size() == 1 && args[0] == "--force";
    if (args.size() > 1 || (args.size() == 1 && !force)) return UsageLine("new [--force]");
    return wallet.New(force);
  }
  if (command == "recover") {
    if (!args.empty()) return UsageLine("recover");
    return wallet.Recover();
  }
  if (command == "balance") {
    if (args.size() > 1) return UsageLine("balance [address]");
    return wallet.Balance(optionalArg());
  }
  if (command == "history") {
    if (args.size() > 1) return UsageLine("history [address]");
    return wallet.History(optionalArg());
  }
  if (command == "send") {
    std::optional<std::chrono::seconds> wait;
    std::vector<std::string> operands;
    for (const std::string& arg : args) {
      if (arg.starts_with("--wait")) {
        wait = ParseWait(arg);
        if (!wait) return UsageLine("send [--wait[=SECONDS]] <to> <amount>");
      } else {
        operands.push_back(arg);
      }
    }
    if (operands.size() != 2) return UsageLine("send [--wait] <to> <amount>");
    return wallet.Send(operands[0], operands[1], wait);
  }
  if (command == "tx") {
    if (args.size() != 1) return UsageLine("tx <hash>");
    return wallet.Tx(args[0]);
  }
  if (command == "export") {
    if (!args.empty()) return UsageLine("export");
    return wallet.Export();
  }
  if (command == "stealth-new") {
    if (!args.empty()) return UsageLine("stealth-new");
    return wallet.StealthNew();
  }
  if (command == "privacy-info") {
    if (!args.empty()) return UsageLine("privacy-info");
    return wallet.PrivacyInfo();
  }
  std::printf("Unknown command: %s\n\n", argv[1]);
  PrintUsage();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The wallet signs its own hash of a transaction, which covers the wallet's numbering.
  orvane::types::TypeRegistry::UseForProcess(orvane::types::Numbering::kWallet);
  int status;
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
