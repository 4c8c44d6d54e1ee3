/*
 * Checks how a log is matched against a filter, and how logs are written to, queried from and
 * removed from a key-value store. Small builders make addresses, hashes, logs and receipts out of
 * single repeated bytes. The fixture opens a store in a temporary directory, commits receipts to
 * it through a batch and reads the matches back as "height:logIndex" strings, so an expected
 * result is a short list in block order.
 */
#include "core/storage/log_index.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testutil/testutil.hpp"

namespace orvane::storage {
namespace {

using types::Address;
using types::Hash;

Hash H(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}
Address A(uint8_t b) {
  Address a;
  a.bytes.fill(b);
  return a;
}

// Topics are given as single bytes and keep their order, because a filter matches them by
// position.
types::Log L(uint8_t addr, std::vector<uint8_t> topics, std::vector<uint8_t> data = {}) {
  types::Log log;
  log.Address = A(addr);
  for (uint8_t t : topics) log.Topics.push_back(H(t));
  log.Data = std::move(data);
  return log;
}

types::Receipt R(uint8_t tx, bool success, std::vector<types::Log> logs) {
  types::Receipt r;
  r.TxHash = H(tx);
  r.Success = success;
  r.Logs = std::move(logs);
  return r;
}

class LogIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewKVStore((dir_.path() / "logs").string());
    ASSERT_OK(store);
    store_ = std::move(*store);
    index_ = std::make_unique<LogIndex>(*store_);
  }

  // AddLogs only fills the batch; the logs reach the store with Commit. The order of the receipts
  // is the order of the transactions in the block, which decides TxIndex and LogIndex.
  void Index(uint64_t height, const std::vector<types::Receipt>& receipts) {
    Batch batch = store_->NewBatch();
    LogIndex::AddLogs(batch, height, receipts);
    ASSERT_OK(batch.Commit());
  }

  // "height:logIndex" of each log the filter finds.
  std::vector<std::string> Found(const LogFilter& filter) {
    // The limit of 1000 is far above the few logs a test writes, so it does not affect these
    // results. A failed query is recorded by EXPECT_OK, so the empty list returned for it cannot
    // pass for a query that found nothing.
    auto logs = index_->Query(filter, 1000);
    EXPECT_OK(logs);
    std::vector<std::string> out;
    if (!logs) return out;
    for (const auto& l : *logs) out.push_back(std::to_string(l.Height) + ":" + std::to_string(l.LogIndex));
    return out;
  }

  // Members are destroyed in reverse order: the index goes before the store it was built on, and
  // the store before the directory that holds its files.
  testutil::TempDir dir_;
  std::unique_ptr<KVStore> store_;
  std::unique_ptr<LogIndex> index_;
};

// Each entry of Topics stands for one position: an empty entry is a wildcard and several hashes
// are alternatives. So {1 or a}, {}, {2 or c} matches the topics a, b, c.
TEST(LogFilterTest, TopicSemantics) {
  const types::Log log = L(1, {0xa, 0xb, 0xc});
  struct Case {
    const char* name;
    std::vector<Address> addresses;
    std::vector<std::vector<Hash>> topics;
    bool match;
  } cases[] = {
      {"no filter", {}, {}, true},
      {"first topic", {}, {{H(0xa)}}, true},
      {"wrong first topic", {}, {{H(0xb)}}, false},
      {"wildcard then second", {}, {{}, {H(0xb)}}, true},
      {"wildcard then wrong second", {}, {{}, {H(0xa)}}, false},
      {"or-list at a position", {}, {{H(0x1), H(0xa)}, {}, {H(0x2), H(0xc)}}, true},
      {"or-list without the value", {}, {{H(0x1), H(0x2)}}, false},
      {"all three", {}, {{H(0xa)}, {H(0xb)}, {H(0xc)}}, true},
      // More positions than the log has topics: no match, even for a wildcard.
      {"fourth position wildcard", {}, {{}, {}, {}, {}}, false},
      {"fourth position", {}, {{H(0xa)}, {}, {}, {H(0xd)}}, false},
      {"address", {A(1)}, {}, true},
      {"other address", {A(2)}, {}, false},
      {"address or-list", {A(2), A(1)}, {{H(0xa)}}, true},
      {"address matches, topic not", {A(1)}, {{H(0xc)}}, false},
  };
  for (const auto& c : cases) {
    LogFilter f;
    f.Addresses = c.addresses;
    f.Topics = c.topics;
    EXPECT_EQ(f.Matches(log), c.match) << c.name;
  }
  // A single wildcard position still asks for a log with at least one topic, while an empty topic
  // list accepts a log with none.
  const LogFilter onePosition{0, 0, {}, {{}}};
  EXPECT_FALSE(onePosition.Matches(L(1, {})));
  EXPECT_TRUE(LogFilter().Matches(L(1, {})));
}

