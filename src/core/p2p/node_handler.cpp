#include "core/p2p/node_handler.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/log.hpp"
#include "core/p2p/payload.hpp"

namespace orvane::p2p {

namespace {

// A peer's text as it may appear in a log line: control characters escaped and the length
// capped, so a peer can neither forge log lines nor flood the log.
std::string LogSafe(std::string_view text, size_t maxLogged = 64) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < maxLogged; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > maxLogged) out += "...";
  return out;
}

}  // namespace

NodeHandler::NodeHandler(blockchain::Importer& importer, mempool::Mempool& mp, Options options)
    : importer_(importer), chain_(importer.Chain()), mempool_(mp), options_(std::move(options)) {}

void NodeHandler::HandlePeerConnected(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(peersMu_);
    peers_[peer.get()];
  }
  // Only a node of a network names its genesis and port: a node of its own chain greets as it
  // always has.
  HandshakeData hs{options_.ChainID, std::string(kProtocolVersion), chain_.Height(),
                   options_.Network ? options_.Genesis : std::string(),
                   options_.Network ? listenPort_.load() : uint16_t{0}};
  if (auto err = peer->WriteMsg({MessageType::Handshake, EncodeHandshake(hs)})) {
    log::Printf("[P2P] Failed to send handshake to {}: {}", peer->RemoteAddr(), err);
  }
  log::Printf("[P2P] Peer connected: {}", peer->RemoteAddr());
}

void NodeHandler::HandlePeerDisconnected(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(peersMu_);
    peers_.erase(peer.get());
  }
  if (services_.relay != nullptr) services_.relay->Left(*peer);
  if (services_.exchange != nullptr) services_.exchange->Left(*peer);
  log::Printf("[P2P] Peer disconnected: {}", peer->RemoteAddr());
  // A node of its own chain keeps no score: it takes its peers as it always has.
  const std::string fault = peer->FaultReason();
  if (fault.empty() || !options_.Network || services_.discouragement == nullptr) return;
  const auto d = services_.discouragement->Discourage(peer->RemoteIP());
  if (d.count() > 0) {
    log::Printf("[P2P] Discouraged {} for {}s ({})", peer->RemoteIP(), d.count(), fault);
  }
}

void NodeHandler::HandleMessage(const std::shared_ptr<Peer>& peer, const Message& msg) {
  switch (msg.Type) {
    case MessageType::Handshake: return handleHandshake(peer, msg);
    case MessageType::Ping:
      (void)peer->WriteMsg({MessageType::Pong, {}});  // a lost Pong needs no report
      return;
    case MessageType::Pong: return;
    case MessageType::NewBlock: return handleNewBlock(peer, msg);
    case MessageType::NewTx: return handleNewTx(peer, msg);
    case MessageType::GetBlocks: return handleGetBlocks(peer, msg);
    case MessageType::Blocks: return handleBlocks(peer, msg.Payload);
    case MessageType::GetPeers: return handleGetPeers(peer);
    case MessageType::Peers: return handlePeers(peer, msg);
  }
  // Unknown types are ignored and the connection stays open.
}

bool NodeHandler::BehindPeers() const {
  const uint64_t height = chain_.Height();
  std::lock_guard lock(peersMu_);
  for (const auto& [peer, state] : peers_) {
    if (state.height > height) return true;
  }
  return false;
}

void NodeHandler::notePeerHeight(const Peer& peer, uint64_t height) {
  std::lock_guard lock(peersMu_);
  auto it = peers_.find(&peer);
  if (it != peers_.end() && it->second.height < height) it->second.height = height;
}

void NodeHandler::forgetPeerHeight(const Peer& peer) {
  const uint64_t height = chain_.Height();
  std::lock_guard lock(peersMu_);
  auto it = peers_.find(&peer);
  if (it != peers_.end() && it->second.height > height) it->second.height = height;
}

