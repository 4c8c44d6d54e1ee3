// orvane-wallet: a one-shot command-line wallet. Each run performs the command named by its
// first argument and exits: 0 when it completed, 1 after a usage text or an error.
#include <unistd.h>

#include <cstdio>
#include <exception>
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
    "  new                          Create new wallet (generates seed phrase)\n"
    "  recover                      Recover wallet from seed phrase\n"
    "  balance [address]            Check balance (uses wallet address if omitted)\n"
    "  send [--wait] <to> <amount>  Send TAVIK (requires password); --wait: wait up\n"
    "                               to 60 s for the receipt and show it\n"
    "  tx <hash>                    Transaction status\n"
    "  stealth-new                  Create stealth wallet (private)\n"
    "  privacy-info                 Show privacy features\n"
    "  export                       Export wallet info (requires password)\n"
    "  help, --help, -h             Show this text\n"
    "  --version                    Show the version\n"
    "\n"
    "Environment:\n"
    "  ORVANE_RPC_URL               The node to use (default http://localhost:8545/)\n";

void PrintUsage() { std::fputs(kUsage, stdout); }

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    return 1;
  }
  const std::string_view command = argv[1];
  if (command == "help" || command == "--help" || command == "-h") {
    PrintUsage();
    return 0;
  }
  if (command == "--version") {
    std::printf("orvane-wallet %.*s\n", static_cast<int>(orvane::kVersion.size()),
                orvane::kVersion.data());
    return 0;
  }
  Console console(STDIN_FILENO);
  RpcClient rpc(orvane::wallet::RpcUrlFromEnvironment());
  Wallet wallet(console, rpc, orvane::wallet::KeystorePath());

  if (command == "new") return wallet.New();
  if (command == "recover") return wallet.Recover();
  if (command == "balance") {
    return wallet.Balance(argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt);
  }
  if (command == "send") {
    bool wait = false;
    std::vector<std::string> operands;
    for (int i = 2; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--wait") {
        wait = true;
      } else {
        operands.emplace_back(argv[i]);
      }
    }
    if (operands.size() < 2) {
      std::puts("Usage: orvane-wallet send [--wait] <to> <amount>");
      return 1;
    }
    return wallet.Send(operands[0], operands[1], wait);
  }
  if (command == "tx") {
    if (argc < 3) {
      std::puts("Usage: orvane-wallet tx <hash>");
      return 1;
    }
    return wallet.Tx(argv[2]);
  }
  if (command == "export") return wallet.Export();
  if (command == "stealth-new") return wallet.StealthNew();
  if (command == "privacy-info") return wallet.PrivacyInfo();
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