TEST_F(LogIndexTest, QueriesByRangeAddressAndTopics) {
  // Block 1: two transactions, the second with two logs; block 2: a failed one (its log
  // is not kept) and one log; block 5: a log of another address.
  Index(1, {R(0x71, true, {L(1, {0xa}, {1, 2})}),
            R(0x72, true, {L(1, {0xb}), L(2, {0xa, 0xb})})});
  // The failed transaction's log uses up no index, so the log of the transaction after it is 2:0.
  Index(2, {R(0x73, false, {L(1, {0xa})}), R(0x74, true, {L(1, {0xa, 0xc})})});
  Index(5, {R(0x75, true, {L(2, {0xa})})});

  // Both ends of the range are included. An upper end of UINT64_MAX has no successor: a bound
  // computed as to + 1 would wrap to 0 and lose the log at 5.
  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<std::string> found;
  } cases[] = {
      {"every log", {0, 10, {}, {}}, {"1:0", "1:1", "1:2", "2:0", "5:0"}},
      {"one block", {2, 2, {}, {}}, {"2:0"}},
      {"range edges included", {1, 2, {}, {}}, {"1:0", "1:1", "1:2", "2:0"}},
      {"range without logs", {3, 4, {}, {}}, {}},
      {"from above to", {5, 1, {}, {}}, {}},
      {"one address", {0, 10, {A(1)}, {}}, {"1:0", "1:1", "2:0"}},
      {"two addresses in block order", {0, 10, {A(2), A(1)}, {}}, {"1:0", "1:1", "1:2", "2:0", "5:0"}},
      {"address and range", {2, 10, {A(2)}, {}}, {"5:0"}},
      {"topic", {0, 10, {}, {{H(0xa)}}}, {"1:0", "1:2", "2:0", "5:0"}},
      {"address and topic", {0, 10, {A(1)}, {{H(0xa)}}}, {"1:0", "2:0"}},
      {"second topic", {0, 10, {}, {{}, {H(0xb)}}}, {"1:2"}},
      {"second position needs two topics", {0, 10, {A(1)}, {{}, {}}}, {"2:0"}},
      {"to at the top", {5, UINT64_MAX, {A(2)}, {}}, {"5:0"}},
      {"to at the top, any address", {5, UINT64_MAX, {}, {}}, {"5:0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Found(c.filter), c.found) << c.name;

  // LogIndex runs through the whole block while TxIndex counts transactions, so the third log,
  // 1:2, belongs to transaction 1.
  auto logs = index_->Query({1, 1, {}, {}}, 10);
  ASSERT_OK(logs);
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[0].TxHash, H(0x71));
  EXPECT_EQ((*logs)[0].TxIndex, 0u);
  EXPECT_EQ((*logs)[0].Log, L(1, {0xa}, {1, 2}));
  EXPECT_EQ((*logs)[2].TxHash, H(0x72));
  EXPECT_EQ((*logs)[2].TxIndex, 1u);
  EXPECT_EQ((*logs)[2].Log, L(2, {0xa, 0xb}));
}

// The limit itself is allowed: three matches pass with 3. With 2 the query fails instead of
// returning the first two.
TEST_F(LogIndexTest, TooManyMatchesIsRefused) {
  Index(1, {R(0x71, true, {L(1, {}), L(1, {}), L(1, {})})});
  EXPECT_OK(index_->Query({0, 1, {A(1)}, {}}, 3));
  auto logs = index_->Query({0, 1, {A(1)}, {}}, 2);
  ASSERT_FALSE(logs);
  EXPECT_TRUE(Is(logs.error(), ErrTooManyLogs));
  EXPECT_EQ(logs.error().message(), "more than 2 logs match: too many logs");
}

TEST_F(LogIndexTest, RemovedBlockLeavesNoLogs) {
  Index(1, {R(0x71, true, {L(1, {0xa}), L(2, {0xb})})});
  Index(2, {R(0x72, true, {L(1, {0xa})})});
  Batch batch = store_->NewBatch();
  // The removal is queued before the add because the old and the new block both have a log 1:0;
  // the other way round it could take away the replacement's entry.
  index_->RemoveLogs(batch, 1);
  // A replacing block at the same height, in the same batch.
  LogIndex::AddLogs(batch, 1, {R(0x73, true, {L(3, {0xc})})});
  ASSERT_OK(batch.Commit());
  EXPECT_EQ(Found({0, 5, {}, {}}), (std::vector<std::string>{"1:0", "2:0"}));
  EXPECT_EQ(Found({0, 5, {A(1)}, {}}), (std::vector<std::string>{"2:0"}));
  EXPECT_EQ(Found({0, 5, {A(2)}, {}}), std::vector<std::string>{});
  EXPECT_EQ(Found({0, 5, {A(3)}, {}}), (std::vector<std::string>{"1:0"}));
}

}  // namespace
}  // namespace orvane::storage
