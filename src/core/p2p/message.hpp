// Peer wire frames: a type byte, a four-byte big-endian payload length and the payload.
// Pure values and functions; safe for concurrent use. Payload contents are not looked at
// here (see payload.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/common/error.hpp"

namespace orvane::p2p {

using Bytes = std::vector<uint8_t>;

// Any value 0-255 may arrive on the wire; the named ones are those the protocol knows.
enum class MessageType : uint8_t {
  Handshake = 1,
  Ping = 2,
  Pong = 3,
  NewBlock = 4,
  NewTx = 5,
  GetBlocks = 6,
  Blocks = 7,
  // Peer exchange, only between nodes whose handshakes name the same genesis.
  GetPeers = 8,
  Peers = 9,
  // Several relayed transactions in one frame, likewise only between nodes of one genesis.
  TxBatch = 10,
};

// Whether frames of this type carry relayed transactions: queued behind every other kind.
constexpr bool CarriesTxs(MessageType type) {
  return type == MessageType::NewTx || type == MessageType::TxBatch;
}

// "Handshake", "Ping", … or "Unknown(%d)" for any other value.
std::string String(MessageType type);

inline constexpr size_t kHeaderSize = 5;
// Largest payload a reader accepts (10 MiB); a header announcing more ends the read.
inline constexpr uint32_t kMaxPayloadSize = 10 * 1024 * 1024;

struct Message {
  MessageType Type = MessageType::Ping;
  Bytes Payload;

  // The whole frame in one buffer. The length field holds the low 32 bits of the
  // payload's size; no size limit is applied here.
  Bytes Encode() const;
};

struct FrameHeader {
  MessageType Type;
  uint32_t Length;
};

// Reads a frame header. Fails with "payload too large: %d bytes" when the announced
// payload exceeds kMaxPayloadSize; the type byte is not checked.
Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, kHeaderSize> header);

// The payload of one frame as its bytes arrive. The buffer starts small and doubles as it
// fills, never past the announced length, so a header alone costs next to nothing and the
// memory held tracks what the peer has actually sent.
class PayloadBuffer {
 public:
  // First size of the buffer.
  static constexpr size_t kFirstChunk = 64 * 1024;

  explicit PayloadBuffer(uint32_t length = 0) : length_(length) {}

  bool Complete() const { return filled_ == length_; }
  // How many bytes the next Room() call allocates: 0 while the buffer has room left.
  size_t NextGrowth() const;
  // Room for the next bytes, growing the buffer by NextGrowth() first. Not for a complete one.
  boost::asio::mutable_buffer Room();
  // Records that n bytes were read into the last Room().
  void Filled(size_t n) { filled_ += n; }
  // The whole payload, once Complete; the buffer is left empty.
  Bytes Take() { return std::move(data_); }

 private:
  uint32_t length_;
  size_t filled_ = 0;
  Bytes data_;  // size() == capacity(): what it holds is what it costs
};

// Reads exactly one frame from a blocking stream (Asio's SyncReadStream). A stream that
// ends or fails inside the frame yields its error and no message.
template <class SyncReadStream>
Result<Message> ReadMessage(SyncReadStream& stream) {
  std::array<uint8_t, kHeaderSize> raw;
  boost::system::error_code ec;
  boost::asio::read(stream, boost::asio::buffer(raw), ec);
  if (ec) return Fail(Error::New(ec.message()));
  auto header = ParseFrameHeader(raw);
  if (!header) return Fail(header.error());
  PayloadBuffer payload(header->Length);
  while (!payload.Complete()) {
    const size_t n = stream.read_some(payload.Room(), ec);
    if (ec) return Fail(Error::New(ec.message()));
    payload.Filled(n);
  }
  return Message{header->Type, payload.Take()};
}

// Writes the encoded frame to a blocking stream (Asio's SyncWriteStream) in one call.
template <class SyncWriteStream>
Error WriteMessage(SyncWriteStream& stream, const Message& msg) {
  Bytes frame = msg.Encode();
  boost::system::error_code ec;
  boost::asio::write(stream, boost::asio::buffer(frame), ec);
  if (ec) return Error::New(ec.message());
  return {};
}

}  // namespace orvane::p2p