void NodeHandler::handleHandshake(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto hs = DecodeHandshake(msg.Payload);
  if (!hs) {
    log::Printf("[P2P] Bad handshake from {}: {}", peer->RemoteAddr(), hs.error());
    peer->Fault(fmt::format("bad handshake: {}", hs.error()));
    return;
  }
  log::Printf("[P2P] Handshake from {}: chainID={} version={} height={}", peer->RemoteAddr(), hs->ChainID,
              LogSafe(hs->Version), hs->Height);
  if (hs->ChainID != chainID()) {
    log::Printf("[P2P] Chain ID mismatch (got {}, want {}), disconnecting {}", hs->ChainID, chainID(),
                peer->RemoteAddr());
    peer->Close();
    return;
  }
  if (options_.Network && hs->Genesis != options_.Genesis) {
    log::Printf("[P2P] Genesis mismatch (got {}, want {}), disconnecting {}",
                hs->Genesis.empty() ? "none" : LogSafe(hs->Genesis, 66), options_.Genesis, peer->RemoteAddr());
    peer->Close();
    return;
  }
  if (!welcome(peer, *hs)) return;
  notePeerHeight(*peer, hs->Height);
  const uint64_t height = chain_.Height();
  if (height < hs->Height) catchUp(peer, hs->Height);
}

bool NodeHandler::welcome(const std::shared_ptr<Peer>& peer, const HandshakeData& hs) {
  Server* srv = server_.load();
  if (srv != nullptr && options_.Network && peer->Inbound()) {
    // The other end is one of this node's own dials: an address of its own, learnt from a peer.
    if (auto own = srv->OwnOutbound(*peer)) {
      log::Printf("[P2P] {} is this node, forgetting the address", own->RemoteAddr());
      if (services_.exchange != nullptr) services_.exchange->Own(own->RemoteAddr());
      own->Close();
      peer->Close();
      return false;
    }
  }
  if (srv != nullptr && !srv->Settle(peer)) return false;
  peer->MarkJoined();
  std::string listen;
  if (options_.Network) {
    if (!peer->Inbound()) {
      listen = peer->RemoteAddr();  // where this node found it
    } else {
      listen = AddressBook::AddressOf(peer->RemoteIP(), hs.ListenPort).value_or("");
    }
    peer->SetListenAddr(listen);
    if (services_.exchange != nullptr && services_.exchange->Joined(*peer, listen)) {
      (void)peer->WriteMsg({MessageType::GetPeers, {}});  // a closed peer needs no addresses
    }
  }
  if (services_.relay != nullptr) services_.relay->Joined(peer);
  return true;
}

void NodeHandler::handleGetPeers(const std::shared_ptr<Peer>& peer) {
  // A node of its own chain does not speak the exchange; the exchange answers joined peers only.
  if (services_.exchange == nullptr || !options_.Network) return;
  if (auto answer = services_.exchange->Answer(*peer)) {
    // Nothing is to be done for a peer that closed meanwhile.
    (void)peer->WriteMsg({MessageType::Peers, std::move(*answer)});
  }
}

void NodeHandler::handlePeers(const std::shared_ptr<Peer>& peer, const Message& msg) {
  if (services_.exchange == nullptr || !options_.Network) return;
  if (auto err = services_.exchange->Take(*peer, msg.Payload)) {
    log::Printf("[P2P] Bad Peers from {}: {}", peer->RemoteAddr(), err);
    peer->Fault(fmt::format("bad Peers: {}", err));
  }
}

uint64_t NodeHandler::PeerHeight(const Peer& peer) const {
  std::lock_guard lock(peersMu_);
  auto it = peers_.find(&peer);
  return it == peers_.end() ? 0 : it->second.height;
}

void NodeHandler::catchUp(const std::shared_ptr<Peer>& peer, uint64_t to) {
  // A request is answered within a round trip; one still fresh need not be repeated for
  // every block announced meanwhile.
  constexpr auto kRequestFresh = std::chrono::seconds(2);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(peersMu_);
    auto it = peers_.find(peer.get());
    if (it == peers_.end()) return;
    if (it->second.requested != std::chrono::steady_clock::time_point{} &&
        now - it->second.requested < kRequestFresh) {
      return;
    }
    it->second.requested = now;
  }
  requestBlocks(peer, chain_.Height() + 1, to);
}

