#include "core/p2p/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/p2p/recording_handler.hpp"
#include "testutil/testutil.hpp"

namespace orvane::p2p {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::Eventually;
using testing::Header;
using testing::RecordingHandler;

// A plain blocking TCP client, to speak raw bytes to a server; from a loopback address of
// its own when from is given ("127.0.0.2").
class RawClient {
 public:
  explicit RawClient(const std::string& addr, const std::string& from = "") : socket_(io_) {
    auto colon = addr.rfind(':');
    tcp::resolver r(io_);
    if (from.empty()) {
      asio::connect(socket_, r.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
      return;
    }
    // asio::connect would reopen the socket, losing the bound address.
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket_.connect(*r.resolve(addr.substr(0, colon), addr.substr(colon + 1)).begin());
  }
  void Send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Sends what the server takes before it closes the connection.
  void SendUntilClosed(const Bytes& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  Result<Message> Read() { return ReadMessage(socket_); }
  std::string LocalAddr() const {
    auto ep = socket_.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

struct Node {
  explicit Node(const Limits& limits = {}) : server("127.0.0.1:0", &handler, limits) { EXPECT_OK(server.Start()); }
  RecordingHandler handler;
  Server server;
};

// The server's side of a raw client's connection; null when it is not registered.
std::shared_ptr<Peer> PeerOf(const Server& server, const RawClient& client) {
  for (const auto& p : server.Peers()) {
    if (p->RemoteAddr() == client.LocalAddr()) return p;
  }
  return nullptr;
}

TEST(ServerTest, StartBindsAndReportsItsAddress) {
  RecordingHandler h;
  Server a("127.0.0.1:0", &h);
  EXPECT_EQ(a.Addr(), "");
  ASSERT_OK(a.Start());
  const std::string addr = a.Addr();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");

  Server taken(addr, &h);
  Error err = taken.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("listen: ", 0), 0u) << err.message();
  EXPECT_EQ(taken.Addr(), "");
  EXPECT_TRUE(taken.Connect(addr));  // a server that failed to start dials nobody

  Server every(":0", nullptr);
  ASSERT_OK(every.Start());
  const std::string any = every.Addr();
  EXPECT_TRUE(any.rfind("[::]:", 0) == 0 || any.rfind("0.0.0.0:", 0) == 0) << any;
  RawClient reach("127.0.0.1:" + any.substr(any.rfind(':') + 1));  // every interface includes loopback

  EXPECT_EQ(Server("nonsense", nullptr).Start().message(), "listen: address nonsense: missing port in address");
}

TEST(ServerTest, ConnectFailureNamesTheAddressAndRegistersNothing) {
  Node a;
  const std::string dead = "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  Error err = a.server.Connect(dead);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("connect to " + dead + ": ", 0), 0u) << err.message();
  EXPECT_EQ(a.server.PeerCount(), 0u);
  EXPECT_EQ(a.server.Connect("nohost").message(), "connect to nohost: missing port in address");
  EXPECT_TRUE(a.handler.connected().empty());
}

TEST(ServerTest, ConnectRegistersOnePeerOnEachSideKeyedByTheOther) {
  Node a, b;
  ASSERT_OK(b.server.Connect(a.server.Addr()));
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 1 && b.server.PeerCount() == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.handler.connected().size() == 1 && b.handler.connected().size() == 1; }));

