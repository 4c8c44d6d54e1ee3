#include "rpc/notifier.hpp"

#include <string>

#include "core/common/json_text.hpp"
#include "rpc/api.hpp"
#include "rpc/contracts.hpp"
#include "rpc/json.hpp"

namespace orvane::rpc {

void Notifier::NewBlock(const types::Block& block) {
  if (subs_.HasSubscribers(kTopicNewBlocks)) {
    subs_.Publish(kTopicNewBlocks, ToJSON(BlockToJSON(block)));
  }
  if (logs_ == nullptr || !block.Header || !subs_.HasSubscribers(kTopicLogs)) return;
  const uint64_t height = block.Header->Height;
  // The head's logs were indexed in the batch that made it the head.
  auto found = logs_->Query(storage::LogFilter{height, height, {}, {}}, SIZE_MAX);
  if (!found) return;  // a failed read skips one block's notifications; the chain goes on
  subs_.PublishLogs(*found, [](const storage::IndexedLog& log) { return ToJSON(LogToJSON(log)); });
}

void Notifier::PendingTransaction(const types::Hash& hash) {
  if (!subs_.HasSubscribers(kTopicPendingTransactions)) return;
  std::string text;
  AppendJsonString(text, hash.Hex());
  subs_.Publish(kTopicPendingTransactions, text);
}

}  // namespace orvane::rpc
