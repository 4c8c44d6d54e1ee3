#include "core/p2p/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "core/p2p/payload.hpp"
#include "testutil/testutil.hpp"

namespace orvane::p2p {
namespace {

// A blocking stream over fixed bytes that ends where the bytes end, and counts what was
// read so a test can see that nothing past a refused header was consumed.
class MemStream {
 public:
  explicit MemStream(Bytes data) : data_(std::move(data)) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    if (pos_ == data_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    largest_room_ = std::max(largest_room_, boost::asio::buffer_size(buffers));
    size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.data() + pos_, data_.size() - pos_));
    pos_ += n;
    return n;
  }

  size_t consumed() const { return pos_; }
  // The most room a single read offered: what the reader had allocated ahead of the data.
  size_t largest_room() const { return largest_room_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
  size_t largest_room_ = 0;
};

Bytes Header(uint8_t type, uint32_t n) {
  return {type, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

TEST(MessageTest, PingIsFiveHeaderBytes) {
  EXPECT_EQ((Message{MessageType::Ping, {}}.Encode()), (Bytes{0x02, 0, 0, 0, 0}));

  MemStream in({0x02, 0, 0, 0, 0});
  auto msg = ReadMessage(in);
  ASSERT_OK(msg);
  EXPECT_EQ(msg->Type, MessageType::Ping);
  EXPECT_TRUE(msg->Payload.empty());
}

TEST(MessageTest, HandshakeFrameMatchesWireForm) {
  Message msg{MessageType::Handshake, EncodeHandshake({1, "0.1.0", 0})};
  const std::string json = R"({"chainId":1,"version":"0.1.0","height":0})";
  Bytes want = Header(0x01, 0x2A);
  want.insert(want.end(), json.begin(), json.end());
  EXPECT_EQ(msg.Encode(), want);
}

TEST(MessageTest, FramesFollowEachOtherAndRoundTrip) {
  Bytes stream;
  const Message sent[] = {{MessageType::NewTx, {1, 2, 3}}, {MessageType::Pong, {}}, {MessageType::Blocks, Bytes(300, 7)}};
  for (const auto& m : sent) {
    auto f = m.Encode();
    stream.insert(stream.end(), f.begin(), f.end());
  }
  MemStream in(stream);
  for (const auto& m : sent) {
    auto got = ReadMessage(in);
    ASSERT_OK(got);
    EXPECT_EQ(got->Type, m.Type);
    EXPECT_EQ(got->Payload, m.Payload);
  }
  EXPECT_FALSE(ReadMessage(in));  // clean end of stream is still a read failure
}

TEST(MessageTest, PayloadLimitIsTenMiB) {
  // One byte over: refused from the header alone, nothing of the payload is read.
  Bytes over = Header(0x04, kMaxPayloadSize + 1);
  over.resize(over.size() + 16, 0xAB);
  MemStream big(over);
  auto refused = ReadMessage(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "payload too large: 10485761 bytes");
  EXPECT_EQ(big.consumed(), kHeaderSize);

  Bytes exact = Header(0x04, kMaxPayloadSize);
  exact.resize(exact.size() + kMaxPayloadSize, 0x5A);
  MemStream ok(std::move(exact));
  auto msg = ReadMessage(ok);
  ASSERT_OK(msg);
  EXPECT_EQ(msg->Payload.size(), kMaxPayloadSize);
  EXPECT_EQ(msg->Payload.back(), 0x5A);
}

TEST(MessageTest, ReaderAllocatesWithTheBytesThatArriveNotWithTheHeader) {
  // Ten MiB announced, five bytes sent: the reader never had more than its first chunk.
  Bytes frame = Header(0x04, kMaxPayloadSize);
  frame.insert(frame.end(), {1, 2, 3, 4, 5});
  MemStream cut(frame);
  EXPECT_FALSE(ReadMessage(cut));
  EXPECT_EQ(cut.largest_room(), PayloadBuffer::kFirstChunk);
}

TEST(MessageTest, PayloadBufferDoublesToExactlyTheAnnouncedLength) {
  for (uint32_t length : {0u, 1u, 65536u, 65537u, 300000u, kMaxPayloadSize}) {
    PayloadBuffer buf(length);
    size_t allocated = 0;
    size_t filled = 0;
    while (!buf.Complete()) {
      const size_t grow = buf.NextGrowth();
      ASSERT_GT(grow, 0u);
      EXPECT_LE(grow, std::max(PayloadBuffer::kFirstChunk, filled)) << length;  // at most doubling
      allocated += grow;
      auto room = buf.Room();
      ASSERT_EQ(room.size(), allocated - filled) << length;
      EXPECT_EQ(buf.NextGrowth(), 0u);  // no growth while there is room
      // Bytes arrive in two reads, so the buffer is also seen partly filled.
      const size_t first = room.size() / 2;
      std::memset(room.data(), static_cast<int>(filled % 251), room.size());
      buf.Filled(first);
      EXPECT_EQ(buf.NextGrowth(), 0u);
      buf.Filled(room.size() - first);
      filled += room.size();
    }
    EXPECT_EQ(allocated, length);
    const Bytes payload = buf.Take();
    EXPECT_EQ(payload.size(), length);
    EXPECT_EQ(payload.capacity(), length);  // never allocated past the announced length
  }
}

TEST(MessageTest, StreamCutInsideFrameYieldsNoMessage) {
  MemStream in_header({0x02, 0, 0});
  EXPECT_FALSE(ReadMessage(in_header));

  Bytes partial = Header(0x05, 10);
  partial.insert(partial.end(), {1, 2, 3, 4});
  MemStream in_payload(partial);
  EXPECT_FALSE(ReadMessage(in_payload));
}

TEST(MessageTest, UnknownTypesReadAndNameThemselves) {
  for (uint8_t type : {uint8_t{0}, uint8_t{200}, uint8_t{255}}) {
    MemStream in(Header(type, 1));
    // The header promises a byte that never comes: that is a read failure, not a type error.
    EXPECT_FALSE(ReadMessage(in));
    Bytes frame = Header(type, 1);
    frame.push_back(9);
    MemStream full(frame);
    auto msg = ReadMessage(full);
    ASSERT_OK(msg);
    EXPECT_EQ(static_cast<uint8_t>(msg->Type), type);
    EXPECT_EQ(String(msg->Type), "Unknown(" + std::to_string(type) + ")");
  }
  const std::pair<MessageType, const char*> names[] = {
      {MessageType::Handshake, "Handshake"}, {MessageType::Ping, "Ping"},
      {MessageType::Pong, "Pong"},           {MessageType::NewBlock, "NewBlock"},
      {MessageType::NewTx, "NewTx"},         {MessageType::GetBlocks, "GetBlocks"},
      {MessageType::Blocks, "Blocks"},       {MessageType::GetPeers, "GetPeers"},
      {MessageType::Peers, "Peers"},         {MessageType::TxBatch, "TxBatch"},
  };
  for (const auto& [type, name] : names) EXPECT_EQ(String(type), name);
}

}  // namespace
}  // namespace orvane::p2p