  auto on_b = b.server.Peers().at(0);
  auto on_a = a.server.Peers().at(0);
  EXPECT_EQ(on_b->RemoteAddr(), a.server.Addr());
  EXPECT_EQ(on_a->RemoteAddr(), on_b->LocalAddr());
  EXPECT_EQ(on_a->LocalAddr(), a.server.Addr());
  EXPECT_EQ(a.handler.connected()[0], on_a);
}

TEST(ServerTest, FramesFromConcurrentWritersArriveWholeAndInOrder) {
  Node a, b;
  ASSERT_OK(b.server.Connect(a.server.Addr()));
  ASSERT_TRUE(Eventually([&] { return b.server.PeerCount() == 1; }));
  auto peer = b.server.Peers().at(0);

  // Each writer numbers its messages; payload sizes vary so a torn frame would misparse.
  constexpr int kWriters = 4, kPerWriter = 150;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        Bytes payload(1 + (i * 997 + w * 131) % 70000, static_cast<uint8_t>(i));
        payload[0] = static_cast<uint8_t>(w);
        Message msg{MessageType::NewTx, payload};
        if (w == 0) {
          b.server.Broadcast(msg);
        } else {
          EXPECT_OK(peer->WriteMsg(msg));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(Eventually([&] { return a.handler.received_count() == kWriters * kPerWriter; }));

  int next[kWriters] = {};
  for (const auto& r : a.handler.received()) {
    ASSERT_FALSE(r.msg.Payload.empty());
    const int w = r.msg.Payload[0];
    ASSERT_LT(w, kWriters);
    const int i = next[w]++;
    ASSERT_EQ(r.msg.Payload.size(), 1 + static_cast<size_t>((i * 997 + w * 131) % 70000));
    if (r.msg.Payload.size() > 1) {
      EXPECT_EQ(r.msg.Payload.back(), static_cast<uint8_t>(i));
    }
    EXPECT_EQ(r.from, peer->LocalAddr());
  }
}

// A receive call takes whatever the kernel holds: many frames at once, a frame cut anywhere,
// its header too, and frames larger than one read amid small ones. Each comes out whole and
// in order, and a refused header ends the connection after the frames before it.
TEST(ServerTest, FramesPackedIntoAndSplitAcrossReadsArriveWholeAndInOrder) {
  Node a;
  RawClient c(a.server.Addr());
  c.socket().set_option(tcp::no_delay(true));
  std::vector<Message> sent;
  Bytes packed;
  for (int i = 0; i < 3000; ++i) {
    // Sizes from none to past one read; the first byte tells where a torn frame came from.
    const size_t size = i % 1000 == 500 ? kReadBufferSize + 1 + i : (i * 31) % 180;
    Message m{i % 2 == 0 ? MessageType::NewTx : MessageType::TxBatch, Bytes(size, static_cast<uint8_t>(i * 7))};
    if (!m.Payload.empty()) m.Payload[0] = static_cast<uint8_t>(i);
    const Bytes frame = m.Encode();
    packed.insert(packed.end(), frame.begin(), frame.end());
    sent.push_back(std::move(m));
  }
  ASSERT_GT(packed.size(), 4 * kReadBufferSize);
  c.Send(packed);
  // One frame a byte at a time, each byte given the time to be read alone.
  const Message slow{MessageType::Blocks, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (uint8_t b : slow.Encode()) {
    c.Send({b});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sent.push_back(slow);
  ASSERT_TRUE(Eventually([&] { return a.handler.received_count() == sent.size(); }))
      << a.handler.received_count() << " of " << sent.size();
  const auto got = a.handler.received();
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(got[i].msg.Type, sent[i].Type) << i;
    ASSERT_EQ(got[i].msg.Payload, sent[i].Payload) << i;
  }

  Bytes tail = Message{MessageType::Ping, {}}.Encode();
  const Bytes refused = Header(MessageType::NewTx, kMaxPayloadSize + 1);
  const Bytes after = Message{MessageType::Pong, {}}.Encode();
  tail.insert(tail.end(), refused.begin(), refused.end());
  tail.insert(tail.end(), after.begin(), after.end());
  c.SendUntilClosed(tail);
  ASSERT_TRUE(Eventually([&] { return a.handler.disconnects() == 1; }));
  EXPECT_EQ(a.handler.received_count(), sent.size() + 1);
  EXPECT_EQ(a.handler.received().back().msg.Type, MessageType::Ping);
}

TEST(ServerTest, CloseTwiceEndsBothSidesOnce) {
  Node a, b;
  ASSERT_OK(b.server.Connect(a.server.Addr()));
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 1 && b.server.PeerCount() == 1; }));
  auto peer = b.server.Peers().at(0);
  auto remote = a.server.Peers().at(0);

  peer->Close();
  peer->Close();
  EXPECT_TRUE(peer->IsClosed());
  EXPECT_EQ(peer->WriteMsg({MessageType::Ping, {}}).message(), "connection closed");

  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 0 && b.server.PeerCount() == 0; }));
  ASSERT_TRUE(Eventually([&] { return a.handler.disconnects() == 1 && b.handler.disconnects() == 1; }));
  EXPECT_EQ(b.handler.disconnects(peer), 1);
  EXPECT_EQ(a.handler.disconnects(remote), 1);
  remote->Close();  // already closed by its reader: nothing more happens
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.handler.disconnects(), 1);
  EXPECT_EQ(b.handler.disconnects(), 1);
}

