// The node protocol between real nodes (and raw peers) over loopback in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/p2p/network.hpp"
#include "core/p2p/payload.hpp"
#include "p2p_harness.hpp"

namespace orvane::p2p {
namespace {

using namespace testing;  // NOLINT: the harness

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

types::Block Decoded(const Bytes& raw) {
  auto b = types::DecodeBlock(raw);
  EXPECT_TRUE(b.has_value());
  return b.value_or(types::Block{});
}

TEST(NodeHandlerTest, LowerNodeCatchesUpWithoutTouchingItsState) {
  auto nodes = MakeNodes(2);
  TestNode& a = *nodes[0];
  TestNode& b = *nodes[1];
  ASSERT_EQ(a.genesis(), b.genesis());
  a.Produce(5);
  const auto root = b.state().StateRoot();
  const auto balance = b.state().GetBalance(ValidatorKey().Address());

  LogCapture log;
  ASSERT_OK(b.net().Connect(a.addr()));
  ASSERT_TRUE(Eventually([&] { return b.chain().Height() == 5; }));
  for (uint64_t h = 1; h <= 5; ++h) {
    EXPECT_EQ(types::BlockHash(*b.chain().GetBlockByHeight(h)), types::BlockHash(*a.chain().GetBlockByHeight(h)));
  }
  EXPECT_EQ(b.state().StateRoot(), root);  // received blocks are stored, not executed
  EXPECT_EQ(b.state().GetBalance(ValidatorKey().Address()), balance);

  // Later blocks arrive as announcements.
  a.Produce(1);
  ASSERT_TRUE(Eventually([&] { return b.chain().Height() == 6; }));
  b.net().Stop();
  a.net().Stop();
  const std::string out = log.Stop();

  const std::string a_seen_by_b = a.addr();
  EXPECT_EQ(Count(out, "[P2P] Peer connected: " + a_seen_by_b), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Handshake from " + a_seen_by_b + ": chainID=1 version=0.1.0 height=5"), 1u) << out;
  EXPECT_EQ(Count(out, "chainID=1 version=0.1.0 height=0"), 1u) << out;  // b's handshake, read by a
  // One line for the range, not one per block.
  EXPECT_EQ(Count(out, "[P2P] Synced blocks #1 to #5 from " + a_seen_by_b + "\n"), 1u) << out;
  EXPECT_EQ(Count(out, "Synced block"), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Received block #6 from " + a_seen_by_b), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Peer connected: "), 2u) << out;
  EXPECT_EQ(Count(out, "[P2P] Peer disconnected: "), 2u) << out;
}

TEST(NodeHandlerTest, HandshakeAsksOnceForExactlyTheMissingRange) {
  TestNode node;
  node.Produce(2);
  {
    RawPeer higher(node.addr());
    HandshakeData hs = higher.Greet(1, 7);
    EXPECT_EQ(hs, (HandshakeData{1, "0.1.0", 2}));
    auto ask = higher.Read();
    ASSERT_OK(ask);
    EXPECT_EQ(ask->Type, MessageType::GetBlocks);
    EXPECT_EQ(S(ask->Payload), R"({"from":3,"to":7})");
    EXPECT_TRUE(higher.Sync().empty());  // no paging, no retry
  }
  for (uint64_t height : {uint64_t{2}, uint64_t{1}, uint64_t{0}}) {
    RawPeer lower(node.addr());
    lower.Greet(1, height);
    EXPECT_TRUE(lower.Sync().empty()) << height;
  }
}

TEST(NodeHandlerTest, ChainIDMismatchClosesBothSidesWithoutCatchUp) {
  auto nodes = MakeNodes(2, {1, 2});
  TestNode& one = *nodes[0];
  TestNode& two = *nodes[1];
  one.Produce(3);

  LogCapture log;
  ASSERT_OK(two.net().Connect(one.addr()));
  ASSERT_TRUE(Eventually([&] {
    return one.net().PeerCount() == 0 && two.net().PeerCount() == 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(two.chain().Height(), 0u);
  one.net().Stop();
  two.net().Stop();
  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "[P2P] Chain ID mismatch (got 2, want 1), disconnecting "), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Chain ID mismatch (got 1, want 2), disconnecting " + one.addr()), 1u) << out;
  EXPECT_EQ(Count(out, "Synced block"), 0u) << out;
}

TEST(NodeHandlerTest, GetBlocksAnswers) {
  TestNode node;
  node.Produce(3);
  RawPeer peer(node.addr());
  peer.Greet(1, 3);

  struct Case {
    const char* request;
    uint64_t first;
    size_t count;
  };
  const Case cases[] = {
      {R"({"from":5,"to":2})", 0, 0},  // from > to
      {R"({"from":10,"to":20})", 0, 0},  // above the head
      {R"({"from":2,"to":2})", 2, 1},
      {R"({"from":2,"to":9})", 2, 2},  // stops at the head
      {R"({"from":0,"to":18446744073709551615})", 0, 4},  // genesis to head in one answer
  };
  for (const auto& c : cases) {
    peer.Send({MessageType::GetBlocks, Bytes(c.request, c.request + std::strlen(c.request))});
    auto answer = peer.Read();
    ASSERT_OK(answer);
    ASSERT_EQ(answer->Type, MessageType::Blocks) << c.request;
    if (c.count == 0) {
      EXPECT_EQ(S(answer->Payload), "[]") << c.request;
    }
    auto list = DecodeBlockList(answer->Payload);
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), c.count) << c.request;
    for (size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ(types::BlockHash(Decoded((*list)[i])), types::BlockHash(*node.chain().GetBlockByHeight(c.first + i)));
    }
  }

  LogCapture log;
  peer.Send({MessageType::GetBlocks, {'{', 'x'}});
  EXPECT_TRUE(peer.Sync().empty());  // logged, nothing sent, the connection stays
  EXPECT_NE(log.Stop().find("[P2P] Bad GetBlocks from " + peer.LocalAddr() + ": "), std::string::npos);
}

TEST(NodeHandlerTest, PingIsAnsweredByFivePongBytesAndUnknownTypesIgnored) {
  TestNode node;
  RawPeer peer(node.addr());
  peer.Greet(1, 0);
  peer.SendBytes({0x09, 0, 0, 0, 2, 'h', 'i'});  // type 9: ignored
  peer.SendBytes({0x03, 0, 0, 0, 0});             // an unasked Pong: ignored
  peer.Send({MessageType::Ping, {}});
  auto pong = peer.ReadBytes(5);
  ASSERT_OK(pong);
  EXPECT_EQ(*pong, (Bytes{0x03, 0, 0, 0, 0}));
  EXPECT_EQ(node.net().PeerCount(), 1u);
}

TEST(NodeHandlerTest, NewBlockIsAddedAndRelayedOnceAcrossThreeNodes) {
  auto nodes = MakeNodes(3);
  TestNode& a = *nodes[0];
  TestNode& b = *nodes[1];
  TestNode& c = *nodes[2];
  LogCapture log;
  // a - b - c in a line, plus c - a to close a loop the relay must not circle.
  ASSERT_OK(b.net().Connect(a.addr()));
  ASSERT_OK(c.net().Connect(b.addr()));
  ASSERT_OK(c.net().Connect(a.addr()));
  ASSERT_TRUE(Eventually([&] {
    return a.net().PeerCount() == 2 && b.net().PeerCount() == 2 && c.net().PeerCount() == 2;
  }));

  a.Produce(1);
  ASSERT_TRUE(Eventually([&] { return b.chain().Height() == 1 && c.chain().Height() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto* n : {&a, &b, &c}) n->net().Stop();
  const std::string out = log.Stop();
  // b and c each accept it once (from whichever copy came first); a refuses its own echo.
  EXPECT_EQ(Count(out, "[P2P] Received block #1 from "), 2u) << out;
  EXPECT_EQ(a.chain().Height(), 1u);
}

TEST(NodeHandlerTest, NewBlockThatDoesNotFitIsDroppedSilently) {
  auto nodes = MakeNodes(1);
  TestNode& node = *nodes[0];
  RawPeer sender(node.addr()), other(node.addr());
  sender.Greet(1, 0);
  other.Greet(1, 0);

  const types::Block b1 = SignedChild(node.chain().CurrentBlock());
  const types::Block b2 = SignedChild(b1);
  LogCapture log;
  sender.Send({MessageType::NewBlock, *types::Encode(b2)});  // two above the head
  EXPECT_TRUE(sender.Sync().empty());                         // no request for the gap either
  EXPECT_EQ(node.chain().Height(), 0u);

  const Bytes raw1 = *types::Encode(b1);
  sender.Send({MessageType::NewBlock, raw1});
  auto relayed = sender.Sync();  // relayed to everyone, the sender included
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].Payload, raw1);
  auto to_other = other.Read();
  ASSERT_OK(to_other);
  EXPECT_EQ(to_other->Payload, raw1);
  EXPECT_EQ(node.chain().Height(), 1u);

  other.Send({MessageType::NewBlock, raw1});  // the same block from a second peer
  EXPECT_TRUE(other.Sync().empty());
  EXPECT_TRUE(sender.Sync().empty());
  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "[P2P] Received block #1 from " + sender.LocalAddr()), 1u) << out;
  EXPECT_EQ(Count(out, "Received block"), 1u) << out;
}

TEST(NodeHandlerTest, BlocksFromOutsideTheValidatorSetAreRefused) {
  TestNode node;
  RawPeer peer(node.addr());
  peer.Greet(1, 0);
  const types::Block head = node.chain().CurrentBlock();
  const auto stranger = KeyFromSeed(9);

  types::Block forged = SignedChild(head, stranger);  // signed by a key the node does not know
  types::Block impostor = SignedChild(head, stranger);
  impostor.Header->ValidatorAddr = ValidatorKey().Address();  // claims the validator, wrong key
  types::Block unsigned_block = SignedChild(head);
  unsigned_block.Header->Signature = {};

  LogCapture log;
  for (const auto* block : {&forged, &impostor, &unsigned_block}) {
    peer.Send({MessageType::NewBlock, *types::Encode(*block)});
    peer.Send({MessageType::Blocks, EncodeBlockList({*types::Encode(*block)})});
    EXPECT_TRUE(peer.Sync().empty());
    EXPECT_EQ(node.chain().Height(), 0u);
  }
  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "Received block"), 0u) << out;
  EXPECT_EQ(Count(out, "Synced block"), 0u) << out;

