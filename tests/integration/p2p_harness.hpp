// In-process peer-to-peer nodes for tests: each has its own store in a temporary folder,
// a chain, a mempool, the shared test validator and a Network on a free loopback port.
// Also a raw peer that speaks frames directly, with read deadlines so no test can hang.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/blockchain/chain.hpp"
#include "core/blockchain/executor.hpp"
#include "core/blockchain/importer.hpp"
#include "core/consensus/epoch.hpp"
#include "core/consensus/pos.hpp"
#include "core/consensus/block_signature.hpp"
#include "core/consensus/validator.hpp"
#include "core/crypto/keys.hpp"
#include "core/mempool/mempool.hpp"
#include "core/p2p/network.hpp"
#include "core/p2p/payload.hpp"
#include "core/p2p/recording_handler.hpp"  // Eventually
#include "core/state/state_db.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "testutil/testutil.hpp"
#include "testutil/transfers.hpp"

namespace orvane::p2p::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using testutil::KeyFromSeed;
using testutil::SignedTx;

// The validator every test node knows.
inline const crypto::KeyPair& ValidatorKey() {
  static const crypto::KeyPair key = KeyFromSeed(1);
  return key;
}

// A child of parent signed by key (the validator by default), optionally with a private
// transaction carrying extra bytes so the block is large. With the test nodes' block reward
// of 0, executing it leaves the state, and so the parent's root, as it was.
inline types::Block SignedChild(const types::Block& parent, const crypto::KeyPair& key = ValidatorKey(),
                                size_t extra = 0) {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = parent.Header->Height + 1;
  h.Timestamp = parent.Header->Timestamp + 5;
  h.PrevBlockHash = types::BlockHash(parent);
  h.StateRoot = parent.Header->StateRoot;
  h.ValidatorAddr = key.Address();
  types::Block block = types::NewBlock(h, {});
  if (extra > 0) {
    auto ptx = std::make_shared<types::PrivateTransaction>();
    ptx->Extra.assign(extra, 0xAB);
    block.PrivateTransactions.push_back(ptx);
  }
  block.Header->TxRoot = types::TxRoot(block);
  consensus::SignBlockHeader(*block.Header, key);
  return block;
}

inline blockchain::Genesis TestGenesis() {
  blockchain::Genesis gen;
  gen.Timestamp = 1'700'000'000;
  gen.Alloc[ValidatorKey().Address().Hex()] = {"1000000000000000000000", ""};
  return gen;
}

// A node on the test genesis. By default its own chain's: ValidatorKey is the one validator
// and blocks need no slots. A network node (network set) has the validators given, blocks in
// slots of kTestSlotSeconds, and judges its peers as a node of a network does.
inline constexpr int64_t kTestSlotSeconds = 5;

class TestNode {
 public:
  explicit TestNode(uint64_t chainID = 1, bool network = false,
                    std::vector<types::Address> validators = {ValidatorKey().Address()})
      : chainID_(chainID) {
    auto store = storage::NewKVStore((dir_.path() / "chaindb").string());
    EXPECT_TRUE(store.has_value());
    store_ = std::move(*store);
    cdb_ = std::make_unique<storage::ChainDB>(*store_);
    auto chain = blockchain::OpenBlockchain(*cdb_, sdb_, TestGenesis());
    EXPECT_TRUE(chain.has_value());
    chain_ = std::move(*chain);
    for (const auto& v : validators) {
      validators_.Add(std::make_shared<consensus::Validator>(consensus::Validator{v, 1000}));
    }
    engine_ = std::make_unique<consensus::PoSEngine>(validators_, epochs_, 0, nullptr,
                                                     network ? kTestSlotSeconds : 0);
    importer_ = std::make_unique<blockchain::Importer>(*chain_, executor_, *engine_, BigInt(0),
                                                       blockchain::BlockLimits{});
    net_ = std::make_unique<Network>(*importer_, mp_,
                                     NodeHandler::Options(chainID_, genesis().Hex(), network), "127.0.0.1:0");
    // As in the node: whatever the pool takes goes to the peers.
    mp_.SetAdmitListener([this](const mempool::Mempool::TxRef& tx, const types::Hash& hash) {
      net_->AnnounceTx(tx, hash);
    });
    EXPECT_OK(net_->Start());
  }
  ~TestNode() { net_->Stop(); }

  // Appends n blocks as the producer would, and announces each.
  void Produce(int n, size_t extra = 0) {
    for (int i = 0; i < n; ++i) {
      auto block = SignedChild(chain_->CurrentBlock(), ValidatorKey(), extra);
      ASSERT_OK(importer_->Import(block));
      net_->BroadcastBlock(block);
    }
  }

  blockchain::Blockchain& chain() { return *chain_; }
  mempool::Mempool& mempool() { return mp_; }
  state::StateDB& state() { return sdb_; }
  Network& net() { return *net_; }
  std::string addr() const { return net_->Addr(); }
  types::Hash genesis() const { return types::BlockHash(*chain_->GetBlockByHeight(0)); }
  consensus::PoSEngine& engine() { return *engine_; }
  blockchain::Importer& importer() { return *importer_; }

