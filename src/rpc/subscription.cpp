#include "rpc/subscription.hpp"

#include <fmt/format.h>

namespace orvane::rpc {

std::string SubscriptionManager::AddConnection() {
  uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string id = fmt::format("sub_{}", n);
  auto conn = std::make_shared<wsConn>();
  std::unique_lock lock(mu_);
  conns_.emplace(id, std::move(conn));
  return id;
}

void SubscriptionManager::RemoveConnection(const std::string& id) {
  std::unique_lock lock(mu_);
  conns_.erase(id);
}

void SubscriptionManager::Subscribe(const std::string& id, const std::string& topic) {
  std::shared_ptr<wsConn> conn;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    conn = it->second;
  }
  std::lock_guard lock(conn->mu);
  conn->topics.insert(topic);
}

std::vector<std::string> SubscriptionManager::Topics(const std::string& id) const {
  std::shared_ptr<wsConn> conn;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return {};
    conn = it->second;
  }
  std::lock_guard lock(conn->mu);
  return {conn->topics.begin(), conn->topics.end()};
}

size_t SubscriptionManager::Len() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

}  // namespace orvane::rpc
