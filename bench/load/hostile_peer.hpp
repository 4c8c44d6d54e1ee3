// HostilePeer: a raw peer-to-peer connection for attack tools and tests, from a loopback
// source address of its own (127.0.0.2 and up), that writes frames and never has to read; and
// the frames such peers send: honest or lying handshakes, blocks claiming heights they do not
// have, and large blocks on unknown parents, signed by a validator key or by nobody. Writes
// ignore failures (the node closing the connection is the expected end). Not safe for
// concurrent use; one peer per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/crypto/keys.hpp"
#include "core/p2p/message.hpp"
#include "core/types/records.hpp"

namespace orvane::load {

class HostilePeer {
 public:
  // Connects from source (an address of the loopback range; empty: the system's choice) to
  // host:port. Connected() tells whether it worked.
  HostilePeer(const std::string& source, const std::string& host, uint16_t port);
  bool Connected() const { return connected_; }
  // Writes the bytes whole; false when the connection is gone.
  bool Send(const p2p::Bytes& bytes);
  // Waits up to timeout for the node to close the connection, reading and dropping what it
  // sends meanwhile; true when it closed.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
};

// The frames.
p2p::Bytes Frame(p2p::MessageType type, const p2p::Bytes& payload);
// A handshake of a node of the network with this genesis (hex) at height.
p2p::Bytes HandshakeFrame(uint64_t chainID, uint64_t height, const std::string& genesis);
// A NewBlock carrying block.
p2p::Bytes NewBlockFrame(const types::Block& block);

// A block at height on parent, stamped timestamp (seconds), holding a private transaction of
// extra bytes so that it is large, and signed by key when one is given (validator set to the
// key's address), else unsigned with a zero producer.
types::Block ForgedBlock(uint64_t height, const types::Hash& parent, int64_t timestamp,
                         size_t extra, const std::optional<crypto::KeyPair>& key);

// A hash no block has: its bytes come from a counter and a fixed pattern.
types::Hash JunkHash(uint64_t n);

// The private key stored in hex in file (a node's keys/validator.key).
Result<crypto::KeyPair> ReadKeyFile(const std::string& file);

// A loopback source address for attacker n (0 gives 127.0.0.2).
std::string AttackerAddress(int n);

}  // namespace orvane::load