TEST(ServerTest, BrokenFramesEndTheConnectionWithoutAMessage) {
  Node a;
  const Bytes cases[] = {
      {0x04, 0x00, 0xA0, 0x00, 0x01},  // announces one byte over the limit
      {0x02, 0x00, 0x00},              // cut inside the header
      {0x05, 0x00, 0x00, 0x00, 0x09, 1, 2, 3},  // cut inside the payload
  };
  int ended = 0;
  for (const auto& bytes : cases) {
    RawClient c(a.server.Addr());
    c.Send(bytes);
    // The oversized header is refused by the server itself; the cut frames need the end of stream.
    if (bytes.size() != 5) c.socket().shutdown(tcp::socket::shutdown_send);
    ++ended;
    ASSERT_TRUE(Eventually([&] { return a.handler.disconnects() == ended; }));
    EXPECT_FALSE(c.Read());  // the server closed its end without sending anything
  }
  EXPECT_EQ(a.handler.received_count(), 0u);
  EXPECT_EQ(a.server.PeerCount(), 0u);
}

TEST(ServerTest, OversizedWriteIsRefusedAndTheConnectionKept) {
  Node a;
  RawClient c(a.server.Addr());
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 1; }));
  auto peer = a.server.Peers().at(0);
  Message huge{MessageType::Blocks, Bytes(kMaxPayloadSize + 1)};
  EXPECT_EQ(peer->WriteMsg(huge).message(), "payload too large: 10485761 bytes");
  a.server.Broadcast(huge);
  ASSERT_OK(peer->WriteMsg({MessageType::Pong, {}}));
  auto got = c.Read();
  ASSERT_OK(got);
  EXPECT_EQ(got->Type, MessageType::Pong);
}

TEST(ServerTest, BroadcastReachesEveryPeerPastABrokenOne) {
  Node a;
  RawClient c1(a.server.Addr()), c2(a.server.Addr()), c3(a.server.Addr());
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 3; }));
  a.server.Broadcast({MessageType::Ping, {}});  // nothing queued yet for anyone else

  // Break one peer's connection; it may still be registered when the broadcast runs.
  PeerOf(a.server, c2)->Close();
  a.server.Broadcast({MessageType::NewTx, {1, 2, 3}});
  for (RawClient* c : {&c1, &c3}) {
    auto ping = c->Read();
    ASSERT_OK(ping);
    EXPECT_EQ(ping->Type, MessageType::Ping);
    auto tx = c->Read();
    ASSERT_OK(tx);
    EXPECT_EQ(tx->Type, MessageType::NewTx);
    EXPECT_EQ(tx->Payload, (Bytes{1, 2, 3}));
  }
  Server lonely("127.0.0.1:0", nullptr);
  lonely.Broadcast({MessageType::Ping, {}});  // no peers: nothing happens
  EXPECT_EQ(lonely.PeerCount(), 0u);
}

TEST(ServerTest, PeerThatStopsReadingIsDisconnected) {
  Node a;
  RawClient stalled(a.server.Addr());
  RawClient healthy(a.server.Addr());
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 2; }));
  std::shared_ptr<Peer> slow = PeerOf(a.server, stalled);
  ASSERT_TRUE(slow);

  const Message big{MessageType::Blocks, Bytes(kMaxPayloadSize, 'x')};
  Error err;
  int sent = 0;
  // Kernel buffers take a few MiB; the queue bound a couple of full frames more.
  for (; sent < 64 && !err; ++sent) err = slow->WriteMsg(big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write queue full");
  EXPECT_TRUE(slow->IsClosed());
  ASSERT_TRUE(Eventually([&] { return a.handler.disconnects(slow) == 1 && a.server.PeerCount() == 1; }));

  a.server.Broadcast({MessageType::Ping, {}});
  auto got = healthy.Read();
  ASSERT_OK(got);
  EXPECT_EQ(got->Type, MessageType::Ping);
}

