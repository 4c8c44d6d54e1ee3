#include "cmd/orvane-node/services.hpp"

#include <utility>

#include "core/common/log.hpp"
#include "core/net/listener.hpp"
#include "core/types/codec.hpp"
#include "rpc/contracts.hpp"
#include "rpc/peers.hpp"
#include "rpc/syncing.hpp"
#include "web/web.hpp"

namespace orvane::node {

namespace {

// The web listener is an aid for one operator's browser and scraper: one serving thread and
// far fewer connections than the JSON-RPC server.
constexpr unsigned kWebThreads = 1;
constexpr size_t kWebMaxConnections = 256;
// Read-only calls and gas estimates: two workers (the machine may have no more cores to
// spare beside block production), a short queue, and a time budget per request.
constexpr size_t kCallThreads = 2;
constexpr size_t kCallQueue = 16;
constexpr std::chrono::milliseconds kCallBudget{5000};

// Whole seconds per block, rounded up, as the head's age is judged in.
int64_t SlotSeconds(const config::Config& cfg) {
  const int64_t ms = cfg.BlockTime.count();
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

}  // namespace

Services::Services(Node& node, p2p::Network& net, const config::Config& cfg)
    : node_(node),
      net_(net),
      cfg_(cfg),
      logIndex_(node.Store()),
      calls_(node.Chain(), node.State(),
             blockchain::CallConfig{.Rules = node.ChainConfig().Rules,
                                    .BaseGasCost = kBaseGasCost,
                                    .ChainID = node.ChainConfig().ChainID,
                                    .BlockGasLimit = node.ChainConfig().BlockGasLimit}),
      callPool_(kCallThreads, kCallQueue, kCallBudget),
      rpc_(cfg.RPCAddr),
      api_(node.Chain(), node.State(), node.Mempool(), &node.TxIndex(), node.Engine(),
           node.Keys().faucet ? &*node.Keys().faucet : nullptr),
      notifier_(rpc_.Subscriptions(), &logIndex_) {
  rpc_.Methods().SetMetrics(&metrics_);
  api_.RegisterAll(rpc_.Methods());
  rpc::RegisterSyncing(rpc_.Methods(), node.Importer());
  rpc::RegisterContracts(rpc_.Methods(), node.Chain(), logIndex_, calls_, callPool_);
  rpc::RegisterPeers(rpc_.Methods(), [&net] {
    std::vector<rpc::PeerView> out;
    for (const auto& p : net.Peers()) {
      rpc::PeerView v;
      v.Address = p.Address;
      v.Inbound = p.Inbound;
      v.Listen = p.Listen;
      v.Seed = p.Seed;
      v.ConnectedSeconds = static_cast<uint64_t>(p.Connected.count());
      if (p.Joined) v.Height = p.Height;
      if (p.HasDelivered) v.IdleSeconds = static_cast<uint64_t>(p.Delivered.count());
      out.push_back(std::move(v));
    }
    return out;
  });
  metrics_.SetSources({
      .height = [&node] { return node.Chain().Height(); },
      .mempool = [&node] { return static_cast<uint64_t>(node.Mempool().Len()); },
      .peers = [&net] { return static_cast<uint64_t>(net.PeerCount()); },
  });
  // Every transaction the pool takes, from a local caller or a peer, goes to the peers once:
  // that is how it reaches the validator whose slot comes next.
  node.Mempool().SetAdmitListener([this](const mempool::Mempool::TxRef& tx, const types::Hash& hash) {
    notifier_.PendingTransaction(hash);
    net_.AnnounceTx(tx, hash);
  });
  node.SetHeadListener([this](const types::Block& block) { notifier_.NewBlock(block); });
}

Services::~Services() { Stop(); }

Error Services::StartRPC() { return rpc_.Start(); }

Error Services::StartWeb() {
  if (cfg_.WebAddr.empty()) return {};
  // A typing mistake is refused like one in -rpc; only a taken address is let pass.
  if (auto hp = net::SplitHostPort(cfg_.WebAddr); !hp) {
    return Wrapf(hp.error(), "listen: address {}", cfg_.WebAddr);
  }
  auto web = std::make_unique<rpc::Server>(cfg_.WebAddr, rpc_, kWebThreads);
  rpc::Limits limits;
  limits.max_connections = kWebMaxConnections;
  web->SetLimits(limits);
  web->ServeJsonRpc("/rpc");
  web::AddRoutes(web->Routes(), metrics_,
                 {
                     .height = [this] { return node_.Chain().Height(); },
                     .peers = [this] { return static_cast<uint64_t>(net_.PeerCount()); },
                     .headTimestamp =
                         [this] {
                           types::Block head = node_.Chain().CurrentBlock();
                           return head.Header ? head.Header->Timestamp : int64_t{0};
                         },
                     .slotSeconds = SlotSeconds(cfg_),
                     .needsPeers = !cfg_.SeedNodes.empty() ||
                                   node_.Validators().Len() > (node_.IsValidator() ? 1u : 0u),
                 });
  if (auto err = web->Start()) {
    log::Printf("Web server error: {}", err);
    return {};
  }
  web_ = std::move(web);
  log::Printf("Web server on {}", cfg_.WebAddr);
  return {};
}

void Services::BlockCommitted(const types::Block& block) {
  net_.BroadcastBlock(block);
  metrics_.BlockProduced(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tickStart_).count());
}

void Services::Stop() {
  rpc_.Stop();
  if (web_) web_->Stop();
}

}  // namespace orvane::node