  peer.Send({MessageType::NewBlock, *types::Encode(SignedChild(head))});
  EXPECT_EQ(peer.Sync().size(), 1u);  // the real validator's block is accepted and relayed
  EXPECT_EQ(node.chain().Height(), 1u);
}

TEST(NodeHandlerTest, BlocksAnswerSkipsBadEntriesAndKeepsGoing) {
  TestNode node;
  RawPeer peer(node.addr());
  peer.Greet(1, 0);
  const types::Block b1 = SignedChild(node.chain().CurrentBlock());
  const types::Block b2 = SignedChild(b1);
  const types::Block b3 = SignedChild(b2);

  LogCapture log;
  peer.Send({MessageType::Blocks, {'n', 'o', 't'}});
  peer.Send({MessageType::Blocks, Bytes{'n', 'u', 'l', 'l'}});
  // An undecodable entry, a block that does not fit yet, then the run that does.
  peer.Send({MessageType::Blocks,
             EncodeBlockList({{0xde, 0xad}, *types::Encode(b3), *types::Encode(b1), *types::Encode(b2)})});
  // Synced blocks are not relayed; having made progress, the node asks for what follows.
  auto sent = peer.Sync();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, MessageType::GetBlocks);
  EXPECT_EQ(S(sent[0].Payload), R"({"from":3,"to":18446744073709551615})");
  EXPECT_EQ(node.chain().Height(), 2u);
  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "[P2P] Failed to decode Blocks payload: "), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Failed to decode synced block: "), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Synced blocks #1 to #2 from " + peer.LocalAddr() + "\n"), 1u) << out;
  EXPECT_EQ(Count(out, "#3"), 0u) << out;
}

