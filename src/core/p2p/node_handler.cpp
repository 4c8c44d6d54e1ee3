#include "core/p2p/node_handler.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockchain/builder.hpp"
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

blockchain::PeerId IdOf(const Peer& peer) { return reinterpret_cast<uintptr_t>(&peer); }

// The host part of an address "host:port" ("[v6]:port").
std::string HostOf(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// A refusal's text without the numbers and hashes that change from block to block: the
// reason under which one peer's refusals share a log line.
std::string ReasonKey(std::string_view text) {
  constexpr size_t kMaxKey = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < kMaxKey; ++i) {
    const auto digit = [&](size_t at) {
      return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]));
    };
    if (text[i] == '0' && i + 1 < text.size() && text[i + 1] == 'x') {
      for (i += 1; digit(i + 1); ++i) {
      }
      out += '#';
    } else if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
      out += '#';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

NodeHandler::NodeHandler(blockchain::Importer& importer, mempool::Mempool& mp, Options options)
    : importer_(importer), chain_(importer.Chain()), mempool_(mp), options_(std::move(options)) {
  // A node of its own chain admits on the connection, as it always has.
  if (options_.Network) intake_ = std::make_unique<TxIntake>(mempool_);
}

NodeHandler::~NodeHandler() = default;

void NodeHandler::Stop() {
  if (intake_) intake_->Stop();
}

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
  importer_.Forget(IdOf(*peer));  // what it sent that is still kept goes with it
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
    case MessageType::TxBatch: return handleTxBatch(peer, msg);
  }
  // Unknown types are ignored and the connection stays open.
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
  {
    std::lock_guard lock(peersMu_);
    if (auto it = peers_.find(peer.get()); it != peers_.end()) it->second.height = hs->Height;
  }
  // The height is a claim: it says whom to ask, and nothing more.
  if (chain_.Height() < hs->Height) catchUp(peer, hs->Height);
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
  // A network node's joined peers all named its genesis: they take batches.
  if (services_.relay != nullptr) services_.relay->Joined(peer, /*batches=*/options_.Network);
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

// The largest block a network's genesis allows, in base64 inside a Blocks answer, fits a frame.
static_assert(kEmptyBlockListSize +
                  BlockListEntrySize(blockchain::kMaxBlockSizeLimit + blockchain::kBlockEncodingReserve) <=
              kMaxPayloadSize);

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

void NodeHandler::delivered(const std::shared_ptr<Peer>& peer, uint64_t height) {
  // The one place where a peer is seen to be useful: a block of its joined the chain or was
  // kept as a verified block beside it.
  peer->NoteDelivered();
  std::lock_guard lock(peersMu_);
  if (auto it = peers_.find(peer.get()); it != peers_.end()) {
    it->second.delivered = std::chrono::steady_clock::now();
    it->second.height = std::max(it->second.height, height);
  }
}

void NodeHandler::afterOffer(const std::shared_ptr<Peer>& peer, const types::Block& block,
                             const blockchain::Importer::Offered& offered) {
  using Verdict = blockchain::Importer::Offered::Verdict;
  switch (offered.verdict) {
    case Verdict::kImported:
    case Verdict::kKept: delivered(peer, block.Header->Height); return;
    case Verdict::kSwitched:
      delivered(peer, block.Header->Height);
      switched(peer, offered);
      return;
    case Verdict::kNeedsAncestors:
      delivered(peer, block.Header->Height);
      {
        std::lock_guard lock(peersMu_);
        if (auto it = peers_.find(peer.get()); it != peers_.end())
          it->second.requested = std::chrono::steady_clock::now();
      }
      requestBlocks(peer, offered.from, offered.to);
      return;
    case Verdict::kKnown: return;
    case Verdict::kRefused: refused(peer, block, offered, offered.bad); return;
  }
}

