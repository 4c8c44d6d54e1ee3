// Entry of orvane-node: reads the options, builds the configuration, announces the chain and
// creates the node's validator and faucet keys.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/flags.hpp"
#include "core/common/log.hpp"
#include "core/crypto/keys.hpp"

namespace orvane {
namespace {

// Exit status for a command line the parser refused, as standard flag parsers use.
constexpr int kUsageExit = 2;

// The node's two keys, made fresh on every start and never written anywhere.
struct NodeKeys {
  crypto::KeyPair validator;
  crypto::KeyPair faucet;
};

NodeKeys CreateKeys() {
  auto validator = crypto::GenerateKeyPair();
  if (!validator) log::Fatalf("Failed to generate validator key: {}", validator.error());
  log::Printf("Validator address: {}", validator->Address().Hex());

  auto faucet = crypto::GenerateKeyPair();
  if (!faucet) log::Fatalf("Failed to generate faucet key: {}", faucet.error());
  log::Printf("Faucet address: {}", faucet->Address().Hex());
  return NodeKeys{*validator, *faucet};
}

int Run(const std::vector<std::string>& args) {
  auto flags = config::ParseNodeFlags(args);
  if (!flags) {
    if (Is(flags.error(), config::ErrHelp)) {
      std::fputs(config::NodeUsage().c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", flags.error().message().c_str(), config::NodeUsage().c_str());
    return kUsageExit;
  }
  const config::Config cfg = config::ConfigFromFlags(*flags);

  log::Printf("Starting ORVANE node...");
  log::Printf("Chain: {} | Coin: {} | ChainID: {}", cfg.ChainName, cfg.Symbol, cfg.ChainID);

  NodeKeys keys = CreateKeys();
  (void)keys;  // the node's assembly takes the keys from here
  return 0;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  try {
    return orvane::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // Errors travel as values; this only catches what a library threw past them.
    orvane::log::Fatalf("Fatal error: {}", e.what());
  }
}