TEST(NodeHandlerTest, NewTxIsRelayedOnceAndNotBack) {
  auto nodes = MakeNodes(2);
  TestNode& b = *nodes[0];
  TestNode& c = *nodes[1];
  ASSERT_OK(c.net().Connect(b.addr()));
  ASSERT_TRUE(Eventually([&] { return b.net().PeerCount() == 1 && c.net().PeerCount() == 1; }));
  RawPeer origin(b.addr());
  origin.Greet(1, 0);
  // Admission reads the sender's committed balance; both nodes must see it funded.
  for (TestNode* n : {&b, &c}) {
    ASSERT_OK(n->state().AddBalance(KeyFromSeed(3).Address(), BigInt(1'000'000)));
    n->state().MarkCommitted();
  }

  const types::Transaction tx = SignedTx(KeyFromSeed(3), 0);
  const Bytes raw = *types::Encode(tx);
  origin.Send({MessageType::NewTx, raw});
  // The relay goes to every peer of b but the origin, which has it; c does not send it back.
  ASSERT_TRUE(Eventually([&] { return c.mempool().Has(types::TxHash(tx)); }));
  EXPECT_TRUE(b.mempool().Has(types::TxHash(tx)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(origin.Sync().empty());
  origin.Send({MessageType::NewTx, raw});  // a repeat is not relayed either
  EXPECT_TRUE(origin.Sync().empty());

  types::Transaction forged = SignedTx(KeyFromSeed(3), 1);
  forged.Nonce = 2;  // signature no longer matches: the pool refuses, nothing is relayed
  origin.Send({MessageType::NewTx, *types::Encode(forged)});
  EXPECT_TRUE(origin.Sync().empty());
  EXPECT_EQ(b.mempool().Len(), 1u);
}

TEST(NodeHandlerTest, HostilePayloadsAreLoggedAndSurvived) {
  TestNode node;
  node.Produce(1);
  LogCapture log;
  {
    RawPeer peer(node.addr());
    peer.Greet(1, 0);
    peer.Send({MessageType::NewBlock, {1, 2, 3}});
    peer.Send({MessageType::NewTx, {0xff}});
    peer.Send({MessageType::NewBlock, {}});
    EXPECT_TRUE(peer.Sync().empty());

    // Random payloads of every type; the connection task must neither crash nor stall.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
      const auto type = static_cast<MessageType>(4 + rng() % 4);  // NewBlock, NewTx, GetBlocks, Blocks
      Bytes payload(rng() % 64);
      for (auto& byte : payload) byte = static_cast<uint8_t>(rng());
      if (type == MessageType::Blocks && i % 2 == 0) {
        payload = EncodeBlockList({payload});
      }
      if (type == MessageType::GetBlocks) continue;  // a valid range would be answered
      peer.Send({type, payload});
    }
    EXPECT_TRUE(peer.Sync().empty());
    EXPECT_EQ(node.chain().Height(), 1u);
  }
  RawPeer bad(node.addr());
  bad.Read();  // the node's handshake
  bad.Send({MessageType::Handshake, {'[', ']'}});
  EXPECT_FALSE(bad.Read());  // an unreadable handshake closes the connection
  const std::string out = log.Stop();
  EXPECT_NE(out.find("[P2P] Invalid block from "), std::string::npos) << out;
  EXPECT_NE(out.find("[P2P] Invalid tx from "), std::string::npos) << out;
  EXPECT_NE(out.find("[P2P] Bad handshake from " + bad.LocalAddr() + ": "), std::string::npos) << out;
}

TEST(NodeHandlerTest, BlocksAnswerStaysWithinTheReadLimitAndCatchUpContinues) {
  auto nodes = MakeNodes(2);
  TestNode& big = *nodes[0];
  TestNode& small = *nodes[1];
  // Blocks of about 1.5 MiB base64-encoded: all twelve would pass 10 MiB.
  big.Produce(12, 1100 * 1024);
  RawPeer peer(big.addr());
  peer.Greet(1, 0);
  peer.Send({MessageType::GetBlocks, EncodeBlockRange({1, 12})});
  auto answer = peer.Read();
  ASSERT_OK(answer);
  EXPECT_LE(answer->Payload.size(), kMaxPayloadSize);
  auto list = DecodeBlockList(answer->Payload);
  ASSERT_OK(list);
  ASSERT_GT(list->size(), 0u);
  ASSERT_LT(list->size(), 12u);
  for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ(Decoded((*list)[i]).Header->Height, i + 1);

  // A node catching up takes the shorter answer, asks for the rest and keeps the connection.
  ASSERT_OK(small.net().Connect(big.addr()));
  ASSERT_TRUE(Eventually([&] { return small.chain().Height() == 12; }, std::chrono::seconds(120)));
  EXPECT_EQ(small.net().PeerCount(), 1u);
  for (uint64_t h : {uint64_t{1}, list->size(), list->size() + 1, uint64_t{12}}) {
    EXPECT_EQ(types::BlockHash(*small.chain().GetBlockByHeight(h)), types::BlockHash(*big.chain().GetBlockByHeight(h)));
  }
}

TEST(NodeHandlerTest, ProducedBlockReachesEveryPeerOnce) {
  TestNode node;
  RawPeer p1(node.addr()), p2(node.addr());
  p1.Greet(1, 0);
  p2.Greet(1, 0);
  ASSERT_TRUE(Eventually([&] { return node.net().PeerCount() == 2; }));
  node.Produce(1);
  const Bytes raw = *types::Encode(node.chain().CurrentBlock());
  for (RawPeer* p : {&p1, &p2}) {
    auto got = p->Sync();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Type, MessageType::NewBlock);
    EXPECT_EQ(got[0].Payload, raw);
  }
}

