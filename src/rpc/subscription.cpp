/*
 * Keeps each connection's topic set in step with two tallies derived from it: connections per
 * topic, and the total over all connections. Changes to a set update both tallies under the
 * exclusive lock. The publishing calls read the atomic total first and leave without locking when
 * it is zero. Otherwise they copy the sinks they need under the shared lock, release it, build the
 * message text and only then call the sinks.
 */
#include "rpc/subscription.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace orvane::rpc {

// The caller holds mu_ exclusively. A recorded topic has an entry in topicCounts_, so the find
// cannot miss. Entries are erased at zero because HasSubscribers tests only for presence: with
// newBlocks at 2 and logs at 1, dropping a connection that has both leaves newBlocks at 1 and no
// logs entry.
void SubscriptionManager::dropTopicsLocked(wsConn& conn) {
  for (const auto& topic : conn.topics) {
    auto it = topicCounts_.find(topic);
    if (--it->second == 0) topicCounts_.erase(it);
  }
  subscriptions_.fetch_sub(conn.topics.size(), std::memory_order_relaxed);
  conn.topics.clear();
  conn.logs.reset();
}

std::string SubscriptionManager::AddConnection(Sink sink) {
  // fetch_add returns the old value, so the first connection gets sub_1.
  uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string id = fmt::format("sub_{}", n);
  wsConn conn;
  if (sink) conn.sink = std::make_shared<const Sink>(std::move(sink));
  std::unique_lock lock(mu_);
  conns_.emplace(id, std::move(conn));
  return id;
}

void SubscriptionManager::RemoveConnection(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // Must precede the erase, or the tallies would keep counting the topics of a connection that is
  // gone.
  dropTopicsLocked(it->second);
  conns_.erase(it);
}

bool SubscriptionManager::KnownTopic(std::string_view topic) {
  return topic == kTopicNewBlocks || topic == kTopicPendingTransactions || topic == kTopicLogs;
}

bool SubscriptionManager::Subscribe(const std::string& id, const std::string& topic) {
  if (!KnownTopic(topic)) return false;
  if (topic == kTopicLogs) {
    // Called before mu_ is taken here: SubscribeLogs locks it itself, and it is not recursive.
    SubscribeLogs(id, storage::LogFilter{});  // every log
    return true;
  }
  std::unique_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return true;
  // A repeated subscription inserts nothing and must not raise the tallies.
  if (it->second.topics.insert(topic).second) {
    ++topicCounts_[topic];
    subscriptions_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void SubscriptionManager::SubscribeLogs(const std::string& id, storage::LogFilter filter) {
  auto shared = std::make_shared<const storage::LogFilter>(std::move(filter));
  std::unique_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.logs = std::move(shared);
  if (it->second.topics.insert(std::string(kTopicLogs)).second) {
    ++topicCounts_[std::string(kTopicLogs)];
    subscriptions_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool SubscriptionManager::Unsubscribe(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.topics.empty()) return false;
  dropTopicsLocked(it->second);
  return true;
}

std::vector<std::string> SubscriptionManager::Topics(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return {};
  return {it->second.topics.begin(), it->second.topics.end()};
}

size_t SubscriptionManager::Len() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

bool SubscriptionManager::HasSubscribers(std::string_view topic) const {
  if (subscriptions_.load(std::memory_order_relaxed) == 0) return false;
  std::shared_lock lock(mu_);
  return topicCounts_.find(topic) != topicCounts_.end();
}

size_t SubscriptionManager::Publish(std::string_view topic, std::string_view result_json) {
  if (subscriptions_.load(std::memory_order_relaxed) == 0) return 0;
  // The shared pointers keep a sink alive if its connection is removed meanwhile, so a sink can
  // still be called after RemoveConnection.
  std::vector<std::shared_ptr<const Sink>> targets;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, conn] : conns_) {
      if (conn.sink && conn.topics.contains(topic)) targets.push_back(conn.sink);
    }
  }
  if (targets.empty()) return 0;
  // result_json goes in verbatim, so it must already be valid JSON; the head ends just inside the
  // quotes of the id.
  std::string head = R"({"jsonrpc":"2.0","method":"orvane_subscription","params":{"result":)";
  head += result_json;
  head += R"(,"subscription":")";
  Notification n{std::make_shared<const std::string>(std::move(head))};
  for (const auto& sink : targets) (*sink)(n);
  return targets.size();
}



size_t SubscriptionManager::PublishLogs(
    const std::vector<storage::IndexedLog>& logs,
    const std::function<std::string(const storage::IndexedLog&)>& format) {
  if (logs.empty() || subscriptions_.load(std::memory_order_relaxed) == 0) return 0;
  std::vector<std::pair<std::shared_ptr<const Sink>, std::shared_ptr<const storage::LogFilter>>>
      targets;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, conn] : conns_) {
      if (conn.sink && conn.logs) targets.emplace_back(conn.sink, conn.logs);
    }
  }
  size_t sent = 0;
  for (const auto& log : logs) {
    // Formatted at the first match only: a log that two filters match is formatted once and adds 2
    // to the result, one that none matches is never formatted.
    std::optional<Notification> n;
    for (const auto& [sink, filter] : targets) {
      if (!filter->Matches(log.Log)) continue;
      if (!n) {
        std::string head = R"({"jsonrpc":"2.0","method":"orvane_subscription","params":{"result":)";
        head += format(log);
        head += R"(,"subscription":")";
        n = Notification{std::make_shared<const std::string>(std::move(head))};
      }
      (*sink)(*n);
      ++sent;
    }
  }
  return sent;
}

}  // namespace orvane::rpc
