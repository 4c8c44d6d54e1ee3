// The orvane_peers method: the node's connected peers as the peer-to-peer side reports them,
// read through a function the node gives, so the method set needs nothing of that side.
// Safe for concurrent use when the source is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rpc/dispatch.hpp"
#include "rpc/json.hpp"

namespace orvane::rpc {

struct PeerView {
  std::string Address;                  // "address": the connection's remote "ip:port"
  bool Inbound = false;                 // "direction": "inbound" or "outbound"
  std::optional<uint64_t> Height;       // "height", once its handshake was accepted
  std::string Listen;                   // "listen": where it listens, when known
  bool Seed = false;                    // "seed": its address is one of -seed-nodes'
  uint64_t ConnectedSeconds = 0;        // "connectedSeconds"
  std::optional<uint64_t> IdleSeconds;  // "deliveredSecondsAgo": since its last valid block or tx
};

using PeerSource = std::function<std::vector<PeerView>()>;

// {"address","connectedSeconds","deliveredSecondsAgo"?,"direction","height"?,"listen"?,"seed"}
json PeerToJSON(const PeerView& peer);

// Registers "orvane_peers" (no params): the list of PeerToJSON of every peer.
void RegisterPeers(Dispatcher& table, PeerSource source);

}  // namespace orvane::rpc
