#include "core/p2p/node_handler.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/log.hpp"
#include "core/p2p/payload.hpp"

namespace orvane::p2p {

namespace {

// A peer's text as it may appear in a log line: control characters escaped and the length
// capped, so a peer can neither forge log lines nor flood the log.
std::string LogSafe(std::string_view text) {
  constexpr size_t kMaxLogged = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMaxLogged; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > kMaxLogged) out += "...";
  return out;
}

}  // namespace

NodeHandler::NodeHandler(blockchain::Importer& importer, mempool::Mempool& mp, uint64_t chainID)
    : importer_(importer), chain_(importer.Chain()), mempool_(mp), chainID_(chainID) {}

void NodeHandler::HandlePeerConnected(const std::shared_ptr<Peer>& peer) {
  HandshakeData hs{chainID_, std::string(kProtocolVersion), chain_.Height()};
  if (auto err = peer->WriteMsg({MessageType::Handshake, EncodeHandshake(hs)})) {
    log::Printf("[P2P] Failed to send handshake to {}: {}", peer->RemoteAddr(), err);
  }
  log::Printf("[P2P] Peer connected: {}", peer->RemoteAddr());
}

void NodeHandler::HandlePeerDisconnected(const std::shared_ptr<Peer>& peer) {
  log::Printf("[P2P] Peer disconnected: {}", peer->RemoteAddr());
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
  }
  // Unknown types are ignored and the connection stays open.
}

void NodeHandler::handleHandshake(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto hs = DecodeHandshake(msg.Payload);
  if (!hs) {
    log::Printf("[P2P] Bad handshake from {}: {}", peer->RemoteAddr(), hs.error());
    peer->Close();
    return;
  }
  log::Printf("[P2P] Handshake from {}: chainID={} version={} height={}", peer->RemoteAddr(), hs->ChainID,
              LogSafe(hs->Version), hs->Height);
  if (hs->ChainID != chainID_) {
    log::Printf("[P2P] Chain ID mismatch (got {}, want {}), disconnecting {}", hs->ChainID, chainID_,
                peer->RemoteAddr());
    peer->Close();
    return;
  }
  const uint64_t height = chain_.Height();
  if (height < hs->Height) requestBlocks(peer, height + 1, hs->Height);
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

Error NodeHandler::acceptBlock(const types::Block& block) {
  if (!block.Header) return Error::New("block has no header");
  const auto& header = *block.Header;
  // Cheap test first: relayed copies of known blocks end here without a signature check.
  if (header.Height != chain_.Height() + 1) return Error::New("block does not extend the head");
  auto receipts = importer_.Import(block);
  if (!receipts) return receipts.error();
  for (const auto& tx : block.Transactions) mempool_.Remove(types::TxHash(*tx));
  return {};
}

void NodeHandler::handleBlocks(const std::shared_ptr<Peer>& peer, const Bytes& payload) {
  auto list = DecodeBlockList(payload);
  if (!list) {
    log::Printf("[P2P] Failed to decode Blocks payload: {}", list.error());
    return;
  }
  size_t added = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& raw : *list) {
      auto block = types::DecodeBlock(raw);
      if (!block) {
        log::Printf("[P2P] Failed to decode synced block: {}", block.error());
        continue;
      }
      if (acceptBlock(*block)) continue;  // refused blocks are dropped without a word
      ++added;
      log::Printf("[P2P] Synced block #{}", block->Header->Height);
    }
  }
  // The answer may have been cut at the size limit: ask for what follows. Each request
  // needs progress made from validator blocks, so this ends at the peer's head.
  if (added > 0) requestBlocks(peer, chain_.Height() + 1, std::numeric_limits<uint64_t>::max());
}

void NodeHandler::handleNewBlock(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto block = types::DecodeBlock(msg.Payload);
  if (!block) {
    log::Printf("[P2P] Invalid block from {}: {}", peer->RemoteAddr(), block.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (acceptBlock(*block)) return;  // known, not on the head, or not from a validator
  }
  log::Printf("[P2P] Received block #{} from {}", block->Header->Height, peer->RemoteAddr());
  if (Server* srv = server_.load()) srv->Broadcast(msg);
}

void NodeHandler::handleNewTx(const std::shared_ptr<Peer>& peer, const Message& msg) {
  auto tx = types::DecodeTx(msg.Payload);
  if (!tx) {
    log::Printf("[P2P] Invalid tx from {}: {}", peer->RemoteAddr(), tx.error());
    return;
  }
  if (mempool_.Has(types::TxHash(*tx))) return;
  if (mempool_.Add(std::make_shared<types::Transaction>(std::move(*tx)))) return;  // refused by the pool
  if (Server* srv = server_.load()) srv->Broadcast(msg);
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