// Under a flood of relayed transactions a block must not wait behind them: queued frames of
// other kinds go out first, each kind in its own order.
TEST(ServerTest, QueuedFramesGoAheadOfQueuedTransactions) {
  Node a;
  RawClient client(a.server.Addr());
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 1; }));
  std::shared_ptr<Peer> peer = PeerOf(a.server, client);
  ASSERT_TRUE(peer);
  // A frame larger than the kernel takes while nobody reads: what follows it queues.
  ASSERT_OK(peer->WriteMsg({MessageType::Blocks, Bytes(kMaxPayloadSize, 'x')}));
  for (uint8_t i = 0; i < 20; ++i) ASSERT_OK(peer->WriteMsg({MessageType::NewTx, Bytes{i}}));
  a.server.Broadcast({MessageType::NewBlock, Bytes{1}});
  ASSERT_OK(peer->WriteMsg({MessageType::NewBlock, Bytes{2}}));
  ASSERT_OK(peer->WriteMsg({MessageType::NewTx, Bytes{20}}));

  std::vector<std::pair<MessageType, uint8_t>> got;
  for (int i = 0; i < 24; ++i) {
    auto m = client.Read();
    ASSERT_OK(m);
    got.emplace_back(m->Type, m->Type == MessageType::Blocks ? 0 : m->Payload.at(0));
  }
  std::vector<std::pair<MessageType, uint8_t>> want = {
      {MessageType::Blocks, 0}, {MessageType::NewBlock, 1}, {MessageType::NewBlock, 2}};
  for (uint8_t i = 0; i <= 20; ++i) want.emplace_back(MessageType::NewTx, i);
  EXPECT_EQ(got, want);
}

TEST(ServerTest, AnnouncedPayloadCostsOnlyTheBytesThatArrive) {
  Limits limits;
  limits.MaxInbound = 100;
  limits.PeerAllowance = 0;  // every byte a peer holds shows in the budget
  Node a(limits);
  constexpr size_t kChunk = PayloadBuffer::kFirstChunk;
  // A hundred connections announcing 10 MiB each with their five header bytes.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(a.server.Addr()));
    clients.back()->Send(Header(MessageType::NewBlock, kMaxPayloadSize));
  }
  ASSERT_TRUE(Eventually([&] { return a.server.BufferBudgetUsed() == 100 * kChunk; }))
      << a.server.BufferBudgetUsed();
  // A megabyte more grows one buffer with it, doubling at most.
  clients[0]->Send(Bytes(1 << 20, 0xAB));
  ASSERT_TRUE(Eventually([&] { return a.server.BufferBudgetUsed() > 99 * kChunk + (1 << 20); }));
  EXPECT_LE(a.server.BufferBudgetUsed(), 99 * kChunk + (2 << 20));
  // Frames cut short give back all they held.
  clients.clear();
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 0 && a.server.BufferBudgetUsed() == 0; }));
  EXPECT_EQ(a.handler.received_count(), 0u);
}

TEST(ServerTest, HandshakeAndStartedFramesHaveDeadlines) {
  using std::chrono::milliseconds;
  Limits limits;
  limits.HandshakeTimeout = milliseconds(1500);
  limits.FrameTimeout = milliseconds(200);
  Node a(limits);
  const Bytes handshake = Message{MessageType::Handshake, {'{', '}'}}.Encode();
  const Bytes ping = Message{MessageType::Ping, {}}.Encode();
  Bytes stalled_frame = Header(MessageType::NewTx, 100);
  stalled_frame.resize(stalled_frame.size() + 10, 0x01);

  struct Case {
    const char* name;
    std::vector<Bytes> sends;
    enum { kFrameDeadline, kHandshakeDeadline, kOpen } ends;
  };
  const Case cases[] = {
      {"silent", {}, Case::kHandshakeDeadline},
      {"pings but never greets", {ping, ping}, Case::kHandshakeDeadline},
      {"greets, then idles", {handshake}, Case::kOpen},
      {"greets, then stops inside a frame", {handshake, stalled_frame}, Case::kFrameDeadline},
      {"stops inside its handshake", {Bytes(handshake.begin(), handshake.end() - 1)}, Case::kFrameDeadline},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawClient>(a.server.Addr()));
    for (const auto& bytes : c.sends) clients.back()->Send(bytes);
  }
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == std::size(cases); }));
  std::vector<std::shared_ptr<Peer>> peers;
  for (const auto& c : clients) peers.push_back(PeerOf(a.server, *c));
  auto ended = [&](size_t i) { return a.handler.disconnects(peers[i]) == 1; };

  // The frame deadline passes first, long before the handshake deadline.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].ends != Case::kFrameDeadline) continue;
    EXPECT_TRUE(Eventually([&] { return ended(i); }, milliseconds(1000))) << cases[i].name;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].ends != Case::kHandshakeDeadline) continue;
    EXPECT_FALSE(ended(i)) << cases[i].name;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].ends != Case::kHandshakeDeadline) continue;
    EXPECT_TRUE(Eventually([&] { return ended(i); }, milliseconds(3000))) << cases[i].name;
  }
  // A greeted peer may stay quiet as long as it likes, and still be heard.
  std::this_thread::sleep_for(milliseconds(300));
  const size_t open = 2;
  ASSERT_EQ(cases[open].ends, Case::kOpen);
  EXPECT_FALSE(ended(open));
  const size_t before = a.handler.received_count();
  clients[open]->Send(ping);
  EXPECT_TRUE(Eventually([&] { return a.handler.received_count() == before + 1; }));
}