 private:
  const uint64_t chainID_;
  testutil::TempDir dir_;
  std::unique_ptr<storage::KVStore> store_;
  std::unique_ptr<storage::ChainDB> cdb_;
  state::StateDB sdb_;
  std::unique_ptr<blockchain::Blockchain> chain_;
  mempool::StateDBReader poolState_{sdb_};
  mempool::Mempool mp_{poolState_};
  consensus::ValidatorSet validators_;
  consensus::EpochManager epochs_{100};
  std::unique_ptr<consensus::PoSEngine> engine_;
  blockchain::Executor executor_{sdb_, 21000};
  std::unique_ptr<blockchain::Importer> importer_;
  std::unique_ptr<Network> net_;
};

// n nodes sharing one genesis block.
inline std::vector<std::unique_ptr<TestNode>> MakeNodes(size_t n, std::vector<uint64_t> chainIDs = {}) {
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (size_t i = 0; i < n; ++i) nodes.push_back(std::make_unique<TestNode>(i < chainIDs.size() ? chainIDs[i] : 1));
  return nodes;
}

// Speaks raw frames to a node. Every read has a deadline.
class RawPeer {
 public:
  // from, when given, is the loopback address to connect from ("127.0.0.2"), as an attacker
  // of its own would.
  explicit RawPeer(const std::string& addr, const std::string& from = "") : socket_(io_) {
    auto colon = addr.rfind(':');
    tcp::resolver r(io_);
    if (from.empty()) {
      asio::connect(socket_, r.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
    } else {
      socket_.open(tcp::v4());  // asio::connect would reopen it, losing the bound address
      socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
      socket_.connect(*r.resolve(addr.substr(0, colon), addr.substr(colon + 1)).begin());
    }
    socket_.set_option(tcp::no_delay(true));
  }

  // Has the kernel keep at most about bytes of what the node sends unread, as a peer that
  // means to stall the node's writes would.
  void ShrinkReceiveBuffer(int bytes) { socket_.set_option(asio::socket_base::receive_buffer_size(bytes)); }

  void Send(const Message& msg) { SendBytes(msg.Encode()); }
  void SendBytes(const Bytes& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }

  // Reads exactly n bytes, or fails on end of stream or after the deadline.
  Result<Bytes> ReadBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Bytes out(n);
    std::optional<boost::system::error_code> result;
    asio::async_read(socket_, asio::buffer(out), [&](const boost::system::error_code& ec, size_t) { result = ec; });
    io_.restart();
    io_.run_for(timeout);
    if (!result) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return Fail(Error::New("timeout"));
    }
    if (*result) return Fail(Error::New(result->message()));
    return out;
  }

  Result<Message> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto header = ReadBytes(kHeaderSize, timeout);
    if (!header) return Fail(header.error());
    auto parsed = ParseFrameHeader(std::span<const uint8_t, kHeaderSize>(header->data(), kHeaderSize));
    if (!parsed) return Fail(parsed.error());
    Message msg{parsed->Type, {}};
    if (parsed->Length == 0) return msg;
    auto payload = ReadBytes(parsed->Length, timeout);
    if (!payload) return Fail(payload.error());
    msg.Payload = std::move(*payload);
    return msg;
  }

  // Sends a Ping and reads up to its Pong, returning everything that came before it. The
  // node handles one message at a time, so this shows all it sent in reply to earlier ones.
  std::vector<Message> Sync() {
    Send({MessageType::Ping, {}});
    std::vector<Message> before;
    while (true) {
      auto msg = Read();
      if (!msg) {
        ADD_FAILURE() << "no Pong: " << msg.error().message();
        return before;
      }
      if (msg->Type == MessageType::Pong) return before;
      before.push_back(std::move(*msg));
    }
  }

  // Sends a handshake for the given chain and height and reads the node's handshake. A network
  // node that takes it asks for peers next: that question is read too.
  HandshakeData Greet(uint64_t chainID, uint64_t height, std::string genesis = {},
                      uint64_t listenPort = 0) {
    auto theirs = Read();
    EXPECT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->Type, MessageType::Handshake);
    const bool same =
        !genesis.empty() && theirs &&
        DecodeHandshake(theirs->Payload).value_or(HandshakeData{}).Genesis == genesis &&
        DecodeHandshake(theirs->Payload).value_or(HandshakeData{}).ChainID == chainID;
    Send({MessageType::Handshake,
          EncodeHandshake({chainID, "0.1.0", height, std::move(genesis), listenPort})});
    auto hs = DecodeHandshake(theirs->Payload);
    EXPECT_TRUE(hs.has_value());
    if (same) {
      auto ask = Read();
      EXPECT_TRUE(ask && ask->Type == MessageType::GetPeers)
          << (ask ? String(ask->Type) : ask.error().message());
    }
    return hs.value_or(HandshakeData{});
  }

  std::string LocalAddr() const {
    auto ep = socket_.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Collects standard error (the node's log) for the life of the object.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!done_) ::testing::internal::GetCapturedStderr();
  }
  std::string Stop() {
    done_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool done_ = false;
};

inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace orvane::p2p::testing
