#include "load/peer_attack.hpp"

#include <poll.h>

#include <optional>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/consensus/block_signature.hpp"
#include "core/crypto/keys.hpp"
#include "core/net/listener.hpp"
#include "core/p2p/message.hpp"
#include "core/p2p/payload.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"

namespace orvane::load {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One blocking connection from a given loopback address.
class Conn {
 public:
  Conn(asio::io_context& io, const std::string& target, const std::string& from) : socket_(io) {
    auto hp = net::SplitHostPort(target);
    boost::system::error_code ec;
    socket_.open(tcp::v4(), ec);
    if (!ec) socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (!ec && hp) socket_.connect(tcp::endpoint(asio::ip::make_address(hp->host), hp->port), ec);
    ok_ = !ec && hp;
  }
  bool ok() const { return ok_; }

  bool Send(const p2p::Message& msg) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(msg.Encode()), ec);
    return !ec;
  }
  // The next frame, or nullopt when the stream ends or nothing comes within timeout.
  std::optional<p2p::Message> Read(std::chrono::milliseconds timeout) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    auto msg = p2p::ReadMessage(socket_);
    if (!msg) return std::nullopt;
    return std::move(*msg);
  }
  // Whether the node has closed the connection, looking without waiting.
  bool Closed() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  tcp::socket socket_;
  bool ok_ = false;
};

// Reads the node's greeting and answers it with its own chain and genesis; the node's
// greeting, or nullopt.
std::optional<p2p::HandshakeData> Greet(Conn& conn) {
  auto theirs = conn.Read(2s);
  if (!theirs || theirs->Type != p2p::MessageType::Handshake) return std::nullopt;
  auto hs = p2p::DecodeHandshake(theirs->Payload);
  if (!hs) return std::nullopt;
  if (!conn.Send({p2p::MessageType::Handshake,
                  p2p::EncodeHandshake(
                      {hs->ChainID, std::string(p2p::kProtocolVersion), 0, hs->Genesis})})) {
    return std::nullopt;
  }
  return *hs;
}

// Ten children of parent that no validator signed, each different.
void SendBadChildren(Conn& conn, const types::Block& parent, const crypto::KeyPair& key,
                     uint32_t& serial) {
  for (int i = 0; i < 10; ++i) {
    types::BlockHeader h;
    h.Version = 1;
    h.Height = parent.Header->Height + 1;
    h.Timestamp = parent.Header->Timestamp + 1;
    h.PrevBlockHash = types::BlockHash(parent);
    h.StateRoot = parent.Header->StateRoot;
    h.StateRoot.bytes[0] ^= static_cast<uint8_t>(++serial);
    h.StateRoot.bytes[1] ^= static_cast<uint8_t>(serial >> 8);
    h.ValidatorAddr = key.Address();
    types::Block block = types::NewBlock(h, {});
    block.Header->TxRoot = types::TxRoot(block);
    consensus::SignBlockHeader(*block.Header, key);
    if (auto bytes = types::Encode(block))
      conn.Send({p2p::MessageType::NewBlock, std::move(*bytes)});
  }
}

}  // namespace

ReconnectStorm::ReconnectStorm(std::string target, std::string from, size_t maxAttempts,
                               std::chrono::milliseconds pause)
    : target_(std::move(target)), from_(std::move(from)), maxAttempts_(maxAttempts), pause_(pause) {
  thread_ = std::thread([this] { run(); });
}

void ReconnectStorm::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ReconnectStorm::run() {
  asio::io_context io;
  auto key = crypto::GenerateKeyPair();
  if (!key) return;
  uint32_t serial = 0;
  while (!stop_ && attempts_ < maxAttempts_) {
    ++attempts_;
    Conn conn(io, target_, from_);
    auto hs = conn.ok() ? Greet(conn) : std::nullopt;
    if (!hs) {
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      continue;
    }
    // The head comes as the answer to a range request, or as a block announced meanwhile;
    // bad children of each go out at once, before the next slot moves the head on.
    conn.Send({p2p::MessageType::GetBlocks, p2p::EncodeBlockRange({hs->Height, hs->Height})});
    bool counted = false;
    for (auto msg = conn.Read(3s); msg && !stop_; msg = conn.Read(3s)) {
      std::optional<types::Block> head;
      if (msg->Type == p2p::MessageType::NewBlock) {
        if (auto b = types::DecodeBlock(msg->Payload); b && b->Header) head = std::move(*b);
      } else if (msg->Type == p2p::MessageType::Blocks) {
        auto list = p2p::DecodeBlockList(msg->Payload);
        if (list && !list->empty()) {
          if (auto b = types::DecodeBlock(list->back()); b && b->Header) head = std::move(*b);
        }
      }
      if (!head) continue;
      SendBadChildren(conn, *head, *key, serial);
      if (!counted) ++cycles_;
      counted = true;
    }
  }
}

SilentPeers::SilentPeers(std::string target, int firstHostByte, int n)
    : target_(std::move(target)) {
  for (int i = 0; i < n; ++i) threads_.emplace_back([this, b = firstHostByte + i] { run(b); });
}

void SilentPeers::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void SilentPeers::run(int hostByte) {
  asio::io_context io;
  const std::string from = "127.0.0." + std::to_string(hostByte);
  while (!stop_) {
    Conn conn(io, target_, from);
    if (conn.ok() && Greet(conn).has_value()) {
      ++connected_;
      while (!stop_ && !conn.Closed()) std::this_thread::sleep_for(100ms);
      --connected_;
    }
    if (!stop_) std::this_thread::sleep_for(100ms);
  }
}

}  // namespace orvane::load
