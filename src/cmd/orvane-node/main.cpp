// Entry of orvane-node: reads the options, opens the store, loads (or on the first start
// makes) the node's keys, resumes the chain in the data folder or makes its genesis (its own,
// or a network's from -genesis), starts the peer-to-peer network, the JSON-RPC server and the
// web listener, runs the block production loop until an interrupt or terminate signal, and
// shuts down in order. "orvane-node testnet …" writes a network's files instead.

#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <csignal>

#include <malloc.h>
#include <sys/resource.h>

#include "cmd/orvane-node/loop_events.hpp"
#include "cmd/orvane-node/node.hpp"
#include "cmd/orvane-node/services.hpp"
#include "cmd/orvane-node/testnet.hpp"
#include "config/config.hpp"
#include "config/flags.hpp"
#include "core/blockchain/genesis_file.hpp"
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

node::NodeKeys LoadKeys(const std::string& dataDir, bool makeFaucet) {
  auto keys = node::LoadOrCreateKeys(dataDir, makeFaucet);
  if (!keys) log::Fatalf("Failed to load keys: {}", keys.error());
  log::Printf("Validator address: {}", keys->validator.Address().Hex());
  if (keys->faucet) log::Printf("Faucet address: {}", keys->faucet->Address().Hex());
  return std::move(*keys);
}

