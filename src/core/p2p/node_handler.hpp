// NodeHandler: the node's side of the peer protocol. It greets every peer with a handshake,
// catches up once per handshake on blocks a peer has and this node lacks, accepts blocks
// and transactions announced by peers and relays what it newly accepted, answers block
// range requests, and announces the blocks this node produces.
//
// Blocks from peers join the chain only through the importer, which verifies and executes
// them; their transactions then leave the pool. An answer is capped at what a reader
// accepts, so a catch-up batch that added blocks asks the same peer for the rest; an answer
// that adds nothing ends the catch-up. Safe for concurrent use: its lock only serializes the
// additions of received blocks. The importer, the mempool and the server are shared, not
// owned, and must outlive the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/importer.hpp"
#include "core/mempool/mempool.hpp"
#include "core/p2p/server.hpp"
#include "core/types/records.hpp"

namespace orvane::p2p {

class NodeHandler : public Handler {
 public:
  NodeHandler(blockchain::Importer& importer, mempool::Mempool& mp, uint64_t chainID);
  NodeHandler(const NodeHandler&) = delete;
  NodeHandler& operator=(const NodeHandler&) = delete;

  // Attaches the server used for relays and announcements; set once, before any peer.
  void SetServer(Server* srv) { server_.store(srv); }

  void HandleMessage(const std::shared_ptr<Peer>& peer, const Message& msg) override;
  void HandlePeerConnected(const std::shared_ptr<Peer>& peer) override;
  void HandlePeerDisconnected(const std::shared_ptr<Peer>& peer) override;

  // Sends the block (or transaction) to every connected peer; nothing without a server.
  void BroadcastBlock(const types::Block& block);
  void BroadcastTx(const types::Transaction& tx);

 private:
  void handleHandshake(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleNewBlock(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleNewTx(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleGetBlocks(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleBlocks(const std::shared_ptr<Peer>& peer, const Bytes& payload);
  void requestBlocks(const std::shared_ptr<Peer>& peer, uint64_t from, uint64_t to);
  void sendBlocks(const std::shared_ptr<Peer>& peer, uint64_t from, uint64_t to);
  // Imports a block received from a peer when it extends the head, and clears its
  // transactions from the pool. Requires mu_ held.
  Error acceptBlock(const types::Block& block);

  // Constant after construction.
  blockchain::Importer& importer_;
  blockchain::Blockchain& chain_;
  mempool::Mempool& mempool_;
  const uint64_t chainID_;

  std::atomic<Server*> server_{nullptr};
  // Held around each addition of a received block and for a whole catch-up batch, so
  // batches and announcements never interleave. The import (and its store write) runs under
  // it on the peer's connection task; the production loop does not take it.
  std::mutex mu_;
};

}  // namespace orvane::p2p
