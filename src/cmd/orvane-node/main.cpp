// Entry of orvane-node: reads the options, opens the store, creates the node's keys, builds
// the core with a fresh genesis, runs the block production loop until an interrupt or
// terminate signal, and shuts down in order.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <csignal>

#include "cmd/orvane-node/loop_events.hpp"
#include "cmd/orvane-node/node.hpp"
#include "config/config.hpp"
#include "config/flags.hpp"
#include "core/common/log.hpp"
#include "core/crypto/keys.hpp"
#include "core/storage/kv_store.hpp"

namespace orvane {
namespace {

// Exit status for a command line the parser refused, as standard flag parsers use.
constexpr int kUsageExit = 2;

node::NodeKeys CreateKeys() {
  auto validator = crypto::GenerateKeyPair();
  if (!validator) log::Fatalf("Failed to generate validator key: {}", validator.error());
  log::Printf("Validator address: {}", validator->Address().Hex());

  auto faucet = crypto::GenerateKeyPair();
  if (!faucet) log::Fatalf("Failed to generate faucet key: {}", faucet.error());
  log::Printf("Faucet address: {}", faucet->Address().Hex());
  return node::NodeKeys{*validator, *faucet};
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

  auto store = storage::NewKVStore(cfg.DataDir + "/chaindb");
  if (!store) log::Fatalf("Failed to open chaindb: {}", store.error());

  auto built = node::Node::New(cfg, std::move(*store), CreateKeys());
  if (!built) log::Fatalf("Failed to create blockchain: {}", built.error());
  node::Node& n = **built;

  log::Printf("ORVANE node running. Mining blocks every {}...", node::DurationText(cfg.BlockTime));

  auto quit = node::SignalQueue::Register({SIGINT, SIGTERM});
  if (!quit) log::Fatalf("Failed to register signals: {}", quit.error());
  auto ticker = node::Ticker::Start(cfg.BlockTime);
  if (!ticker) log::Fatalf("Failed to start ticker: {}", ticker.error());

  while (node::WaitLoopEvent(*ticker, *quit) == node::LoopEvent::kTick) n.Tick();

  log::Printf("Shutting down ORVANE node...");
  ticker->Stop();
  n.CloseStore();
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
