// The peer side of whole in-process nodes: addresses exchanged between nodes of one network
// and dialled, faults that discourage an address, a node that dials itself, pending
// transactions handed to each new peer and announced again while they wait, and transactions
// batched between nodes of one genesis.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/p2p/tx_relay.hpp"
#include "p2p_harness.hpp"

namespace orvane::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the harness

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool HasOutboundTo(TestNode& node, const std::string& addr) {
  for (const auto& p : node.net().Peers()) {
    if (!p.Inbound && p.Address == addr) return true;
  }
  return false;
}

TEST(PeerExchangeTest, NodesOfANetworkFindEachOtherThroughAPeer) {
  TestNode a(1, true), b(1, true), c(1, true);
  ASSERT_OK(c.net().Connect(a.addr()));
  ASSERT_TRUE(Eventually([&] { return a.net().Book().Contains(c.addr()); }));  // from c's handshake
  ASSERT_OK(b.net().Connect(a.addr()));
  // b asks a for peers, learns c and dials it; c becomes a proven address of b's.
  EXPECT_TRUE(Eventually([&] { return HasOutboundTo(b, c.addr()); })) << b.net().Book().Size();
  EXPECT_TRUE(Eventually([&] { return b.net().Book().Contains(c.addr()); }));
  for (const auto& p : a.net().Peers()) {
    EXPECT_TRUE(p.Joined);
    EXPECT_TRUE(p.Listen == b.addr() || p.Listen == c.addr())
        << p.Listen;  // as their handshakes said
  }
  // c knows b from b's handshake, and does not dial it back: they are linked already.
  EXPECT_TRUE(Eventually([&] { return c.net().Book().Contains(b.addr()); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(HasOutboundTo(c, b.addr()));
}

TEST(PeerExchangeTest, ANodeOfItsOwnChainSpeaksNoneOfIt) {
  TestNode node;  // no genesis: a node of its own chain
  RawPeer peer(node.addr());
  const HandshakeData theirs = peer.Greet(1, 0, "0x" + std::string(64, 'a'), 30303);
  EXPECT_EQ(theirs.ListenPort, 0u);
  EXPECT_EQ(theirs.Genesis, "");
  peer.Send({MessageType::GetPeers, {}});
  peer.Send({MessageType::Peers, EncodePeerList({"192.0.2.1:1"})});
  EXPECT_TRUE(peer.Sync().empty());  // no question, no answer, no fault
  EXPECT_EQ(node.net().Book().Size(), 0u);
}

TEST(PeerExchangeTest, AnswersOnlyPeersOfItsGenesisOnceInAWhileAndLearnsOnlyWhatItAsked) {
  TestNode node(1, true);
  RawPeer peer(node.addr(), "127.0.0.2");
  peer.Send({MessageType::GetPeers, {}});  // before any handshake: not answered
  const HandshakeData theirs = peer.Greet(1, 0, node.genesis().Hex(), 30302);
  EXPECT_GT(theirs.ListenPort, 0u);
  EXPECT_EQ(node.addr(), "127.0.0.1:" + std::to_string(theirs.ListenPort));

  peer.Send({MessageType::GetPeers, {}});
  auto answer = peer.Sync();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].Type, MessageType::Peers);
  // The asker's own address, which its handshake named, is left out.
  EXPECT_EQ(S(answer[0].Payload), "[]");
  EXPECT_TRUE(node.net().Book().Contains("127.0.0.2:30302"));
  peer.Send({MessageType::GetPeers, {}});
  EXPECT_TRUE(peer.Sync().empty());  // asked again too soon

  // The answer to the node's own question is learnt; a second, unasked list is not.
  peer.Send({MessageType::Peers, EncodePeerList({"127.0.0.5:1", "example.org:1", "0.0.0.0:2"})});
  peer.Send({MessageType::Peers, EncodePeerList({"127.0.0.6:1"})});
  EXPECT_TRUE(peer.Sync().empty());
  EXPECT_TRUE(node.net().Book().Contains("127.0.0.5:1"));
  EXPECT_FALSE(node.net().Book().Contains("127.0.0.6:1"));
  EXPECT_EQ(node.net().Book().Size(), 2u);
}

TEST(DiscouragementTest, FaultsDiscourageTheSendersAddressOnANetworkNodeOnly) {
  TestNode node(1, true);
  LogCapture log;
  {
    RawPeer peer(node.addr(), "127.0.0.2");
    peer.Greet(1, 0, node.genesis().Hex());
    std::vector<std::string> many;
    for (int i = 0; i < 33; ++i) many.push_back("127.0.0.9:" + std::to_string(i + 1));
    peer.Send({MessageType::Peers, EncodePeerList(many)});
    EXPECT_FALSE(peer.Read());
  }
  {
    RawPeer bad(node.addr(), "127.0.0.3");
    bad.Read();
    bad.Send({MessageType::Handshake, {'[', ']'}});
    EXPECT_FALSE(bad.Read());
  }
  {
    RawPeer garbled(node.addr(), "127.0.0.4");
    garbled.Greet(1, 0, node.genesis().Hex());
    garbled.Send({MessageType::NewTx, {0xff}});
    EXPECT_FALSE(garbled.Read());
    RawPeer huge(node.addr(), "127.0.0.5");
    huge.Greet(1, 0, node.genesis().Hex());
    huge.SendBytes({static_cast<uint8_t>(MessageType::NewBlock), 0x00, 0xA0, 0x00, 0x01});
    EXPECT_FALSE(huge.Read());
  }
  ASSERT_TRUE(Eventually([&] { return node.net().Discouraged().IsDiscouraged("127.0.0.5"); }));

  // Back at once: one connection is taken, the next one within the second is not.
  RawPeer back(node.addr(), "127.0.0.2");
  back.Greet(1, 0, node.genesis().Hex());
  RawPeer again(node.addr(), "127.0.0.2");
  EXPECT_FALSE(again.Read());
  EXPECT_TRUE(back.Sync().empty());  // still connected: honest peers behind it are not locked out

  // A node of its own chain takes its peers as it always has.
  TestNode own;
  for (int i = 0; i < 2; ++i) {
    RawPeer bad(own.addr(), "127.0.0.3");
    bad.Read();
    bad.Send({MessageType::Handshake, {'[', ']'}});
    EXPECT_FALSE(bad.Read());
  }
  RawPeer fine(own.addr(), "127.0.0.3");
  fine.Greet(1, 0);
  EXPECT_TRUE(fine.Sync().empty());

  const std::string out = log.Stop();
  EXPECT_EQ(Count(out, "[P2P] Discouraged 127.0.0.2 for 30s (bad Peers: too many addresses: 33)"),
            1u)
      << out;
  EXPECT_EQ(
      Count(
          out,
          "[P2P] Discouraged 127.0.0.3 for 30s (bad handshake: cannot read handshake: want a JSON "
          "object, got array)"),
      1u)
      << out;
  EXPECT_EQ(Count(out, "[P2P] Discouraged 127.0.0.4 for 30s (invalid tx: "), 1u) << out;
  EXPECT_EQ(Count(out, "[P2P] Discouraged 127.0.0.5 for 30s (payload too large: 10485761 bytes)"),
            1u)
      << out;
  EXPECT_EQ(Count(out, "[P2P] Discouraged "), 4u) << out;
}

TEST(PeerExchangeTest, ANodeThatDialsItselfForgetsTheAddress) {
  TestNode node(1, true);
  LogCapture log;
  ASSERT_TRUE(node.net().Book().Learn(node.addr()));  // as a peer might tell it
  ASSERT_TRUE(Eventually([&] { return !node.net().Book().Contains(node.addr()); }));
  EXPECT_TRUE(Eventually([&] { return node.net().PeerCount() == 0; }));
  EXPECT_FALSE(node.net().Book().Learn(node.addr()));
  EXPECT_EQ(Count(log.Stop(), "[P2P] " + node.addr() + " is this node, forgetting the address"),
            1u);
}

// A transfer from key at nonce, paying gasPrice.
types::Transaction Transfer(const crypto::KeyPair& key, uint64_t nonce, uint64_t gasPrice) {
  types::Transaction tx = SignedTx(key, nonce);
  tx.GasPrice = gasPrice;
  tx.Signature = crypto::Sign(key, types::TxHash(tx));
  return tx;
}

TEST(TxRelayTest, EachNewPeerGetsThePendingTransactionsEachSendersInNonceOrder) {
  TestNode node;
  const auto k3 = KeyFromSeed(3);
  const auto k4 = KeyFromSeed(4);
  for (const auto& k : {k3, k4})
    ASSERT_OK(node.state().AddBalance(k.Address(), BigInt(10'000'000)));
  node.state().MarkCommitted();  // as a block would: the pool reads committed state
  // The pool orders by price; each sender's transactions must still arrive in nonce order.
  const types::Transaction txs[] = {Transfer(k3, 0, 1), Transfer(k3, 1, 5), Transfer(k3, 2, 9),
                                    Transfer(k4, 0, 7)};
  for (const auto& tx : txs)
    ASSERT_OK(node.mempool().Add(std::make_shared<types::Transaction>(tx)));

  RawPeer peer(node.addr());
  peer.Greet(1, 0);
  auto got = peer.Sync();
  ASSERT_EQ(got.size(), 4u);
  std::map<types::Address, std::vector<uint64_t>> nonces;
  for (const auto& m : got) {
    ASSERT_EQ(m.Type, MessageType::NewTx);
    auto tx = types::DecodeTx(m.Payload);
    ASSERT_OK(tx);
    nonces[tx->From].push_back(tx->Nonce);
  }
  EXPECT_EQ(nonces[k3.Address()], (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(nonces[k4.Address()], (std::vector<uint64_t>{0}));

  // A transaction from this peer does not come back to it.
  const types::Transaction mine = Transfer(k4, 1, 1);
  peer.Send({MessageType::NewTx, *types::Encode(mine)});
  EXPECT_TRUE(peer.Sync().empty());
  EXPECT_TRUE(node.mempool().Has(types::TxHash(mine)));
  // The peer that delivered it counts as useful.
  auto peers = node.net().Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].HasDelivered);
}

// The one transaction a NewTx, or a TxBatch of one, carries.
Bytes OnlyTx(const Message& m) {
  if (m.Type == MessageType::NewTx) return m.Payload;
  auto entries = DecodeTxBatch(m.Payload);
  if (m.Type != MessageType::TxBatch || !entries || entries->size() != 1) {
    ADD_FAILURE() << "not one transaction: " << String(m.Type);
    return {};
  }
  return Bytes((*entries)[0].begin(), (*entries)[0].end());
}

TEST(TxRelayTest,
     APendingTransactionGoesAgainToPeersThatDidNotSendItAndCrossesEachLinkOnceOtherwise) {
  TestNode node;
  const auto k3 = KeyFromSeed(3);
  ASSERT_OK(node.state().AddBalance(k3.Address(), BigInt(10'000'000)));
  node.state().MarkCommitted();
  const auto tx = std::make_shared<types::Transaction>(Transfer(k3, 0, 1));
  const types::Hash hash = types::TxHash(*tx);

  // One NewTx per transaction for a peer of its own chain, batches for one of the genesis.
  for (const bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "batches" : "NewTx");
    // Peers of a server of the test's own, so that only the relay writes to them.
    RecordingHandler handler;
    Server server("127.0.0.1:0", &handler);
    ASSERT_OK(server.Start());
    RawPeer x(server.Addr()), y(server.Addr());
    ASSERT_TRUE(Eventually([&] { return server.PeerCount() == 2; }));
    std::shared_ptr<Peer> px, py;
    for (const auto& p : server.Peers()) (p->RemoteAddr() == x.LocalAddr() ? px : py) = p;

    auto t = std::chrono::steady_clock::time_point(1h);
    TxRelay relay(node.mempool(), 3s, [&t] { return t; });
    relay.Joined(px, batches);
    relay.Joined(py, batches);
    ASSERT_OK(node.mempool().Add(tx));
    relay.Seen(*py, hash);  // y sent it
    relay.Announce(tx, hash);
    relay.Announce(tx, hash);  // once per link
    auto first = x.Read(2s);
    ASSERT_OK(first);
    EXPECT_EQ(first->Type, batches ? MessageType::TxBatch : MessageType::NewTx);
    EXPECT_EQ(OnlyTx(*first), *types::Encode(*tx));

    t += 2s;
    relay.Resend();  // not yet due
    t += 1s;
    relay.Resend();  // due: x may have refused it; y had it
    auto again = x.Read(2s);
    ASSERT_OK(again);
    EXPECT_EQ(again->Payload, first->Payload);
    EXPECT_FALSE(y.Read(300ms));
    EXPECT_FALSE(x.Read(300ms));

    node.mempool().Remove(hash);  // in a block: forgotten
    t += 10s;
    relay.Resend();
    EXPECT_FALSE(x.Read(300ms));
    relay.Stop();
    server.Stop();
  }
}