void NodeHandler::switched(const std::shared_ptr<Peer>& peer,
                           const blockchain::Importer::Offered& offered) {
  const types::BlockHeader& head = *offered.head.Header;
  // What the abandoned blocks held and the branch does not goes back, whatever its senders
  // have pending since: their later nonces cannot run without it.
  const auto& dropped = offered.reorged.dropped;
  const size_t back = mempool_.TakeBack(dropped);
  const std::string left =
      back < dropped.size() ? fmt::format(" ({} no longer run or fit)", dropped.size() - back) : "";
  log::Printf(
      "[P2P] Switched to the branch of {} at #{} {}: {} blocks abandoned, {} transactions back to "
      "the pool{}",
      peer->RemoteAddr(), head.Height, types::HeaderHash(head).Hex().substr(0, 18),
      offered.reorged.depth, back, left);
  BroadcastBlock(offered.head);  // the peers weigh the better branch too
}

void NodeHandler::refused(const std::shared_ptr<Peer>& peer, const types::Block& block,
                          const blockchain::Importer::Offered& offered, bool bad) {
  // A node of its own chain hears other chains' blocks all the time: they are not news.
  if (!options_.Network) return;
  const types::Hash hash = types::BlockHash(block);
  const auto now = std::chrono::steady_clock::now();
  bool log = false, tooMany = false, logDisconnect = false;
  size_t unlogged = 0, unloggedDisconnects = 0;
  {
    std::lock_guard lock(peersMu_);
    // A peer cannot fill the log: one line per host and reason every kBadBlockLogEvery, with
    // the count of those left out.
    constexpr size_t kMaxHosts = 1024;
    constexpr size_t kMaxReasons = 64;
    if (reasons_.size() >= kMaxHosts) reasons_.clear();
    auto& reasons = reasons_[HostOf(peer->RemoteAddr())];
    if (reasons.size() >= kMaxReasons) reasons.clear();
    auto allow = [&](const std::string& key, size_t* left) {
      ReasonLog& reason = reasons[key];
      if (reason.logged != TimePoint{} && now - reason.logged < kBadBlockLogEvery) {
        ++reason.unlogged;
        return false;
      }
      *left = reason.unlogged;
      reason.logged = now;
      reason.unlogged = 0;
      return true;
    };
    constexpr size_t kMaxRemembered = 4096;
    if (refused_.size() >= kMaxRemembered) refused_.clear();
    // A block relayed by several peers is news once.
    if (refused_.insert(hash).second) log = allow(ReasonKey(offered.err.message()), &unlogged);
    if (auto it = peers_.find(peer.get()); it != peers_.end() && bad) {
      auto& times = it->second.badBlocks;
      times.push_back(now);
      while (!times.empty() && now - times.front() > kBadBlockWindow) times.pop_front();
      tooMany = times.size() >= kMaxBadBlocks;
      if (tooMany) {
        times.clear();
        logDisconnect = allow("disconnected", &unloggedDisconnects);
      }
    }
  }
  if (log) {
    const std::string more =
        unlogged > 0 ? fmt::format(" ({} more like it not logged)", unlogged) : "";
    if (Is(offered.err, blockchain::ErrReorgTooDeep)) {
      log::Printf("[P2P] reorg of {} blocks refused: deeper than {}{}", offered.depth,
                  blockchain::kMaxReorgDepth, more);
    } else {
      log::Printf("[P2P] Refused block #{} {} from {}: {}{}", block.Header->Height,
                  hash.Hex().substr(0, 18), peer->RemoteAddr(), offered.err, more);
    }
  }
  if (logDisconnect) {
    log::Printf("[P2P] {} sent {} bad blocks within {}s, disconnecting{}", peer->RemoteAddr(),
                kMaxBadBlocks, kBadBlockWindow.count(),
                unloggedDisconnects > 0
                    ? fmt::format(" ({} more like it not logged)", unloggedDisconnects)
                    : "");
  }
  if (tooMany) {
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
  const auto result = importer_.OfferRange(blocks, IdOf(*peer));
  if (result.imported > 0) {
    delivered(peer, result.last);
    if (result.first == result.last) {
      log::Printf("[P2P] Synced block #{} from {}", result.first, peer->RemoteAddr());
    } else {
      log::Printf("[P2P] Synced blocks #{} to #{} from {}", result.first, result.last,
                  peer->RemoteAddr());
    }
  }
  for (const auto& [block, offered] : result.others) afterOffer(peer, block, offered);
  if (result.next == 0) {
    // The catch-up with this peer is over: the next gap may ask again at once.
    std::lock_guard lock(peersMu_);
    if (auto it = peers_.find(peer.get()); it != peers_.end()) it->second.requested = {};
    return;
  }
  // The answer may have been cut at the size limit: ask for what follows. Each request needs
  // verified blocks added by the one before, so this ends at the peer's head.
  delivered(peer, result.next - 1);
  {
    std::lock_guard lock(peersMu_);
    if (auto it = peers_.find(peer.get()); it != peers_.end()) it->second.requested = std::chrono::steady_clock::now();
  }
  requestBlocks(peer, result.next, std::numeric_limits<uint64_t>::max());
}

void NodeHandler::handleNewBlock(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto block = types::DecodeBlock(msg.Payload);
  if (!block || !block->Header) {
    log::Printf("[P2P] Invalid block from {}: {}", peer->RemoteAddr(),
                block ? Error::New("block has no header") : block.error());
    return;
  }
  const auto offered = importer_.Offer(*block, IdOf(*peer));
  if (offered.verdict != blockchain::Importer::Offered::Verdict::kImported) {
    afterOffer(peer, *block, offered);
    return;
  }
  delivered(peer, offered.head.Header->Height);
  log::Printf("[P2P] Received block #{} from {}", block->Header->Height, peer->RemoteAddr());
  if (Server* srv = server_.load()) srv->Broadcast(msg);
  // Kept blocks that followed it joined the chain too: the peers hear of the new head.
  if (offered.imported > 1) BroadcastBlock(offered.head);
}

void NodeHandler::handleNewTx(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto tx = types::DecodeTx(msg.Payload);
  if (!tx) {
    log::Printf("[P2P] Invalid tx from {}: {}", peer->RemoteAddr(), tx.error());
    if (options_.Network) peer->Fault(fmt::format("invalid tx: {}", tx.error()));
    return;
  }
  takeTx(peer, std::move(*tx));
}

void NodeHandler::handleTxBatch(const std::shared_ptr<Peer>& peer, const Message& msg) {
  // Only nodes of one genesis batch their transactions; a node of its own chain knows no batch.
  if (!options_.Network) return;
  auto entries = DecodeTxBatch(msg.Payload);
  if (!entries) {
    log::Printf("[P2P] Invalid tx batch from {}: {}", peer->RemoteAddr(), entries.error());
    peer->Fault(fmt::format("invalid tx batch: {}", entries.error()));
    return;
  }
  // The whole batch is read before any of it is taken: a bad one is refused as one frame.
  std::vector<types::Transaction> txs;
  txs.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    auto tx = types::DecodeTx((*entries)[i]);
    if (!tx) {
      log::Printf("[P2P] Invalid tx batch from {}: entry {}: {}", peer->RemoteAddr(), i, tx.error());
      peer->Fault(fmt::format("invalid tx batch: entry {}: {}", i, tx.error()));
      return;
    }
    txs.push_back(std::move(*tx));
  }
  for (auto& tx : txs) takeTx(peer, std::move(tx));
}

void NodeHandler::takeTx(const std::shared_ptr<Peer>& peer, types::Transaction tx) {
  const types::Hash hash = types::TxHash(tx);
  if (services_.relay != nullptr) services_.relay->Seen(*peer, hash);  // no need to send it back
  if (mempool_.Has(hash)) return;
  // Once admitted, the pool's admit listener relays it; a refused one goes no further.
  auto shared = std::make_shared<types::Transaction>(std::move(tx));
  if (intake_) {
    // Off the connection, so that the block frames behind it are not held up.
    std::weak_ptr<Peer> from = peer;
    (void)intake_->Push(std::move(shared), hash, [from] {
      if (auto p = from.lock()) p->NoteDelivered();
    });
    return;
  }
  if (!mempool_.Add(std::move(shared))) peer->NoteDelivered();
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
