// NodeHandler: the node's side of the peer protocol. It greets every peer with a handshake,
// asks peers for the blocks they say they have, hands every block a peer sends to the
// importer and acts on its verdict (relays what joined the chain, asks the sender for a
// branch's missing blocks, counts bad blocks against the sender), answers block range
// requests, and announces the blocks this node produces and the transactions its pool takes.
//
// What a peer claims (a handshake's height, a block's height) only decides whom to ask for
// what; the importer decides what the chain does with blocks (fork choice, blocks beside the
// chain, the sync). A range answer that added blocks asks the same peer for what follows; one
// that added nothing ends the catch-up. A node of a network (Options::Network) parts from
// peers of another genesis and logs bad blocks with their reason, at most one line per peer
// host and reason every kBadBlockLogEvery, disconnecting a peer that sends kMaxBadBlocks within
// kBadBlockWindow; a node of its own chain drops other chains' blocks without a word.
//
// With PeerServices (the Network sets them), a node of a network also names its listen port
// in its handshake, exchanges addresses with peers of its genesis (GetPeers, Peers), relays
// transactions to them in batches (TxBatch, each taken as a NewTx of its own), hands each
// accepted peer to the server to settle its place, and discourages the address of a peer
// that ended on a fault ("[P2P] Discouraged IP for Ns (reason)"); every node sends a peer the
// pool's pending transactions once its handshake is accepted. A node of a network admits the
// transactions peers relay off the connection (TxIntake), so a block is never handled behind them.
//
// Safe for concurrent use: one lock guards what is known of each peer. The importer, the
// mempool and the server are shared, not owned, and must outlive the handler.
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
#include "core/mempool/mempool.hpp"
#include "core/p2p/discouragement.hpp"
#include "core/p2p/payload.hpp"
#include "core/p2p/peer_exchange.hpp"
#include "core/p2p/server.hpp"
#include "core/p2p/tx_intake.hpp"
#include "core/p2p/tx_relay.hpp"
#include "core/types/records.hpp"

namespace orvane::p2p {

inline constexpr size_t kMaxBadBlocks = 10;
inline constexpr std::chrono::seconds kBadBlockWindow{60};
inline constexpr std::chrono::seconds kBadBlockLogEvery{10};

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
  ~NodeHandler() override;
  NodeHandler(const NodeHandler&) = delete;
  NodeHandler& operator=(const NodeHandler&) = delete;

  // Stops admitting the transactions peers relayed off their connections (a node of a
  // network); what still waits is dropped. Before the server stops: admitting announces.
  void Stop();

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

  // The highest block the peer is known to hold, for display only: its handshake's claim or
  // the highest verified block it delivered; 0 for an unknown peer.
  uint64_t PeerHeight(const Peer& peer) const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The lines about one reason a peer's blocks were refused.
  struct ReasonLog {
    TimePoint logged{};   // the last line
    size_t unlogged = 0;  // refusals since that line was written
  };
  struct PeerState {
    std::deque<TimePoint> badBlocks;  // within the window
    TimePoint requested{};            // the last range request
    TimePoint delivered{};            // the last block that joined the chain or was kept
    uint64_t height = 0;              // shown by PeerHeight; decides nothing
  };

  void handleHandshake(const std::shared_ptr<Peer>& peer, const Message& msg);
  // After an accepted handshake: the peer's place, its listen address, the address exchange
  // and the pending transactions. False when the peer was closed (no place, or this node).
  bool welcome(const std::shared_ptr<Peer>& peer, const HandshakeData& hs);
  void handleGetPeers(const std::shared_ptr<Peer>& peer);
  void handlePeers(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleNewBlock(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleNewTx(const std::shared_ptr<Peer>& peer, const Message& msg);
  // Every transaction of the batch as if it came in a NewTx of its own; a network node's only.
  void handleTxBatch(const std::shared_ptr<Peer>& peer, const Message& msg);
  // A transaction peer sent: known to the peer, and offered to the pool (or the intake).
  void takeTx(const std::shared_ptr<Peer>& peer, types::Transaction tx);
  void handleGetBlocks(const std::shared_ptr<Peer>& peer, const Message& msg);
  void handleBlocks(const std::shared_ptr<Peer>& peer, const Bytes& payload);
  void requestBlocks(const std::shared_ptr<Peer>& peer, uint64_t from, uint64_t to);
  void sendBlocks(const std::shared_ptr<Peer>& peer, uint64_t from, uint64_t to);
  // Asks peer for the blocks after the head up to to, unless a request to it is still fresh.
  void catchUp(const std::shared_ptr<Peer>& peer, uint64_t to);
  // Acts on what the importer made of block from peer, but for a plain import: a switch of
  // branch, a request for missing blocks, a refusal.
  void afterOffer(const std::shared_ptr<Peer>& peer, const types::Block& block,
                  const blockchain::Importer::Offered& offered);
  // The node changed to a branch peer sent: logged, the abandoned transactions back to the
  // pool, the new head announced.
  void switched(const std::shared_ptr<Peer>& peer, const blockchain::Importer::Offered& offered);
  // peer delivered a block at height that joined the chain or was kept beside it.
  void delivered(const std::shared_ptr<Peer>& peer, uint64_t height);
  // A block from peer refused for err: logged in a network (rate-limited per peer and
  // reason), and when bad counted against the peer, which is disconnected at kMaxBadBlocks
  // within the window.
  void refused(const std::shared_ptr<Peer>& peer, const types::Block& block,
               const blockchain::Importer::Offered& offered, bool bad);

  uint64_t chainID() const { return options_.ChainID; }

  // Constant after construction.
  blockchain::Importer& importer_;
  blockchain::Blockchain& chain_;
  mempool::Mempool& mempool_;
  const Options options_;

  std::atomic<Server*> server_{nullptr};
  PeerServices services_;  // set before any peer
  std::atomic<uint16_t> listenPort_{0};

  mutable std::mutex peersMu_;
  // Guarded by peersMu_.
  std::unordered_map<const Peer*, PeerState> peers_;
  std::unordered_set<types::Hash> refused_;  // blocks already logged as bad
  // By the peer's host, so that reconnecting does not start the count again: the lines about
  // each reason its blocks were refused.
  std::unordered_map<std::string, std::unordered_map<std::string, ReasonLog>> reasons_;

  // A network node's relayed transactions; last, so that its thread stops first.
  std::unique_ptr<TxIntake> intake_;
};

}  // namespace orvane::p2p
