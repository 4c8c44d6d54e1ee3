// Limits: what the peer-to-peer server lets its peers take — connections, time and memory. A
// plain record given to the Server when it is made; the defaults suit a small node, and tests
// lower them through the same constructor.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvane::p2p {

struct Limits {
  // Connections at once, counted apart: peers that dial in cannot take the places of the
  // peers this node dials. A network of a few validators and their followers fits easily.
  size_t MaxInbound = 32;
  size_t MaxOutbound = 8;
  // Inbound places beyond MaxInbound kept for the seeds' addresses, so a node's seeds always
  // get in, and for newcomers that may evict a peer once their handshake is in.
  size_t ReservedForSeeds = 8;
  size_t MaxNewcomers = 8;
  // From connecting until the peer's Handshake frame has arrived. Honest peers send it first.
  std::chrono::milliseconds HandshakeTimeout = std::chrono::seconds(10);
  // For the rest of a frame once its header has arrived, and for each write to go out: a full
  // 10 MiB frame needs under 3 Mbit/s to make it.
  std::chrono::milliseconds FrameTimeout = std::chrono::seconds(30);
  // A peer that sends nothing for IdleTimeout is pinged, and closed when nothing comes back
  // within PongTimeout: a connection whose other end is gone, or that only holds a slot.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds PongTimeout = std::chrono::seconds(15);
  // Bytes that all peers together may hold in frames being read and frames waiting to be sent,
  // beyond PeerAllowance each: room for six full-size frames at once.
  size_t BufferBudget = 64 << 20;
  // Bytes each peer may hold without drawing on BufferBudget, so that peers hoarding the budget
  // cannot stop the handshakes, transactions and blocks of everyone else.
  size_t PeerAllowance = 1 << 20;
};

}  // namespace orvane::p2p
