/*
 * Answers the peer listing by calling the source anew for each request.
 */
#include "rpc/peers.hpp"

#include <utility>

namespace orvane::rpc {

json PeerToJSON(const PeerView& peer) {
  json out = {
      {"address", peer.Address},
      {"direction", peer.Inbound ? "inbound" : "outbound"},
      {"seed", peer.Seed},
      {"connectedSeconds", peer.ConnectedSeconds},
  };
  // Tested for presence, not value, so a height of 0 is still written.
  if (peer.Height) out["height"] = *peer.Height;
  if (!peer.Listen.empty()) out["listen"] = peer.Listen;
  if (peer.IdleSeconds) out["deliveredSecondsAgo"] = *peer.IdleSeconds;
  return out;
}

void RegisterPeers(Dispatcher& table, PeerSource source) {
  table.Register("orvane_peers", [source = std::move(source)](std::string_view) -> Result<json> {
    // Starting from an explicit array makes an empty peer list [] rather than null.
    json out = json::array();
    for (const auto& peer : source()) out.push_back(PeerToJSON(peer));
    return out;
  });
}

}  // namespace orvane::rpc