// Funds the senders on node, as a block would, so its pool takes their transfers.
void Fund(TestNode& node, const std::vector<crypto::KeyPair>& senders) {
  for (const auto& k : senders) ASSERT_OK(node.state().AddBalance(k.Address(), BigInt(10'000'000)));
  node.state().MarkCommitted();
}

// n transfers of each sender, nonces from first on.
std::vector<types::Transaction> Transfers(const std::vector<crypto::KeyPair>& senders, uint64_t first,
                                          uint64_t n) {
  std::vector<types::Transaction> out;
  for (const auto& k : senders) {
    for (uint64_t nonce = first; nonce < first + n; ++nonce) out.push_back(Transfer(k, nonce, 1));
  }
  return out;
}

std::set<types::Hash> HashesOf(const std::vector<types::Transaction>& txs) {
  std::set<types::Hash> out;
  for (const auto& tx : txs) out.insert(types::TxHash(tx));
  return out;
}

Message BatchOf(const std::vector<types::Transaction>& txs) {
  std::vector<Bytes> encoded;
  for (const auto& tx : txs) encoded.push_back(*types::Encode(tx));
  const std::vector<std::span<const uint8_t>> entries(encoded.begin(), encoded.end());
  return {MessageType::TxBatch, EncodeTxBatch(entries)};
}

