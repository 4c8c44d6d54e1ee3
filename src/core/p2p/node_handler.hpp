// NodeHandler: the node's side of the peer protocol. It greets every peer with a handshake,
// catches up on blocks a peer has and this node lacks, accepts blocks and transactions
// announced by peers and relays what it newly accepted, answers block range requests, and
// announces the blocks this node produces.
//
// Blocks from peers join the chain only through the importer, which verifies and executes
// them; their transactions then leave the pool. An answer is capped at what a reader
// accepts, so a catch-up batch that added blocks asks the same peer for the rest; an answer
// that adds nothing ends the catch-up. A node of a network (Options::Network) also asks for
// the missing range when a block arrives from beyond its head, parts from peers of another
// genesis, keeps blocks of branches beside its chain and changes to a longer branch (at most
// kMaxReorgDepth blocks back), and logs each bad block once with its reason, disconnecting a
// peer that sends kMaxBadBlocks within kBadBlockWindow; a node of its own chain drops other chains'
// blocks without a word. Transactions are relayed by the pool's admit listener (AnnounceTx), so
// each one the pool takes, from a peer or a local caller, goes out once.
//
// With PeerServices (the Network sets them), a node of a network also names its listen port
// in its handshake, exchanges addresses with peers of its genesis (GetPeers, Peers), hands
// each accepted peer to the server to settle its place, and discourages the address of a peer
// that ended on a fault ("[P2P] Discouraged IP for Ns (reason)"); every node sends a peer the
// pool's pending transactions once its handshake is accepted.
//
// Safe for concurrent use: one lock serializes the additions of received blocks, another
// guards what is known of each peer. The importer, the mempool and the server are shared, not
// owned, and must outlive the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/importer.hpp"
#include "core/blockchain/side_branches.hpp"
#include "core/mempool/mempool.hpp"
#include "core/p2p/discouragement.hpp"
#include "core/p2p/payload.hpp"
#include "core/p2p/peer_exchange.hpp"
#include "core/p2p/server.hpp"
#include "core/p2p/tx_relay.hpp"
#include "core/types/records.hpp"

namespace orvane::p2p {

inline constexpr size_t kMaxBadBlocks = 10;
inline constexpr std::chrono::seconds kBadBlockWindow{60};

class NodeHandler : public Handler {
 public:
  struct Options {
    Options(uint64_t chainID, std::string genesis = {}, bool network = false)
        : ChainID(chainID), Genesis(std::move(genesis)), Network(network) {}

    uint64_t ChainID = 0;
    // The hash of this node's genesis block, in hex; sent in the handshake when set.
    std::string Genesis;
    // A node of a network: peers must share the genesis, and it judges their blocks aloud.
    bool Network = false;
  };

  NodeHandler(blockchain::Importer& importer, mempool::Mempool& mp, Options options);
  NodeHandler(blockchain::Importer& importer, mempool::Mempool& mp, uint64_t chainID)
      : NodeHandler(importer, mp, Options(chainID)) {}
  NodeHandler(const NodeHandler&) = delete;
  NodeHandler& operator=(const NodeHandler&) = delete;

  // Attaches the server used for relays and announcements; set once, before any peer.
  void SetServer(Server* srv) { server_.store(srv); }

  // The peer side's components, shared and not owned; any may be null. Set once, before any
  // peer.
  struct PeerServices {
    Discouragement* discouragement = nullptr;
    PeerExchange* exchange = nullptr;
    TxRelay* relay = nullptr;
  };
  void SetPeerServices(PeerServices services) { services_ = services; }
  // The port this node listens on, named in a network node's handshake.
  void SetListenPort(uint16_t port) { listenPort_.store(port); }

  void HandleMessage(const std::shared_ptr<Peer>& peer, const Message& msg) override;
  void HandlePeerConnected(const std::shared_ptr<Peer>& peer) override;
  void HandlePeerDisconnected(const std::shared_ptr<Peer>& peer) override;