void NodeHandler::requestBlocks(const std::shared_ptr<Peer>& peer, uint64_t from, uint64_t to) {
  if (auto err = peer->WriteMsg({MessageType::GetBlocks, EncodeBlockRange({from, to})})) {
    log::Printf("[P2P] Failed to request blocks from {}: {}", peer->RemoteAddr(), err);
  }
}

void NodeHandler::handleGetBlocks(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto range = DecodeBlockRange(msg.Payload);
  if (!range) {
    log::Printf("[P2P] Bad GetBlocks from {}: {}", peer->RemoteAddr(), range.error());
    if (options_.Network) peer->Fault(fmt::format("bad GetBlocks: {}", range.error()));
    return;
  }
  sendBlocks(peer, range->From, range->To);
}

void NodeHandler::sendBlocks(const std::shared_ptr<Peer>& peer, uint64_t from, uint64_t to) {
  // The answer stops before it would pass what a reader accepts: a shorter answer that
  // still starts at from is useful, one that every peer refuses is not.
  std::vector<Bytes> blocks;
  size_t size = kEmptyBlockListSize;
  for (uint64_t height = from; from <= to; ++height) {
    auto block = chain_.GetBlockByHeight(height);
    if (!block) break;  // typically the first height above the head
    auto encoded = types::Encode(*block);
    if (!encoded) break;
    const size_t entry = BlockListEntrySize(encoded->size()) - (blocks.empty() ? 1 : 0);
    if (size + entry > kMaxPayloadSize) break;
    size += entry;
    blocks.push_back(std::move(*encoded));
    if (height == to) break;
  }
  if (auto err = peer->WriteMsg({MessageType::Blocks, EncodeBlockList(blocks)})) {
    log::Printf("[P2P] Failed to send blocks to {}: {}", peer->RemoteAddr(), err);
  }
}

bool NodeHandler::inChain(const types::Hash& hash) const {
  auto block = chain_.GetBlockByHash(hash);
  if (!block || block->Header->Height > chain_.Height()) return false;
  auto at = chain_.GetBlockByHeight(block->Header->Height);
  return at && types::HeaderHash(*at->Header) == hash;
}

bool NodeHandler::considerBranch(const std::shared_ptr<Peer>& peer, const types::Block& block) {
  const types::BlockHeader& header = *block.Header;
  const types::Hash hash = types::HeaderHash(header);
  if (inChain(hash)) return false;  // a copy of one of the chain's blocks
  sides_.Add(block);
  auto assembled = sides_.Assemble(hash, [this](const types::Hash& h) { return inChain(h); });
  if (assembled.blocks.empty()) {
    // The branch's start is missing. Below height 1 nothing can be: the block is bad. Else
    // the peer that sent it has the blocks below; ask once for as far back as a switch may go.
    if (assembled.lowest <= 1) {
      badBlock(peer, block, Errorf("unknown parent {}", header.PrevBlockHash.Hex()));
      return false;
    }
    {
      std::lock_guard lock(peersMu_);
      if (!askedAncestors_.insert(assembled.missing).second) return false;
      if (askedAncestors_.size() > blockchain::kMaxSideBlocks) askedAncestors_.clear();
    }
    const uint64_t to = assembled.lowest - 1;
    const uint64_t from = to > blockchain::kMaxReorgDepth ? to - blockchain::kMaxReorgDepth : 1;
    requestBlocks(peer, from, to);
    return false;
  }
  const auto& branch = assembled.blocks;
  // Longer wins; on a tie the node keeps what it has. A branch that merely extends the head
  // is the catch-up's to import.
  if (branch.back().Header->Height <= chain_.Height() || branch.front().Header->PrevBlockHash == chain_.CurrentHash()) {
    return false;
  }
  auto reorged = importer_.Reorg(branch);
  if (!reorged) {
    if (Is(reorged.error(), blockchain::ErrReorgTooDeep)) {
      std::lock_guard lock(peersMu_);
      if (!refused_.insert(hash).second) return false;
      const uint64_t depth = chain_.Height() - (branch.front().Header->Height - 1);
      log::Printf("[P2P] reorg of {} blocks refused: deeper than {}", depth, blockchain::kMaxReorgDepth);
      return false;
    }
    badBlock(peer, branch.back(), reorged.error());
    return false;
  }
  log::Printf("[P2P] Switched to the branch of {} at #{} {}: {} blocks abandoned, {} transactions back to the pool",
              peer->RemoteAddr(), branch.back().Header->Height, hash.Hex().substr(0, 18), reorged->depth,
              reorged->dropped.size());
  for (const auto& tx : reorged->dropped) (void)mempool_.Add(tx);  // what no longer runs is refused
  const uint64_t head = chain_.Height();
  if (head > blockchain::kMaxReorgDepth) sides_.PruneAtOrBelow(head - blockchain::kMaxReorgDepth);
  BroadcastBlock(branch.back());  // the peers weigh the better branch too
  return true;
}