// The transactions of a TxBatch frame; a frame of another kind, or one that does not read,
// fails the test.
std::vector<types::Transaction> TxsOf(const Message& m) {
  std::vector<types::Transaction> out;
  EXPECT_EQ(m.Type, MessageType::TxBatch) << String(m.Type);
  auto entries = DecodeTxBatch(m.Payload);
  if (m.Type != MessageType::TxBatch || !entries) {
    ADD_FAILURE() << "not a batch";
    return out;
  }
  for (const auto& entry : *entries) {
    auto tx = types::DecodeTx(entry);
    EXPECT_TRUE(tx.has_value());
    if (tx) out.push_back(std::move(*tx));
  }
  return out;
}

// Reads batches from peer until every transaction of want has come: each must come once, and
// nothing else.
void ExpectEachOnce(RawPeer& peer, const std::set<types::Hash>& want, const std::string& who) {
  std::set<types::Hash> got;
  while (got.size() < want.size()) {
    auto m = peer.Read();
    ASSERT_TRUE(m.has_value()) << who << ": " << m.error().message() << ", " << got.size() << " of " << want.size();
    for (const auto& tx : TxsOf(*m)) {
      const types::Hash h = types::TxHash(tx);
      EXPECT_EQ(want.count(h), 1u) << who << ": not expected here: " << h.Hex();
      EXPECT_TRUE(got.insert(h).second) << who << ": twice: " << h.Hex();
    }
  }
}

