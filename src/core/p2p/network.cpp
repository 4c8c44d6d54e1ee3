#include "core/p2p/network.hpp"

#include <utility>

namespace orvane::p2p {

Network::Network(blockchain::Importer& importer, mempool::Mempool& mp, uint64_t chainID,
                 std::string listenAddr, const Limits& limits)
    : handler_(importer, mp, chainID), server_(std::move(listenAddr), &handler_, limits) {
  handler_.SetServer(&server_);
}

Network::~Network() { server_.Stop(); }

}  // namespace orvane::p2p
