/*
 * Turns messages into wire frames, reads frame headers back, and sizes the memory for a payload as
 * it arrives. A reader parses the header first, which bounds the length, then alternates between
 * asking the buffer for room and reporting what was read until the payload is complete.
 */
#include "core/p2p/message.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvane::p2p {

std::string String(MessageType type) {
  switch (type) {
    case MessageType::Handshake: return "Handshake";
    case MessageType::Ping: return "Ping";
    case MessageType::Pong: return "Pong";
    case MessageType::NewBlock: return "NewBlock";
    case MessageType::NewTx: return "NewTx";
    case MessageType::GetBlocks: return "GetBlocks";
    case MessageType::Blocks: return "Blocks";
    case MessageType::GetPeers: return "GetPeers";
    case MessageType::Peers: return "Peers";
    case MessageType::TxBatch: return "TxBatch";
  }
  return fmt::format("Unknown({})", static_cast<unsigned>(type));
}

Bytes Message::Encode() const {
  const auto n = static_cast<uint32_t>(Payload.size());
  Bytes frame;
  frame.reserve(kHeaderSize + Payload.size());
  frame.push_back(static_cast<uint8_t>(Type));
  // Most significant byte first, as ParseFrameHeader expects: a length of 300 goes out as 0, 0, 1,
  // 44.
  frame.push_back(static_cast<uint8_t>(n >> 24));
  frame.push_back(static_cast<uint8_t>(n >> 16));
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.push_back(static_cast<uint8_t>(n));
  frame.insert(frame.end(), Payload.begin(), Payload.end());
  return frame;
}

Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, kHeaderSize> header) {
  const uint32_t n = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) |
                     (uint32_t{header[3]} << 8) | uint32_t{header[4]};
  if (n > kMaxPayloadSize) return Fail(Errorf("payload too large: {} bytes", n));
  return FrameHeader{static_cast<MessageType>(header[0]), n};
}

size_t PayloadBuffer::NextGrowth() const {
  if (filled_ < data_.size()) return 0;
  // For an announced 100000 bytes the buffer is 65536 first, then min(100000, 131072) = 100000, a
  // growth of 34464. A complete buffer gives 0.
  const size_t target = std::min<size_t>(length_, std::max(kFirstChunk, 2 * data_.size()));
  return target - data_.size();
}

boost::asio::mutable_buffer PayloadBuffer::Room() {
  if (const size_t grow = NextGrowth(); grow > 0) {
    data_.reserve(data_.size() + grow);  // exactly: resize alone may double past the length
    data_.resize(data_.size() + grow);
  }
  // Growing can move the storage, so a buffer from an earlier call must not be used after this
  // one.
  return boost::asio::buffer(data_.data() + filled_, data_.size() - filled_);
}

}  // namespace orvane::p2p