TEST(NodeHandlerTest, ConnectDisconnectStormWhileProducing) {
  TestNode node;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done) {
      node.Produce(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Raw peers that greet, ask for blocks, or vanish mid-greeting; and full nodes that connect,
  // catch up for a moment and stop. Each ends its connections abruptly.
  std::vector<std::thread> storm;
  for (int t = 0; t < 4; ++t) {
    storm.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        RawPeer p(node.addr());
        if ((i + t) % 3 == 0) continue;  // gone before the handshake
        // A peer is announced blocks from the moment it is registered, which can be just
        // before the node's handshake goes out.
        for (auto msg = p.Read(); msg && msg->Type != MessageType::Handshake; msg = p.Read()) {
          EXPECT_EQ(msg->Type, MessageType::NewBlock);
        }
        p.Send({MessageType::Handshake, EncodeHandshake({1, "0.1.0", 0})});
        if ((i + t) % 3 == 1) p.Send({MessageType::GetBlocks, EncodeBlockRange({0, 50})});
      }
    });
  }
  storm.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      TestNode follower;
      EXPECT_OK(follower.net().Connect(node.addr()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& t : storm) t.join();
  done = true;
  producer.join();

  EXPECT_TRUE(Eventually([&] { return node.net().PeerCount() == 0; }));
  // The node still serves a newcomer the whole chain.
  RawPeer late(node.addr());
  late.Greet(1, 0);  // nothing is produced any more, so its handshake comes first
  const uint64_t height = node.chain().Height();
  late.Send({MessageType::GetBlocks, EncodeBlockRange({1, height})});
  auto got = late.Sync();
  ASSERT_FALSE(got.empty());
  auto list = DecodeBlockList(got.back().Payload);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), height);
}