TEST(TxRelayTest, PeersOfOneGenesisGetBatchesAndEachTransactionOnce) {
  TestNode node(1, true);
  std::vector<crypto::KeyPair> early, theirs, ours;
  for (uint64_t i = 0; i < 4; ++i) {
    early.push_back(KeyFromSeed(10 + i));
    theirs.push_back(KeyFromSeed(20 + i));
    ours.push_back(KeyFromSeed(30 + i));
  }
  for (const auto* keys : {&early, &theirs, &ours}) Fund(node, *keys);
  const auto pending = Transfers(early, 0, 8);
  for (const auto& tx : pending) ASSERT_OK(node.mempool().Add(std::make_shared<types::Transaction>(tx)));

  // What is pending comes at joining in one batch, each sender's in nonce order.
  RawPeer x(node.addr(), "127.0.0.2"), y(node.addr(), "127.0.0.3");
  for (RawPeer* peer : {&x, &y}) {
    peer->Greet(1, 0, node.genesis().Hex());
    auto joined = peer->Read();
    ASSERT_OK(joined);
    const auto txs = TxsOf(*joined);
    EXPECT_EQ(HashesOf(txs), HashesOf(pending));
    std::map<types::Address, std::vector<uint64_t>> nonces;
    for (const auto& tx : txs) nonces[tx.From].push_back(tx.Nonce);
    for (const auto& k : early) EXPECT_EQ(nonces[k.Address()], (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  }

  // A batch from x is taken whole and goes on to y only.
  const auto fromX = Transfers(theirs, 0, 10);
  x.Send(BatchOf(fromX));
  ExpectEachOnce(y, HashesOf(fromX), "y");
  for (const auto& tx : fromX) EXPECT_TRUE(node.mempool().Has(types::TxHash(tx)));

  // What the pool admits goes to both; had x been sent any of its own, they would come first.
  const auto local = Transfers(ours, 0, 10);
  for (const auto& tx : local) ASSERT_OK(node.mempool().Add(std::make_shared<types::Transaction>(tx)));
  ExpectEachOnce(x, HashesOf(local), "x");
  ExpectEachOnce(y, HashesOf(local), "y");
  auto peers = node.net().Peers();
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& p : peers) EXPECT_EQ(p.HasDelivered, p.Address == x.LocalAddr()) << p.Address;
}

TEST(TxRelayTest, TwoNodesOfOneGenesisCarryEachOthersTransactions) {
  TestNode a(1, true), b(1, true);
  std::vector<crypto::KeyPair> fromA, fromB;
  for (uint64_t i = 0; i < 5; ++i) {
    fromA.push_back(KeyFromSeed(40 + i));
    fromB.push_back(KeyFromSeed(50 + i));
  }
  for (TestNode* n : {&a, &b}) {
    Fund(*n, fromA);
    Fund(*n, fromB);
  }
  ASSERT_OK(b.net().Connect(a.addr()));
  ASSERT_TRUE(Eventually([&] {
    auto pa = a.net().Peers(), pb = b.net().Peers();
    return pa.size() == 1 && pa[0].Joined && pb.size() == 1 && pb[0].Joined;
  }));
  const auto txsA = Transfers(fromA, 0, 20), txsB = Transfers(fromB, 0, 20);
  for (const auto& tx : txsA) ASSERT_OK(a.mempool().Add(std::make_shared<types::Transaction>(tx)));
  for (const auto& tx : txsB) ASSERT_OK(b.mempool().Add(std::make_shared<types::Transaction>(tx)));
  auto holds = [](TestNode& n, const std::vector<types::Transaction>& txs) {
    for (const auto& tx : txs) {
      if (!n.mempool().Has(types::TxHash(tx))) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually([&] { return holds(b, txsA); }));
  EXPECT_TRUE(Eventually([&] { return holds(a, txsB); }));
}

TEST(TxRelayTest, APeerOfItsOwnChainGetsOneNewTxPerTransactionAndNoBatch) {
  TestNode node;  // no genesis: a node of its own chain
  const std::vector<crypto::KeyPair> senders = {KeyFromSeed(3), KeyFromSeed(4)};
  Fund(node, senders);
  RawPeer peer(node.addr());
  peer.Greet(1, 0);
  const auto local = Transfers(senders, 0, 3);
  for (const auto& tx : local) ASSERT_OK(node.mempool().Add(std::make_shared<types::Transaction>(tx)));
  std::set<types::Hash> got;
  for (size_t i = 0; i < local.size(); ++i) {
    auto m = peer.Read();
    ASSERT_OK(m);
    ASSERT_EQ(m->Type, MessageType::NewTx);
    auto tx = types::DecodeTx(m->Payload);
    ASSERT_OK(tx);
    EXPECT_TRUE(got.insert(types::TxHash(*tx)).second);
  }
  EXPECT_EQ(got, HashesOf(local));

  // It knows no batch: one is ignored, without a fault.
  const auto theirs = Transfers(senders, 3, 1);
  peer.Send(BatchOf(theirs));
  EXPECT_TRUE(peer.Sync().empty());
  for (const auto& tx : theirs) EXPECT_FALSE(node.mempool().Has(types::TxHash(tx)));
}

TEST(TxRelayTest, ABatchThatDoesNotReadIsAFaultAndNoneOfItIsTaken) {
  TestNode node(1, true);
  const auto k = KeyFromSeed(3);
  Fund(node, {k});
  const types::Transaction good = Transfer(k, 0, 1);
  const Bytes goodBytes = *types::Encode(good);
  const Bytes garbled = {0xff};
  const std::vector<std::span<const uint8_t>> goodThenBad = {goodBytes, garbled};
  const std::vector<std::span<const uint8_t>> tooMany(kMaxBatchTxs + 1, std::span<const uint8_t>(goodBytes));
  const Bytes huge(kMaxBatchBytes, 0x01);
  const std::vector<std::span<const uint8_t>> tooLarge = {huge};
  struct Case {
    const char* from;
    Bytes payload;
    std::string reason;
  };
  const Case cases[] = {
      {"127.0.0.2", {0xff}, "invalid tx batch: tx batch too short: 1 bytes"},
      {"127.0.0.3", EncodeTxBatch(goodThenBad), "invalid tx batch: entry 1: "},
      {"127.0.0.4", EncodeTxBatch(tooMany), "invalid tx batch: tx batch too large: "},
      {"127.0.0.5", EncodeTxBatch(tooLarge), "invalid tx batch: tx batch too large: 65539 bytes"},
      {"127.0.0.6", {0, 0, 0x04, 0x01}, "invalid tx batch: tx batch of 1025 transactions: want 1 to 1024"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    RawPeer peer(node.addr(), c.from);
    peer.Greet(1, 0, node.genesis().Hex());
    peer.Send({MessageType::TxBatch, c.payload});
    EXPECT_FALSE(peer.Read()) << c.from;  // closed, with nothing more said
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(Eventually([&] { return node.net().Discouraged().IsDiscouraged(c.from); })) << c.from;
  }
  EXPECT_FALSE(node.mempool().Has(types::TxHash(good)));
  const std::string out = log.Stop();
  for (const auto& c : cases) {
    EXPECT_EQ(Count(out, fmt::format("[P2P] Discouraged {} for 30s ({}", c.from, c.reason)), 1u) << out;
  }
}

}  // namespace
}  // namespace orvane::p2p