TEST(ServerTest, PeersPastTheInboundOrOutboundMaximumAreRefusedAndLogged) {
  Limits limits;
  limits.MaxInbound = 2;
  limits.MaxOutbound = 1;
  limits.MaxNewcomers = 0;
  Node a(limits), b, c;
  ::testing::internal::CaptureStderr();
  RawClient in1(a.server.Addr()), in2(a.server.Addr());
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 2; }));
  RawClient in3(a.server.Addr());
  EXPECT_FALSE(in3.Read());  // closed at once, nothing sent

  // Outbound places are counted apart: full inbound does not stop a dial.
  ASSERT_OK(a.server.Connect(b.server.Addr()));
  EXPECT_EQ(a.server.Connect(c.server.Addr()).message(),
            "connect to " + c.server.Addr() + ": too many outbound peers (1)");
  EXPECT_EQ(a.server.PeerCount(), 3u);

  // A place given up is taken again.
  in1.Close();
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 2; }));
  RawClient in4(a.server.Addr());
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 3 && PeerOf(a.server, in4) != nullptr; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[P2P] Refused peer " + in3.LocalAddr() + ": too many inbound peers (2)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[P2P] Refused peer " + c.server.Addr() + ": too many outbound peers (1)\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("[P2P] Refused peer " + in4.LocalAddr()), std::string::npos) << log;
}

TEST(ServerTest, PeersShareOneBufferBudgetBeyondTheirOwnAllowance) {
  Limits limits;
  limits.BufferBudget = 4 << 20;
  limits.PeerAllowance = 256 << 10;
  Node a(limits);
  RawClient hog(a.server.Addr()), honest(a.server.Addr()), greedy(a.server.Addr());
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 3; }));
  auto hog_peer = PeerOf(a.server, hog);
  auto greedy_peer = PeerOf(a.server, greedy);

  // The hog never reads: once the kernel's buffers are full its frames draw on the budget.
  const Message piece{MessageType::Blocks, Bytes(256 << 10, 'x')};
  for (int i = 0; i < 400 && a.server.BufferBudgetUsed() < (3 << 20); ++i) {
    ASSERT_OK(hog_peer->WriteMsg(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(a.server.BufferBudgetUsed(), 3u << 20);

  // Within their allowance the others still send and receive.
  const Message tx{MessageType::NewTx, Bytes(100 << 10, 0x07)};
  ASSERT_OK(PeerOf(a.server, honest)->WriteMsg(tx));
  auto got = honest.Read();
  ASSERT_OK(got);
  EXPECT_EQ(got->Payload, tx.Payload);
  honest.Send(tx.Encode());
  ASSERT_TRUE(Eventually([&] { return a.handler.received_count() == 1; }));

  // A frame that needs more than is left closes its sender's connection, not anyone else's.
  greedy.SendUntilClosed(Header(MessageType::Blocks, 2 << 20));
  greedy.SendUntilClosed(Bytes(2 << 20, 'y'));
  ASSERT_TRUE(Eventually([&] { return a.handler.disconnects(greedy_peer) == 1; }));
  EXPECT_EQ(a.handler.received_count(), 1u);
  EXPECT_EQ(hog_peer->WriteMsg(Message{MessageType::Blocks, Bytes(2 << 20, 'z')}).message(),
            "peer buffer budget exhausted");
  EXPECT_TRUE(hog_peer->IsClosed());
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 1 && a.server.BufferBudgetUsed() == 0; }));
}

