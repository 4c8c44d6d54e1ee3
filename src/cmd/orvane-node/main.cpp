// Entry of orvane-node: reads the options, opens the store, loads (or on the first start
// makes) the node's keys, resumes the chain in the data folder or makes its genesis, starts
// the peer-to-peer network, the JSON-RPC server and the web listener, runs the block production loop until an interrupt
// or terminate signal, and shuts down in order.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <csignal>

#include "cmd/orvane-node/loop_events.hpp"
#include "cmd/orvane-node/node.hpp"
#include "cmd/orvane-node/services.hpp"
#include "config/config.hpp"
#include "config/flags.hpp"
#include "core/common/log.hpp"
#include "core/common/version.hpp"
#include "core/crypto/keys.hpp"
#include "core/p2p/network.hpp"
#include "core/p2p/seeds.hpp"
#include "core/storage/kv_store.hpp"
#include "core/types/codec.hpp"

namespace orvane {
namespace {

// Exit status for a command line the parser refused, as standard flag parsers use.
constexpr int kUsageExit = 2;

node::NodeKeys LoadKeys(const std::string& dataDir) {
  auto keys = node::LoadOrCreateKeys(dataDir, /*makeFaucet=*/true);
  if (!keys) log::Fatalf("Failed to load keys: {}", keys.error());
  log::Printf("Validator address: {}", keys->validator.Address().Hex());
  if (keys->faucet) log::Printf("Faucet address: {}", keys->faucet->Address().Hex());
  return std::move(*keys);
}

int Run(const std::vector<std::string>& args) {
  types::TypeRegistry::UseForProcess(types::Numbering::kNode);
  auto flags = config::ParseNodeFlags(args);
  if (!flags) {
    if (Is(flags.error(), config::ErrHelp)) {
      std::fputs(config::NodeUsage().c_str(), stderr);
      return 0;
    }
    if (Is(flags.error(), config::ErrVersion)) {
      std::printf("orvane-node %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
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

  auto built = node::Node::New(cfg, std::move(*store), LoadKeys(cfg.DataDir));
  if (!built) log::Fatalf("Failed to create blockchain: {}", built.error());
  node::Node& n = **built;
  if (n.Chain().origin() == blockchain::Blockchain::Origin::kReplacedStatelessChain) {
    log::Printf("The data folder holds blocks of an earlier version without their state: "
                "starting a fresh chain over them");
  }

  log::Printf("ORVANE node running. Mining blocks every {}...", node::DurationText(cfg.BlockTime));

  // Network services: peers first, then JSON-RPC. Both reach the core concurrently with the
  // loop from here on; every core object guards itself.
  p2p::Network net(n.Importer(), n.Mempool(), cfg.ChainID, cfg.ListenAddr);
  if (auto err = net.Start()) log::Fatalf("Failed to start P2P: {}", err);
  log::Printf("P2P server on {}", net.Addr());
  for (const std::string& seed : p2p::SplitSeedNodes(flags->SeedNodes)) {
    if (auto err = net.Connect(seed)) {
      log::Printf("Failed to connect to seed {}: {}", seed, err);
    } else {
      log::Printf("Connected to seed: {}", seed);
    }
  }
  node::Services services(n, net, cfg);
  if (auto err = services.StartRPC()) log::Fatalf("Failed to start RPC: {}", err);
  log::Printf("JSON-RPC server on {}", cfg.RPCAddr);
  services.StartWeb();
  n.SetBlockAnnouncer([&services](const types::Block& block) { services.BlockCommitted(block); });

  auto quit = node::SignalQueue::Register({SIGINT, SIGTERM});
  if (!quit) log::Fatalf("Failed to register signals: {}", quit.error());
  auto ticker = node::Ticker::Start(cfg.BlockTime);
  if (!ticker) log::Fatalf("Failed to start ticker: {}", ticker.error());

  while (node::WaitLoopEvent(*ticker, *quit) == node::LoopEvent::kTick) {
    services.TickStarted();
    n.Tick();
  }

  log::Printf("Shutting down ORVANE node...");
  ticker->Stop();
  services.Stop();
  net.Stop();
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
