#include "load/hostile_peer.hpp"

#include <fstream>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/common/hex.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/p2p/payload.hpp"

namespace orvane::load {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HostilePeer::HostilePeer(const std::string& source, const std::string& host, uint16_t port)
    : socket_(io_) {
  boost::system::error_code ec;
  socket_.open(tcp::v4(), ec);
  if (!ec && !source.empty())
    socket_.bind(tcp::endpoint(asio::ip::make_address(source, ec), 0), ec);
  if (!ec) socket_.connect(tcp::endpoint(asio::ip::make_address(host, ec), port), ec);
  connected_ = !ec;
}

bool HostilePeer::Send(const p2p::Bytes& bytes) {
  if (!connected_) return false;
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

bool HostilePeer::WaitClosed(std::chrono::milliseconds timeout) {
  if (!connected_) return true;
  std::array<uint8_t, 4096> buf{};
  bool closed = false;
  std::function<void(const boost::system::error_code&, size_t)> onRead;
  onRead = [&](const boost::system::error_code& ec, size_t) {
    if (ec) {
      closed = ec != asio::error::operation_aborted;
      return;
    }
    socket_.async_read_some(asio::buffer(buf), onRead);
  };
  socket_.async_read_some(asio::buffer(buf), onRead);
  io_.restart();
  io_.run_for(timeout);
  if (!closed) {
    boost::system::error_code ec;
    socket_.cancel(ec);
    io_.restart();
    io_.run();
  }
  return closed;
}

p2p::Bytes Frame(p2p::MessageType type, const p2p::Bytes& payload) {
  return p2p::Message{type, payload}.Encode();
}

p2p::Bytes HandshakeFrame(uint64_t chainID, uint64_t height, const std::string& genesis) {
  return Frame(p2p::MessageType::Handshake,
               p2p::EncodeHandshake({chainID, "0.1.0", height, genesis}));
}

p2p::Bytes NewBlockFrame(const types::Block& block) {
  auto encoded = types::Encode(block);
  return encoded ? Frame(p2p::MessageType::NewBlock, *encoded) : p2p::Bytes{};
}

types::Block ForgedBlock(uint64_t height, const types::Hash& parent, int64_t timestamp,
                         size_t extra, const std::optional<crypto::KeyPair>& key) {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = height;
  h.Timestamp = timestamp;
  h.PrevBlockHash = parent;
  if (key) h.ValidatorAddr = key->Address();
  types::Block block = types::NewBlock(h, {});
  if (extra > 0) {
    auto ptx = std::make_shared<types::PrivateTransaction>();
    ptx->Extra.assign(extra, 0x5A);
    block.PrivateTransactions.push_back(std::move(ptx));
  }
  block.Header->TxRoot = types::TxRoot(block);
  if (key) consensus::SignBlockHeader(*block.Header, *key);
  return block;
}

types::Hash JunkHash(uint64_t n) {
  types::Hash h;
  h.bytes.fill(0xEE);
  for (int i = 0; i < 8; ++i) h.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

Result<crypto::KeyPair> ReadKeyFile(const std::string& file) {
  std::ifstream in(file);
  std::string hex;
  if (!(in >> hex)) return Fail(Errorf("read {}", file));
  auto priv = HexDecode(StripHexPrefix(hex));
  if (!priv) return Fail(priv.error());
  return crypto::KeyPairFromPrivateKey(*priv);
}

std::string AttackerAddress(int n) { return "127.0.0." + std::to_string(2 + n); }

}  // namespace orvane::load
