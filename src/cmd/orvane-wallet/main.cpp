// orvane-wallet: a one-shot command-line wallet. Each run performs the command named by its
// first argument and exits: 0 when it completed, 1 after a usage text or an error.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "core/types/codec.hpp"

namespace {

using orvane::wallet::Console;
using orvane::wallet::RpcClient;
using orvane::wallet::Wallet;

constexpr char kUsage[] =
    "ORVANE Wallet CLI\n"
    "\n"
    "Commands:\n"
    "  new                    Create new wallet (generates seed phrase)\n"
    "  recover                Recover wallet from seed phrase\n"
    "  balance [address]      Check balance (uses wallet address if omitted)\n"
    "  send <to> <amount>     Send TAVIK (requires password)\n"
    "  tx <hash>              Transaction status\n"
    "  stealth-new            Create stealth wallet (private)\n"
    "  privacy-info           Show privacy features\n"
    "  export                 Export wallet info (requires password)\n";

int PrintUsage() {
  std::fputs(kUsage, stdout);
  return 1;
}

int Dispatch(int argc, char** argv) {
  if (argc < 2) return PrintUsage();
  const std::string_view command = argv[1];
  Console console(STDIN_FILENO);
  RpcClient rpc(orvane::wallet::RpcUrlFromEnvironment());
  Wallet wallet(console, rpc, orvane::wallet::KeystorePath());

  if (command == "new") return wallet.New();
  if (command == "recover") return wallet.Recover();
  if (command == "balance") {
    return wallet.Balance(argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt);
  }
  if (command == "send") {
    if (argc < 4) {
      std::puts("Usage: orvane-wallet send <to> <amount>");
      return 1;
    }
    return wallet.Send(argv[2], argv[3]);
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
  return PrintUsage();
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
