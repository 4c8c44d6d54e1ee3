// The peer side of whole in-process nodes: addresses exchanged between nodes of one network
// and dialled, faults that discourage an address, a node that dials itself, and pending
// transactions handed to each new peer and announced again while they wait.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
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

TEST(TxRelayTest,
     APendingTransactionGoesAgainToPeersThatDidNotSendItAndCrossesEachLinkOnceOtherwise) {
  TestNode node;
  const auto k3 = KeyFromSeed(3);
  ASSERT_OK(node.state().AddBalance(k3.Address(), BigInt(10'000'000)));
  node.state().MarkCommitted();
  const auto tx = std::make_shared<types::Transaction>(Transfer(k3, 0, 1));
  const types::Hash hash = types::TxHash(*tx);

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
  relay.Joined(px);
  relay.Joined(py);
  ASSERT_OK(node.mempool().Add(tx));
  relay.Seen(*py, hash);  // y sent it
  relay.Announce(tx, hash);
  relay.Announce(tx, hash);  // once per link
  auto first = x.Read(2s);
  ASSERT_OK(first);
  EXPECT_EQ(first->Type, MessageType::NewTx);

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
  server.Stop();
}

}  // namespace
}  // namespace orvane::p2p
