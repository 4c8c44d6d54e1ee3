// Test helpers for the peer-to-peer server: a Handler that records every call, waiting
// helpers and raw frame headers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/p2p/server.hpp"

namespace orvane::p2p::testing {

// Waits up to timeout for pred to hold, polling.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The five header bytes of a frame announcing an n-byte payload.
inline Bytes Header(MessageType type, uint32_t n) {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

class RecordingHandler : public Handler {
 public:
  struct Received {
    std::string from;
    Message msg;
  };

  // Called on the connection task after the message is recorded (for replies).
  std::function<void(const std::shared_ptr<Peer>&, const Message&)> on_message;

  void HandleMessage(const std::shared_ptr<Peer>& peer, const Message& msg) override {
    {
      std::lock_guard lock(mu_);
      received_.push_back({peer->RemoteAddr(), msg});
    }
    if (on_message) on_message(peer, msg);
  }
  void HandlePeerConnected(const std::shared_ptr<Peer>& peer) override {
    std::lock_guard lock(mu_);
    connected_.push_back(peer);
  }
  void HandlePeerDisconnected(const std::shared_ptr<Peer>& peer) override {
    std::lock_guard lock(mu_);
    ++disconnects_[peer.get()];
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t received_count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  std::vector<std::shared_ptr<Peer>> connected() const {
    std::lock_guard lock(mu_);
    return connected_;
  }
  // Disconnect reports in all, and for one peer.
  int disconnects() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [p, c] : disconnects_) n += c;
    return n;
  }
  int disconnects(const std::shared_ptr<Peer>& peer) const {
    std::lock_guard lock(mu_);
    auto it = disconnects_.find(peer.get());
    return it == disconnects_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::vector<std::shared_ptr<Peer>> connected_;
  std::map<const Peer*, int> disconnects_;
};

}  // namespace orvane::p2p::testing