TEST(ServerTest, WriteThatOutlastsTheFrameDeadlineClosesThePeer) {
  Limits limits;
  limits.FrameTimeout = std::chrono::milliseconds(300);
  Node a(limits);
  RawClient stalled(a.server.Addr());
  stalled.Send(Message{MessageType::Handshake, {'{', '}'}}.Encode());
  ASSERT_TRUE(Eventually([&] { return a.handler.received_count() == 1; }));
  auto peer = PeerOf(a.server, stalled);
  ASSERT_TRUE(peer);
  // More than the kernel's buffers take, less than the write queue holds: the write stalls.
  // On a slow machine the deadline may pass before the last of them is queued.
  const Message piece{MessageType::Blocks, Bytes(1 << 20, 'x')};
  for (int i = 0; i < 12; ++i) {
    if (auto err = peer->WriteMsg(piece)) {
      EXPECT_EQ(err.message(), "connection closed");
      break;
    }
  }
  ASSERT_TRUE(Eventually([&] { return a.handler.disconnects(peer) == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(peer->IsClosed());
  ASSERT_TRUE(Eventually([&] { return a.server.BufferBudgetUsed() == 0; }));
}

TEST(ServerTest, StopClosesEveryConnectionAndReportsEachOnce) {
  Node b;
  RecordingHandler h;
  auto a = std::make_unique<Server>("127.0.0.1:0", &h);
  ASSERT_OK(a->Start());
  ASSERT_OK(b.server.Connect(a->Addr()));
  RawClient raw(a->Addr());
  ASSERT_TRUE(Eventually([&] { return a->PeerCount() == 2 && h.connected().size() == 2; }));

  ::testing::internal::CaptureStderr();
  a->Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("accept error"), std::string::npos) << log;

  // Stop waits for the connection tasks: their reports are in when it returns.
  EXPECT_EQ(a->PeerCount(), 0u);
  EXPECT_EQ(h.disconnects(), 2);
  for (const auto& p : h.connected()) EXPECT_EQ(h.disconnects(p), 1);
  a->Stop();
  EXPECT_TRUE(a->Connect(b.server.Addr()));

  ASSERT_TRUE(Eventually([&] { return b.server.PeerCount() == 0 && b.handler.disconnects() == 1; }));
  EXPECT_FALSE(raw.Read());
  a.reset();  // destroying a stopped server is quiet
  EXPECT_EQ(h.disconnects(), 2);
}

}  // namespace
}  // namespace orvane::p2p

namespace orvane::p2p {
namespace {

using std::chrono::milliseconds;

TEST(ServerTest, SilentPeersArePingedAndClosedWhenNoPongComes) {
  Limits limits;
  limits.IdleTimeout = milliseconds(300);
  limits.PongTimeout = milliseconds(300);
  Node a(limits);
  const Bytes handshake = Message{MessageType::Handshake, {'{', '}'}}.Encode();
  RawClient answers(a.server.Addr()), silent(a.server.Addr());
  answers.Send(handshake);
  silent.Send(handshake);
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 2; }));
  auto silentPeer = PeerOf(a.server, silent);
  // A peer that answers stays, pinged again after each quiet spell.
  std::atomic<int> pings{0};
  std::thread answering([&] {
    while (pings < 3) {
      auto m = answers.Read();
      if (!m || m->Type != MessageType::Ping) return;
      ++pings;
      answers.Send(Message{MessageType::Pong, {}}.Encode());
    }
  });

  auto ping = silent.Read();
  ASSERT_OK(ping);
  EXPECT_EQ(ping->Type, MessageType::Ping);
  EXPECT_FALSE(silent.Read());  // no Pong: closed
  EXPECT_TRUE(Eventually([&] { return a.handler.disconnects(silentPeer) == 1; }));
  answering.join();
  EXPECT_EQ(pings, 3);
  EXPECT_NE(PeerOf(a.server, answers), nullptr);
}

// A server whose handler settles each peer when its handshake arrives, as the node's does.
struct SettlingNode {
  explicit SettlingNode(const Limits& limits, Discouragement* d = nullptr)
      : server("127.0.0.1:0", &handler, limits) {
    handler.on_message = [this](const std::shared_ptr<Peer>& peer, const Message& msg) {
      if (msg.Type == MessageType::Handshake) server.Settle(peer);
    };
    server.SetDiscouragement(d);
    EXPECT_OK(server.Start());
  }
  RecordingHandler handler;
  Server server;
};