// A child of parent by key, five seconds (one test slot) later, after change to its header.
types::Block Child(const types::Block& parent, const crypto::KeyPair& key,
                   const std::function<void(types::BlockHeader&)>& change = {}) {
  types::BlockHeader h;
  h.Version = 1;
  h.Height = parent.Header->Height + 1;
  h.Timestamp = parent.Header->Timestamp + kTestSlotSeconds;
  h.PrevBlockHash = types::BlockHash(parent);
  h.StateRoot = parent.Header->StateRoot;
  h.ValidatorAddr = key.Address();
  types::Block block = types::NewBlock(h, {});
  block.Header->TxRoot = types::TxRoot(block);
  if (change) change(*block.Header);
  consensus::SignBlockHeader(*block.Header, key);
  return block;
}

TEST(NodeHandlerTest, NetworkNodeRefusesEachBadBlockOnceWithItsReasonAndDropsAPeerThatKeepsSendingThem) {
  const crypto::KeyPair a = ValidatorKey();
  const crypto::KeyPair b = KeyFromSeed(2);
  TestNode node(1, /*network=*/true, {a.Address(), b.Address()});
  RawPeer peer(node.addr());
  const HandshakeData theirs = peer.Greet(1, 0, node.genesis().Hex());
  EXPECT_EQ(theirs.Genesis, node.genesis().Hex());

  // The right and the wrong proposer of the slot at timestamp t.
  auto keys = [&](int64_t t) {
    const bool aOwns = node.engine().ProposerOf(node.engine().SlotOf(t)) == a.Address();
    return std::pair{aOwns ? a : b, aOwns ? b : a};
  };
  const types::Block parent = node.chain().CurrentBlock();
  const auto [right, wrong] = keys(parent.Header->Timestamp + kTestSlotSeconds);
  const int64_t future = std::time(nullptr) + 3600;
  const struct {
    types::Block block;
    std::string reason;
  } cases[] = {
      {Child(parent, wrong), "belongs to " + right.Address().Hex() + ", not " + wrong.Address().Hex()},
      {Child(parent, right, [](types::BlockHeader& h) { h.StateRoot.bytes[0] ^= 1; }), "state root mismatch"},
      {Child(parent, keys(future).first, [&](types::BlockHeader& h) { h.Timestamp = future; }),
       "block from the future: timestamp " + std::to_string(future)},
      {Child(parent, right, [](types::BlockHeader& h) { h.PrevBlockHash.bytes[0] ^= 1; }), "unknown parent 0x"},
  };
  LogCapture log;
  for (const auto& c : cases) peer.Send({MessageType::NewBlock, *types::Encode(c.block)});
  peer.Send({MessageType::NewBlock, *types::Encode(cases[0].block)});  // counted again, not logged again
  EXPECT_TRUE(peer.Sync().empty());  // nothing relayed
  EXPECT_EQ(node.chain().Height(), 0u);

  // A good block is still taken and relayed.
  const types::Block good = Child(parent, right);
  peer.Send({MessageType::NewBlock, *types::Encode(good)});
  EXPECT_EQ(peer.Sync().size(), 1u);
  EXPECT_EQ(node.chain().Height(), 1u);

  // Five bad blocks so far; the tenth within the minute ends the connection.
  const auto wrongNext = keys(good.Header->Timestamp + kTestSlotSeconds).second;
  for (uint8_t i = 0; i < 5; ++i) {
    peer.Send({MessageType::NewBlock,
               *types::Encode(Child(good, wrongNext, [i](types::BlockHeader& h) { h.StateRoot.bytes[1] = i; }))});
  }
  auto after = peer.Read();
  EXPECT_FALSE(after.has_value()) << "still connected";
  const std::string out = log.Stop();
  for (const auto& c : cases) {
    EXPECT_EQ(Count(out, "[P2P] Refused block #1 " + types::BlockHash(c.block).Hex().substr(0, 18)), 1u) << out;
    EXPECT_EQ(Count(out, c.reason), 1u) << c.reason << "\n" << out;
  }
  EXPECT_EQ(Count(out, "sent 10 bad blocks within 60s, disconnecting"), 1u) << out;
}

