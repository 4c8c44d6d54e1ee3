#include "core/p2p/network.hpp"

#include <utility>

namespace orvane::p2p {

Network::Network(blockchain::Importer& importer, mempool::Mempool& mp, NodeHandler::Options options,
                 std::string listenAddr, const Limits& limits)
    : handler_(importer, mp, std::move(options)), server_(std::move(listenAddr), &handler_, limits) {
  handler_.SetServer(&server_);
}

Network::~Network() { Stop(); }

void Network::KeepSeedsConnected(std::vector<std::string> seeds) {
  seeds_ = std::make_unique<SeedDialer>(std::move(seeds),
                                        [this](const std::string& addr) { return server_.Dial(addr); });
  seeds_->Start();
}

void Network::Stop() {
  if (seeds_) seeds_->Stop();  // no dial may race the server's stop
  server_.Stop();
}

}  // namespace orvane::p2p