  // Sends the block (or transaction) to every connected peer; nothing without a server.
  void BroadcastBlock(const types::Block& block);
  void BroadcastTx(const types::Transaction& tx);
  // A transaction the pool admitted: to every peer not known to have it (through the relay),
  // else to every peer.
  void AnnounceTx(const mempool::Mempool::TxRef& tx, const types::Hash& hash);

  // The highest block the peer is known to hold; 0 for an unknown peer.
  uint64_t PeerHeight(const Peer& peer) const;

  // Whether a connected peer has said it holds blocks above this node's head that it has not
  // yet sent. A peer's claim is forgotten when it disconnects or answers a request with
  // nothing new.
  bool BehindPeers() const;

 private:
  struct PeerState {
    uint64_t height = 0;  // the highest block the peer is known to hold
    std::deque<std::chrono::steady_clock::time_point> badBlocks;  // within the window
    std::chrono::steady_clock::time_point requested{};  // the last range request
  };

  void handleHandshake(const std::shared_ptr<Peer>& peer, const Message& msg);
  // After an accepted handshake: the peer's place, its listen address, the address exchange
  // and the pending transactions. False when the peer was closed (no place, or this node).
  bool welcome(const std::shared_ptr<Peer>& peer, const HandshakeData& hs);
  void handleGetPeers(const std::shared_ptr<Peer>& peer);
  void handlePeers(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleNewBlock(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleNewTx(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleGetBlocks(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleBlocks(const std::shared_ptr<Peer>& peer, const Bytes& payload);
  void requestBlocks(const std::shared_ptr<Peer>& peer, uint64_t from, uint64_t to);
  void sendBlocks(const std::shared_ptr<Peer>& peer, uint64_t from, uint64_t to);
  // Records that peer holds blocks up to height (never lowering what is known).
  void notePeerHeight(const Peer& peer, uint64_t height);
  // After an answer that added nothing: the peer is known to hold no more than this node.
  void forgetPeerHeight(const Peer& peer);
  // Asks peer for the blocks after the head up to to, unless a request to it is still fresh.
  void catchUp(const std::shared_ptr<Peer>& peer, uint64_t to);
  // Whether hash is the hash of one of the chain's blocks.
  bool inChain(const types::Hash& hash) const;
  // A block beside the head, in a network: kept with its branch; the branch's missing start
  // is asked of the peer (a branch starting below height 1 is a bad block, "unknown parent
  // %s"); a complete branch longer than the chain becomes the chain (Importer::Reorg), the
  // abandoned transactions go back to the pool and the new head is announced. Whether the
  // node changed branch. Requires mu_.
  bool considerBranch(const std::shared_ptr<Peer>& peer, const types::Block& block);
  // A block from peer refused for err: logged once per block in a network, and counted
  // against the peer, which is disconnected at kMaxBadBlocks within the window.
  void badBlock(const std::shared_ptr<Peer>& peer, const types::Block& block, const Error& err);

  uint64_t chainID() const { return options_.ChainID; }

  // Constant after construction.
  blockchain::Importer& importer_;
  blockchain::Blockchain& chain_;
  mempool::Mempool& mempool_;
  const Options options_;

  std::atomic<Server*> server_{nullptr};
  PeerServices services_;  // set before any peer
  std::atomic<uint16_t> listenPort_{0};
  // Held around each addition of a received block and for a whole catch-up batch, so
  // batches and announcements never interleave. The import (and its store write) runs under
  // it on the peer's connection task; the production loop does not take it.
  std::mutex mu_;
  blockchain::SideBranches sides_;  // guarded by mu_

  mutable std::mutex peersMu_;
  // Guarded by peersMu_.
  std::unordered_map<const Peer*, PeerState> peers_;
  std::unordered_set<types::Hash> refused_;         // blocks already logged as bad
  std::unordered_set<types::Hash> askedAncestors_;  // missing parents already asked for
};

}  // namespace orvane::p2p