void NodeHandler::badBlock(const std::shared_ptr<Peer>& peer, const types::Block& block, const Error& err) {
  // A node of its own chain hears other chains' blocks all the time: they are not news.
  if (!options_.Network) return;
  const types::Hash hash = types::BlockHash(block);
  const auto now = std::chrono::steady_clock::now();
  bool first = false;
  bool tooMany = false;
  {
    std::lock_guard lock(peersMu_);
    constexpr size_t kMaxRemembered = 4096;
    if (refused_.size() >= kMaxRemembered) refused_.clear();
    first = refused_.insert(hash).second;
    auto it = peers_.find(peer.get());
    if (it != peers_.end()) {
      auto& bad = it->second.badBlocks;
      bad.push_back(now);
      while (!bad.empty() && now - bad.front() > kBadBlockWindow) bad.pop_front();
      tooMany = bad.size() >= kMaxBadBlocks;
      if (tooMany) bad.clear();
    }
  }
  if (first) {
    log::Printf("[P2P] Refused block #{} {} from {}: {}", block.Header->Height, hash.Hex().substr(0, 18),
                peer->RemoteAddr(), err);
  }
  if (tooMany) {
    log::Printf("[P2P] {} sent {} bad blocks within {}s, disconnecting", peer->RemoteAddr(), kMaxBadBlocks,
                kBadBlockWindow.count());
    peer->Fault(fmt::format("{} bad blocks within {}s", kMaxBadBlocks, kBadBlockWindow.count()));
  }
}

void NodeHandler::handleBlocks(const std::shared_ptr<Peer>& peer, const Bytes& payload) {
  auto list = DecodeBlockList(payload);
  if (!list) {
    log::Printf("[P2P] Failed to decode Blocks payload: {}", list.error());
    return;
  }
  std::vector<types::Block> blocks;
  blocks.reserve(list->size());
  for (const auto& raw : *list) {
    auto block = types::DecodeBlock(raw);
    if (!block || !block->Header) {
      log::Printf("[P2P] Failed to decode synced block: {}",
                  block ? Error::New("block has no header") : block.error());
      continue;
    }
    blocks.push_back(std::move(*block));
  }
  size_t added = 0;
  {
    std::lock_guard lock(mu_);
    // Entries that do not follow on from the head are skipped; each run that does is
    // imported in one go, which leaves the disk sync to its last block.
    size_t i = 0;
    std::optional<size_t> beside;  // the last block that did not follow on from the head
    while (i < blocks.size()) {
      if (blocks[i].Header->Height != chain_.Height() + 1 ||
          blocks[i].Header->PrevBlockHash != chain_.CurrentHash()) {
        if (options_.Network) {
          sides_.Add(blocks[i]);
          beside = i;
        }
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < blocks.size() && blocks[end].Header->Height == blocks[end - 1].Header->Height + 1) ++end;
      auto run = std::span<const types::Block>(blocks).subspan(i, end - i);
      auto result = importer_.ImportRange(run);
      for (size_t k = 0; k < result.imported; ++k) log::Printf("[P2P] Synced block #{}", run[k].Header->Height);
      added += result.imported;
      i += result.imported;
      if (!result.err) continue;
      if (blocks[i].Header->PrevBlockHash == chain_.CurrentHash()) badBlock(peer, blocks[i], result.err);
      ++i;
    }
    // A branch beside the chain, sent whole or in part: weigh it.
    if (beside && !inChain(types::HeaderHash(*blocks[*beside].Header)) && considerBranch(peer, blocks[*beside])) {
      ++added;  // progress all the same: the peer may have more of the branch
    }
  }
  if (added == 0) {
    // The catch-up with this peer is over: the next gap may ask again at once.
    forgetPeerHeight(*peer);
    std::lock_guard lock(peersMu_);
    if (auto it = peers_.find(peer.get()); it != peers_.end()) it->second.requested = {};
    return;
  }
  // The answer may have been cut at the size limit: ask for what follows. Each request
  // needs progress made from validator blocks, so this ends at the peer's head.
  notePeerHeight(*peer, chain_.Height());
  {
    std::lock_guard lock(peersMu_);
    if (auto it = peers_.find(peer.get()); it != peers_.end()) it->second.requested = std::chrono::steady_clock::now();
  }
  requestBlocks(peer, chain_.Height() + 1, std::numeric_limits<uint64_t>::max());
}