TEST(ServerTest, NewcomerEvictsTheInboundPeerThatDeliveredLeastWhileSeedsKeepReservedPlaces) {
  Limits limits;
  limits.MaxInbound = 2;
  limits.ReservedForSeeds = 1;
  limits.MaxNewcomers = 1;
  SettlingNode a(limits);
  a.server.SetSeedIPs({"127.0.0.1"});
  const Bytes handshake = Message{MessageType::Handshake, {'{', '}'}}.Encode();
  ::testing::internal::CaptureStderr();

  RawClient useful(a.server.Addr(), "127.0.0.2"), idle(a.server.Addr(), "127.0.0.3");
  useful.Send(handshake);
  idle.Send(handshake);
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 2; }));
  auto idlePeer = PeerOf(a.server, idle);
  std::this_thread::sleep_for(milliseconds(20));
  PeerOf(a.server, useful)->NoteDelivered();

  // A seed gets the reserved place beyond the maximum and is never evicted.
  RawClient seed(a.server.Addr());
  seed.Send(handshake);
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 3; }));

  // A newcomer waits for its handshake in a place of its own; a second one finds none.
  RawClient newcomer(a.server.Addr(), "127.0.0.4");
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 4; }));
  RawClient crowd(a.server.Addr(), "127.0.0.5");
  EXPECT_FALSE(crowd.Read());
  newcomer.Send(handshake);
  EXPECT_FALSE(idle.Read());  // evicted
  EXPECT_TRUE(Eventually([&] { return a.handler.disconnects(idlePeer) == 1; }));
  EXPECT_NE(PeerOf(a.server, useful), nullptr);
  EXPECT_NE(PeerOf(a.server, seed), nullptr);
  EXPECT_NE(PeerOf(a.server, newcomer), nullptr);

  // Once only seeds could go, a newcomer leaves instead.
  SettlingNode b(limits);
  b.server.SetSeedIPs({"127.0.0.1"});
  RawClient s1(b.server.Addr()), s2(b.server.Addr()), s3(b.server.Addr());
  ASSERT_TRUE(Eventually([&] { return b.server.PeerCount() == 3; }));
  RawClient late(b.server.Addr(), "127.0.0.2");
  ASSERT_TRUE(Eventually([&] { return b.server.PeerCount() == 4; }));
  late.Send(handshake);
  EXPECT_FALSE(late.Read());
  EXPECT_EQ(b.server.PeerCount(), 3u);

  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[P2P] Evicted " + idle.LocalAddr() + ", nothing delivered for 0s, for " +
                     newcomer.LocalAddr()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[P2P] Refused peer " + crowd.LocalAddr() + ": too many inbound peers (2)"),
            std::string::npos)
      << log;
}

TEST(ServerTest, DiscouragedAddressTakesOnlyAFreePlaceOnceASecondAndIsEvictedFirst) {
  Limits limits;
  limits.MaxInbound = 2;
  limits.MaxNewcomers = 1;
  Discouragement d;
  SettlingNode a(limits, &d);
  d.Discourage("127.0.0.2");
  const Bytes handshake = Message{MessageType::Handshake, {'{', '}'}}.Encode();
  ::testing::internal::CaptureStderr();

  RawClient first(a.server.Addr(), "127.0.0.2");
  first.Send(handshake);
  ASSERT_TRUE(Eventually([&] { return PeerOf(a.server, first) != nullptr; }));
  PeerOf(a.server, first)->NoteDelivered();
  RawClient again(a.server.Addr(), "127.0.0.2");  // within the second: refused
  EXPECT_FALSE(again.Read());
  RawClient other(a.server.Addr(), "127.0.0.3");  // not held back
  other.Send(handshake);
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 2; }));

  // The places are full: a discouraged address gets no newcomer's place, even a second later.
  std::this_thread::sleep_for(Discouragement::kRetakeEvery);
  RawClient full(a.server.Addr(), "127.0.0.2");
  EXPECT_FALSE(full.Read());

  // A newcomer evicts the discouraged peer before the one that never delivered.
  RawClient newcomer(a.server.Addr(), "127.0.0.4");
  newcomer.Send(handshake);
  EXPECT_FALSE(first.Read());
  EXPECT_NE(PeerOf(a.server, other), nullptr);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[P2P] Refused peer 127.0.0.2:"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::p2p