int RunTestnet(std::span<const std::string> args) {
  auto opts = node::ParseTestnetFlags(args);
  if (!opts) {
    if (Is(opts.error(), config::ErrHelp)) {
      std::fputs(node::TestnetUsage().c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", opts.error().message().c_str(), node::TestnetUsage().c_str());
    return kUsageExit;
  }
  auto nodes = node::WriteTestnet(*opts, config::DefaultConfig());
  if (!nodes) {
    std::fprintf(stderr, "testnet: %s\n", nodes.error().message().c_str());
    return 1;
  }
  for (const auto& n : *nodes) {
    std::printf("%s validator %s%s\n", n.DataDir.c_str(), n.Validator.Hex().c_str(),
                n.Faucet ? (" faucet " + n.Faucet->Hex()).c_str() : "");
  }
  std::printf("genesis %s/genesis.json\n", opts->Out.c_str());
  return 0;
}

// Buffers of a megabyte and more (blocks, frames) are taken from the system and given back to
// it whole. Left to itself the allocator raises that threshold after the first such buffer
// is freed and keeps later ones in its arenas: a peer that had the node hold a few hundred
// megabytes of blocks would leave them held long after it went.
constexpr int kMmapThreshold = 1 << 20;

// The listeners hold up to 1,024 JSON-RPC and 256 web connections and dozens of peers beside the
// store's files; a soft limit of 1,024 descriptors (the usual default) would refuse honest
// clients before those bounds are reached. The hard limit is the operator's to set.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // a node under the old limit still runs
}

int PrintUsage() {
  std::fputs(config::NodeUsage().c_str(), stderr);
  return 0;
}

int PrintVersion() {
  std::printf("orvane-node %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
  return 0;
}

int Run(const std::vector<std::string>& args) {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  RaiseDescriptorLimit();
  types::TypeRegistry::UseForProcess(types::Numbering::kNode);
  // The words a user tries first do what the options do.
  if (!args.empty() && args[0] == "testnet") return RunTestnet(std::span(args).subspan(1));
  if (!args.empty() && args[0] == "help") return PrintUsage();
  if (!args.empty() && args[0] == "version") return PrintVersion();
  auto flags = config::ParseNodeFlags(args);
  if (!flags) {
    if (Is(flags.error(), config::ErrHelp)) return PrintUsage();
    if (Is(flags.error(), config::ErrVersion)) return PrintVersion();
    std::fprintf(stderr, "%s\n%s", flags.error().message().c_str(), config::NodeUsage().c_str());
    return kUsageExit;
  }
  // A word the node does not know must not start a node in a folder the user never meant.
  if (!flags->Args.empty()) {
    std::fprintf(stderr, "unexpected argument: %s\n%s", flags->Args[0].c_str(),
                 config::NodeUsage().c_str());
    return kUsageExit;
  }
  config::Config cfg = config::ConfigFromFlags(*flags);
  cfg.SeedNodes = p2p::SplitSeedNodes(flags->SeedNodes);
  std::optional<blockchain::Genesis> network;
  if (!cfg.GenesisFile.empty()) {
    auto gen = blockchain::ReadGenesisFile(cfg.GenesisFile);
    if (!gen) log::Fatalf("Failed to read genesis: {}", gen.error());
    cfg = node::NetworkConfig(std::move(cfg), *gen);
    network = std::move(*gen);
  }

  log::Printf("Starting ORVANE node...");
  log::Printf("Chain: {} | Coin: {} | ChainID: {}", cfg.ChainName, cfg.Symbol, cfg.ChainID);

  auto store = storage::NewKVStore(cfg.DataDir + "/chaindb");
  if (!store) log::Fatalf("Failed to open chaindb: {}", store.error());

  // A network's faucet is the one in its genesis: a node of one makes no faucet key.
  auto built = node::Node::New(cfg, std::move(*store), LoadKeys(cfg.DataDir, !network), network);
  if (!built) log::Fatalf("Failed to create blockchain: {}", built.error());
  node::Node& n = **built;
  if (n.Chain().origin() == blockchain::Blockchain::Origin::kReplacedStatelessChain) {
    log::Printf(
        "The data folder holds blocks of an earlier version without their state: "
        "starting a fresh chain over them");
  }
  if (const auto& up = n.Chain().upgrade()) {
    log::Printf("Moved the data folder from storage layout {} to {}: {} blocks, {} transactions, {} accounts in {:.1f} s",
                up->From, storage::kCurrentLayout, up->Blocks, up->Transactions, up->Accounts, up->Seconds);
  }
  if (n.Chain().origin() == blockchain::Blockchain::Origin::kResumed) {
    log::Printf("Resumed the chain at #{} {}", n.Chain().Height(), n.Chain().CurrentHash().Hex());
  }

  if (network) {
    log::Printf("Network genesis {} | {} validators | this node is a {}", n.GenesisHash().Hex(),
                n.Validators().Len(), n.IsValidator() ? "validator" : "follower");
  }

  // Network services: peers first, then JSON-RPC. Both reach the core concurrently with the
  // loop from here on; every core object guards itself. Every listener on the core is set
  // before the first peer can deliver a block.
  p2p::Network net(
      n.Importer(), n.Mempool(),
      p2p::NodeHandler::Options(cfg.ChainID, n.GenesisHash().Hex(), n.InNetwork()), cfg.ListenAddr,
      p2p::Limits{},
      n.InNetwork() ? std::chrono::duration_cast<std::chrono::seconds>(cfg.BlockTime).count() : 0);
  node::Services services(n, net, cfg);
  n.SetBlockAnnouncer([&services](const types::Block& block) { services.BlockCommitted(block); });
  if (auto err = net.Start()) log::Fatalf("Failed to start P2P: {}", err);
  log::Printf("P2P server on {}", net.Addr());
  net.KeepSeedsConnected(p2p::SplitSeedNodes(flags->SeedNodes));
  if (auto err = services.StartRPC()) log::Fatalf("Failed to start RPC: {}", err);
  log::Printf("JSON-RPC server on {}", cfg.RPCAddr);
  if (auto err = services.StartWeb()) log::Fatalf("Failed to start web server: {}", err);
  // Said once every listener is bound: a node that could not bind one has ended by now.
  if (n.IsValidator()) {
    log::Printf("ORVANE node running. Mining blocks every {}...",
                node::DurationText(cfg.BlockTime));
  } else {
    log::Printf("ORVANE node running. Following the chain...");
  }

  auto quit = node::SignalQueue::Register({SIGINT, SIGTERM});
  if (!quit) log::Fatalf("Failed to register signals: {}", quit.error());
  // A network's validators make blocks at the starts of their slots.
  auto ticker = n.InNetwork() ? node::Ticker::StartAligned(
                                    std::chrono::duration_cast<std::chrono::seconds>(cfg.BlockTime))
                              : node::Ticker::Start(cfg.BlockTime);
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