TEST(NodeHandlerTest, NetworkNodePartsFromPeersOfAnotherGenesis) {
  TestNode node(1, /*network=*/true);
  LogCapture log;
  RawPeer peer(node.addr());
  peer.Greet(1, 0, "0x" + std::string(64, 'a'));
  EXPECT_FALSE(peer.Read().has_value());
  RawPeer old(node.addr());
  old.Greet(1, 0);  // a node that names no genesis is not of this network either
  EXPECT_FALSE(old.Read().has_value());
  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "[P2P] Genesis mismatch (got 0x" + std::string(64, 'a') + ", want " + node.genesis().Hex()), 1u)
      << out;
  EXPECT_EQ(Count(out, "[P2P] Genesis mismatch (got none, want "), 1u) << out;
}

TEST(NodeHandlerTest, NetworkNodeFetchesTheBlocksBelowOneFromBeyondItsHead) {
  auto a = std::make_unique<TestNode>(1, true);
  auto b = std::make_unique<TestNode>(1, true);
  a->Produce(3);
  ASSERT_OK(b->net().Connect(a->addr()));
  for (int i = 0; i < 200 && b->chain().Height() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(b->chain().Height(), 3u);
  // b missed #4 and #5; #6 arriving shows the gap, and b fetches what it lacks.
  types::Block b4 = Child(a->chain().CurrentBlock(), ValidatorKey());
  types::Block b5 = Child(b4, ValidatorKey());
  types::Block b6 = Child(b5, ValidatorKey());
  for (const auto& blk : {b4, b5}) ASSERT_OK(a->importer().Import(blk));
  ASSERT_OK(a->importer().Import(b6));
  a->net().BroadcastBlock(b6);
  for (int i = 0; i < 300 && b->chain().Height() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b->chain().Height(), 6u);
  EXPECT_EQ(b->chain().CurrentHash(), types::BlockHash(b6));
}

TEST(NodeHandlerTest, NetworkNodeChangesToALongerBranchFetchingItsStartAndPoolsWhatItLeftOut) {
  auto a = std::make_unique<TestNode>(1, true);
  auto b = std::make_unique<TestNode>(1, true);
  a->Produce(4);
  // b's branch: one block of its own holding a transfer a's branch does not have.
  auto tx = std::make_shared<types::Transaction>(SignedTx(ValidatorKey(), 0));
  ASSERT_OK(b->mempool().Add(tx));
  auto made = b->importer().Produce(ValidatorKey(), b->mempool().SelectRunnable(10));
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->block.Transactions.size(), 1u);
  b->mempool().Remove(types::TxHash(*tx));

  LogCapture log;
  ASSERT_OK(b->net().Connect(a->addr()));
  // The switch is logged once the new head is in place and the pool took the transfer back.
  for (int i = 0; i < 500 && (b->chain().CurrentHash() != a->chain().CurrentHash() ||
                              !b->mempool().Has(types::TxHash(*tx)));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string out = log.Stop();
  ASSERT_EQ(b->chain().CurrentHash(), a->chain().CurrentHash()) << out;
  EXPECT_EQ(b->state().StateRoot(), a->state().StateRoot());
  EXPECT_TRUE(b->mempool().Has(types::TxHash(*tx))) << "the transfer of the abandoned block is pending again";
  EXPECT_EQ(Count(out, "[P2P] Switched to the branch of "), 1u) << out;
  EXPECT_EQ(Count(out, "1 blocks abandoned, 1 transactions back to the pool"), 1u) << out;
  EXPECT_EQ(Count(out, "Refused block"), 0u) << out;
}

// Heavy load: the abandoned blocks held a sender's first nonces while its pool holds as many
// later ones as a sender may. The switch still puts the first ones back, or nothing of the
// sender could ever run again.
TEST(NodeHandlerTest, NetworkNodeTakesBackAbandonedTransfersOfASenderAtItsBound) {
  auto a = std::make_unique<TestNode>(1, true);
  auto b = std::make_unique<TestNode>(1, true);
  a->Produce(4);
  // b's branch: two blocks of its own with the sender's nonces 0 to 3.
  std::vector<std::shared_ptr<types::Transaction>> mined;
  for (uint64_t n = 0; n < 4; ++n)
    mined.push_back(std::make_shared<types::Transaction>(SignedTx(ValidatorKey(), n)));
  for (size_t at : {0, 2}) {
    types::Block block = SignedChild(b->chain().CurrentBlock());
    block.Transactions = {mined[at], mined[at + 1]};
    // The root executing them gives, found on b's state and undone again.
    state::StateDB& sdb = b->state();
    const state::StateSnapshot before = sdb.Snapshot();
    blockchain::Executor executor(sdb, 21000);
    ASSERT_OK(executor.ExecuteBlock(block, BigInt(0)));
    block.Header->StateRoot = sdb.StateRoot();
    sdb.RevertToSnapshot(before);
    (void)sdb.TakeUndo();
    block.Header->TxRoot = types::TxRoot(block);
    consensus::SignBlockHeader(*block.Header, ValidatorKey());
    ASSERT_OK(b->importer().Import(block));
  }
  for (uint64_t n = 4; n < 68; ++n)
    ASSERT_OK(b->mempool().Add(std::make_shared<types::Transaction>(SignedTx(ValidatorKey(), n))));

  LogCapture log;
  ASSERT_OK(b->net().Connect(a->addr()));
  auto allBack = [&] {
    for (const auto& tx : mined)
      if (!b->mempool().Has(types::TxHash(*tx))) return false;
    return true;
  };
  for (int i = 0; i < 500 && (b->chain().CurrentHash() != a->chain().CurrentHash() || !allBack());
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string out = log.Stop();
  ASSERT_EQ(b->chain().CurrentHash(), a->chain().CurrentHash()) << out;
  EXPECT_TRUE(allBack()) << out;
  EXPECT_EQ(b->mempool().Len(), 68u);
  EXPECT_EQ(b->mempool().SelectRunnable(100).size(), 68u) << "the sender runs from nonce 0 again";
  EXPECT_EQ(Count(out, "2 blocks abandoned, 4 transactions back to the pool"), 1u) << out;
  EXPECT_EQ(Count(out, "no longer run or fit"), 0u) << out;
}

}  // namespace
}  // namespace orvane::p2p
