// Notifier: turns the node's events into WebSocket notifications — every new head as a block
// view to "newBlocks" subscribers, the hash of every transaction admitted to the pool to
// "pendingTransactions" subscribers, the matching logs of every new head to "logs" subscribers. Costs one check when nobody subscribes. Safe for
// concurrent use; it only queues, so callers never wait on a subscriber.
#pragma once

#include "core/types/records.hpp"
#include "rpc/subscription.hpp"

namespace orvane::rpc {

class Notifier {
 public:
  // logs, when given, serves the "logs" subscriptions from the index of each new block.
  explicit Notifier(SubscriptionManager& subs, const storage::LogIndex* logs = nullptr)
      : subs_(subs), logs_(logs) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void NewBlock(const types::Block& block);
  void PendingTransaction(const types::Hash& hash);

 private:
  SubscriptionManager& subs_;
  const storage::LogIndex* logs_;
};

}  // namespace orvane::rpc
