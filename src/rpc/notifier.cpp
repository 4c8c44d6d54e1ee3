#include "rpc/notifier.hpp"

#include <string>

#include "core/common/json_text.hpp"
#include "rpc/api.hpp"
#include "rpc/json.hpp"

namespace orvane::rpc {

void Notifier::NewBlock(const types::Block& block) {
  if (!subs_.HasSubscribers(kTopicNewBlocks)) return;
  subs_.Publish(kTopicNewBlocks, ToJSON(BlockToJSON(block)));
}

void Notifier::PendingTransaction(const types::Hash& hash) {
  if (!subs_.HasSubscribers(kTopicPendingTransactions)) return;
  std::string text;
  AppendJsonString(text, hash.Hex());
  subs_.Publish(kTopicPendingTransactions, text);
}

}  // namespace orvane::rpc