void NodeHandler::handleNewBlock(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto block = types::DecodeBlock(msg.Payload);
  if (!block || !block->Header) {
    log::Printf("[P2P] Invalid block from {}: {}", peer->RemoteAddr(),
                block ? Error::New("block has no header") : block.error());
    return;
  }
  const types::BlockHeader& header = *block->Header;
  {
    std::lock_guard lock(mu_);
    const uint64_t height = chain_.Height();
    if (header.Height > height + 1) {
      // Blocks are missing in between: fetch them from the peer that has them.
      if (!options_.Network) return;
      sides_.Add(*block);
      notePeerHeight(*peer, header.Height);
      catchUp(peer, header.Height);
      return;
    }
    if (header.Height <= height || header.PrevBlockHash != chain_.CurrentHash()) {
      // Known, or on a branch beside the head: a node of a network weighs the branch.
      if (options_.Network) considerBranch(peer, *block);
      return;
    }
    if (auto receipts = importer_.Import(*block); !receipts) {
      badBlock(peer, *block, receipts.error());
      return;
    }
  }
  notePeerHeight(*peer, header.Height);
  log::Printf("[P2P] Received block #{} from {}", header.Height, peer->RemoteAddr());
  if (Server* srv = server_.load()) srv->Broadcast(msg);
}

void NodeHandler::handleNewTx(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto tx = types::DecodeTx(msg.Payload);
  if (!tx) {
    log::Printf("[P2P] Invalid tx from {}: {}", peer->RemoteAddr(), tx.error());
    if (options_.Network) peer->Fault(fmt::format("invalid tx: {}", tx.error()));
    return;
  }
  const types::Hash hash = types::TxHash(*tx);
  if (services_.relay != nullptr) services_.relay->Seen(*peer, hash);  // no need to send it back
  if (mempool_.Has(hash)) return;
  // Once admitted, the pool's admit listener relays it; a refused one goes no further.
  if (!mempool_.Add(std::make_shared<types::Transaction>(std::move(*tx)))) peer->NoteDelivered();
}

void NodeHandler::BroadcastBlock(const types::Block& block) {
  Server* srv = server_.load();
  if (srv == nullptr) return;
  auto encoded = types::Encode(block);
  if (!encoded) {
    log::Printf("[P2P] Failed to encode block for peers: {}", encoded.error());
    return;
  }
  srv->Broadcast({MessageType::NewBlock, std::move(*encoded)});
}

void NodeHandler::AnnounceTx(const mempool::Mempool::TxRef& tx, const types::Hash& hash) {
  if (services_.relay == nullptr) return BroadcastTx(*tx);
  services_.relay->Announce(tx, hash);
}

void NodeHandler::BroadcastTx(const types::Transaction& tx) {
  Server* srv = server_.load();
  if (srv == nullptr) return;
  auto encoded = types::Encode(tx);
  if (!encoded) {
    log::Printf("[P2P] Failed to encode tx for peers: {}", encoded.error());
    return;
  }
  srv->Broadcast({MessageType::NewTx, std::move(*encoded)});
}

}  // namespace orvane::p2p
