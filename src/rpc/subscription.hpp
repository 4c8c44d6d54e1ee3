// SubscriptionManager: the registry of open WebSocket connections and the topics each has
// subscribed to. Subscriptions are recorded only; nothing is ever sent to a subscriber.
// Safe for concurrent use: the registry lock and each connection's own lock are never held
// together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::rpc {

class SubscriptionManager {
 public:
  SubscriptionManager() = default;
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  // Registers a new connection and returns its id, "sub_<n>" with n counting from 1; ids
  // are never reused.
  std::string AddConnection();
  // Forgets the connection; an unknown id is ignored.
  void RemoveConnection(const std::string& id);
  // Records the topic for the connection; an unknown id is ignored.
  void Subscribe(const std::string& id, const std::string& topic);

  // The connection's topics in ascending order (empty for an unknown id).
  std::vector<std::string> Topics(const std::string& id) const;
  // Number of registered connections.
  size_t Len() const;

 private:
  struct wsConn {
    std::mutex mu;
    std::set<std::string> topics;  // guarded by mu
  };

  std::atomic<uint64_t> counter_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<wsConn>> conns_;  // guarded by mu_
};

}  // namespace orvane::rpc
