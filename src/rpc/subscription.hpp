// SubscriptionManager: the registry of open WebSocket connections, the topics each has
// subscribed to, and the way notifications reach them. A connection registers a sink; Publish
// hands a notification to the sink of every connection subscribed to its topic. Safe for
// concurrent use: one lock guards the registry and is never held while a sink runs.
#pragma once

#include "core/storage/log_index.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::rpc {

// The topics that produce notifications; a subscription to any other name is refused.
inline constexpr std::string_view kTopicNewBlocks = "newBlocks";
inline constexpr std::string_view kTopicPendingTransactions = "pendingTransactions";
// The logs of new blocks that match a connection's filter, one notification per log.
inline constexpr std::string_view kTopicLogs = "logs";

// One notification as it is sent: head, then the subscriber's id, then kNotificationTail. The
// head, with the result, is built once and shared by every subscriber.
struct Notification {
  std::shared_ptr<const std::string> head;
};
inline constexpr std::string_view kNotificationTail = "\"}}";

class SubscriptionManager {
 public:
  // Takes a notification for one connection; called on the publisher's thread, so it must
  // only queue it.
  using Sink = std::function<void(const Notification&)>;

  SubscriptionManager() = default;
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  // Registers a new connection and returns its id, "sub_<n>" with n counting from 1; ids
  // are never reused.
  std::string AddConnection(Sink sink = {});
  // Forgets the connection; an unknown id is ignored.
  void RemoveConnection(const std::string& id);
  // Whether topic is one that produces notifications.
  static bool KnownTopic(std::string_view topic);
  // Records the topic for the connection; an unknown id is ignored. False, recording
  // nothing, for a topic that is not known.
  bool Subscribe(const std::string& id, const std::string& topic);
  // Records the "logs" topic with its filter (replacing an earlier one); an unknown id is
  // ignored.
  void SubscribeLogs(const std::string& id, storage::LogFilter filter);
  // Drops every topic of the connection; false when it had none (or is unknown).
  bool Unsubscribe(const std::string& id);

  // The connection's topics in ascending order (empty for an unknown id).
  std::vector<std::string> Topics(const std::string& id) const;
  // Number of registered connections.
  size_t Len() const;

  // Whether any connection is subscribed to topic; cheap when nobody subscribes to anything.
  bool HasSubscribers(std::string_view topic) const;

  // Sends {"jsonrpc":"2.0","method":"orvane_subscription","params":{"result":<result_json>,
  // "subscription":<id>}} to every connection subscribed to topic. Returns how many.
  size_t Publish(std::string_view topic, std::string_view result_json);
  // Sends each of logs, as format gives it, to every "logs" subscriber whose filter it
  // matches. Returns how many notifications went out.
  size_t PublishLogs(const std::vector<storage::IndexedLog>& logs,
                     const std::function<std::string(const storage::IndexedLog&)>& format);

 private:
  struct wsConn {
    std::shared_ptr<const Sink> sink;
    std::set<std::string, std::less<>> topics;
    std::shared_ptr<const storage::LogFilter> logs;  // with the "logs" topic
  };

  void dropTopicsLocked(wsConn& conn);

  std::atomic<uint64_t> counter_{0};
  std::atomic<size_t> subscriptions_{0};  // topics recorded over all connections
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, wsConn> conns_;
  std::map<std::string, size_t, std::less<>> topicCounts_;  // connections per topic
};

}  // namespace orvane::rpc
