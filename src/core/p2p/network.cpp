#include "core/p2p/network.hpp"

#include <utility>

namespace orvane::p2p {

Network::Network(blockchain::Blockchain& chain, mempool::Mempool& mp, const consensus::ValidatorSet& validators,
                 uint64_t chainID, std::string listenAddr, const Limits& limits)
    : handler_(chain, mp, validators, chainID), server_(std::move(listenAddr), &handler_, limits) {
  handler_.SetServer(&server_);
}

Network::~Network() { server_.Stop(); }

}  // namespace orvane::p2p
