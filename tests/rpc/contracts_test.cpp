/*
 * Checks log filters and contract calls at three levels: the filter parser alone, the RPC methods
 * dispatched to a test node, and the subscription manager that hands logs to connections. The
 * method tests share a fixture that builds a node, a log index, a call runner and a pool,
 * registers the contract methods on a dispatcher and sends requests straight to it, with no
 * socket. State is written directly into the node's stores first and then read back through the
 * methods. Refusals are compared by message, because clients see that text.
 */
#include "rpc/contracts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cmd/orvane-node/node.hpp"
#include "core/common/hex.hpp"
#include "rpc/api.hpp"
#include "rpc/subscription.hpp"
#include "testutil/test_node.hpp"
#include "testutil/testutil.hpp"

namespace orvane::rpc {
namespace {

using namespace std::chrono_literals;

// Gives 64 hex digits after the prefix, the text of one 32-byte topic, so Topic('a') and
// Topic('b') are valid and easy to tell apart.
std::string Topic(char digit) { return "0x" + std::string(64, digit); }
const std::string kAddr1 = "0x1111111111111111111111111111111111111111";
const std::string kAddr2 = "0x2222222222222222222222222222222222222222";

// Both bounds count towards the range limit: 0x0 to 0x270f is 0 to 9999, exactly 10000 blocks, and
// passes, while 0x2710 makes 10001 and is refused. A toBlock past the head is cut to the head, so
// 0x2 to 0x100 with head 7 becomes 2 to 7.
TEST(LogFilterParseTest, BlocksAddressesAndTopics) {
  struct Case {
    std::string filter;
    // The height that "latest" and a missing bound stand for. With head 7 the empty filter covers
    // block 7 alone; with head 20000 a lone fromBlock of 0x0 spans 20001 blocks.
    uint64_t head;
    std::string error;  // empty: accepted
    uint64_t from = 0, to = 0;
    size_t addresses = 0;
    std::vector<size_t> topics = {};  // values allowed per position
  } cases[] = {
      {R"({})", 7, "", 7, 7},
      {R"({"fromBlock":"0x0","toBlock":"latest"})", 7, "", 0, 7},
      {R"({"fromBlock":"earliest","toBlock":"0x3"})", 7, "", 0, 3},
      // Blocks past the head hold nothing yet.
      {R"({"fromBlock":"0x2","toBlock":"0x100"})", 7, "", 2, 7},
      {R"({"fromBlock":"0x0","toBlock":"0x270f"})", 20000, "", 0, 9999},
      {R"({"fromBlock":"0x0","toBlock":"0x2710"})", 20000,
       "block range too large: 10001 blocks, at most 10000; narrow fromBlock and toBlock"},
      {R"({"fromBlock":"0x0"})", 20000,
       "block range too large: 20001 blocks, at most 10000; narrow fromBlock and toBlock"},
      {R"({"fromBlock":"0x5","toBlock":"0x4"})", 7, "invalid params: fromBlock 5 is above toBlock 4"},
      {R"({"fromBlock":"5"})", 7, "invalid params: fromBlock must be a hex height or \"latest\""},
      {R"({"address":")" + kAddr1 + R"("})", 7, "", 7, 7, 1},
      {R"({"address":[")" + kAddr1 + R"(",")" + kAddr2 + R"("]})", 7, "", 7, 7, 2},
      {R"({"address":"0x12"})", 7, "invalid params: address: "},
      {R"({"topics":[null,")" + Topic('a') + R"(",[")" + Topic('b') + R"(",")" + Topic('c') + R"("]]})",
       7, "", 7, 7, 0, {0, 1, 2}},
      {R"({"topics":[[]]})", 7, "", 7, 7, 0, {0}},
      {R"({"topics":["0x12"]})", 7, "invalid params: topic: "},
      {R"({"topics":[null,null,null,null,null]})", 7, "invalid params: topics must be a list of at most 4"},
      {R"({"blockHash":"0x00"})", 7, "invalid params: unknown filter member \"blockHash\""},
  };
  for (const auto& c : cases) {
    auto f = ParseLogFilter(json::parse(c.filter), c.head);
    if (!c.error.empty()) {
      ASSERT_FALSE(f) << c.filter;
      // Only the first c.error.size() characters are compared, so a case ending in "address: "
      // fixes which member was refused and leaves the detail after it free.
      EXPECT_EQ(f.error().message().substr(0, c.error.size()), c.error) << c.filter;
      continue;
    }
    ASSERT_TRUE(f) << c.filter << ": " << f.error().message();
    EXPECT_EQ(f->From, c.from) << c.filter;
    EXPECT_EQ(f->To, c.to) << c.filter;
    EXPECT_EQ(f->Addresses.size(), c.addresses) << c.filter;
    std::vector<size_t> topics;
    // Reduces each position to its number of allowed values. A null and an empty list both give 0,
    // meaning any topic, a single string gives 1 and a list of two gives 2, hence {0, 1, 2} for
    // the mixed case.
    for (const auto& t : f->Topics) topics.push_back(t.size());
    EXPECT_EQ(topics, c.topics) << c.filter;
  }
}

// The contract methods over a real node core under rules 0.
class ContractMethodsTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the index, the call runner and the registration all take
  // parts of the node, so the node must exist first. The ASSERT ends the set-up before a null node
  // is dereferenced.
  void SetUp() override {
    node_ = testutil::NewTestNode(dir_);
    ASSERT_TRUE(node_);
    logs_ = std::make_unique<storage::LogIndex>(node_->Store());
    calls_ = std::make_unique<blockchain::Calls>(node_->Chain(), node_->State(),
                                                 blockchain::CallConfig{});
    pool_ = std::make_unique<CallPool>(1, 4, 5s);
    RegisterContracts(srv_, node_->Chain(), *logs_, *calls_, *pool_);
  }

  Response Do(const std::string& method, const std::string& params) {
    Request req;
    req.Method = method;
    req.Params = params;
    return srv_.ProcessRequest(req);
  }
  json Ok(const std::string& method, const std::string& params) {
    Response r = Do(method, params);
    // The streamed operands are evaluated only when the expectation fails, so r.Error is
    // dereferenced only when it holds an error.
    EXPECT_FALSE(r.Error) << method << " " << params << ": " << r.Error->Message;
    return r.Result;
  }
  std::string Err(const std::string& method, const std::string& params) {
    Response r = Do(method, params);
    EXPECT_TRUE(r.Error) << method << " " << params;
    // An unexpected success yields an empty string, so the caller's comparison fails as well
    // instead of reading an error that is not there.
    return r.Error ? r.Error->Message : std::string();
  }

  // Members are destroyed in reverse order of declaration: the dispatcher with its registered
  // methods goes first, then the pool, the call runner, the index and the node, and the directory
  // last. Keep this order when adding members, since later ones are built from earlier ones.
  testutil::TempDir dir_;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<storage::LogIndex> logs_;
  std::unique_ptr<blockchain::Calls> calls_;
  std::unique_ptr<CallPool> pool_;
  Dispatcher srv_;
};

TEST_F(ContractMethodsTest, CallAndEstimateUnderRules0) {
  // PUSH1 0x2a PUSH1 0 MSTORE PUSH1 0x80 PUSH1 0 RETURN.
  const std::string runtime = "602a60005260806000f3";
  types::Address contract;
  contract.bytes.fill(0xc0);
  // Puts the runtime code straight into state, so the test needs no deploying transaction.
  ASSERT_OK(node_->State().SetCode(contract, *HexDecode(runtime)));
  const std::string to = contract.Hex();

  json call = Ok("orvane_call", R"([{"to":")" + to + R"(","data":"0x01"}, "latest"])");
  EXPECT_EQ(call["success"], true);
  EXPECT_TRUE(call["error"].is_null());
  // MSTORE writes a 32-byte word; RETURN hands back 128 bytes from offset 0.
  EXPECT_EQ(call["returnData"], "0x" + std::string(62, '0') + "2a" + std::string(192, '0'));
  const std::string used = call["gasUsed"];
  EXPECT_NE(used, "0x0");
  // The least gas that succeeds is what the run used: the machine has no refunds.
  EXPECT_EQ(Ok("orvane_estimateGas", R"([{"to":")" + to + R"(","data":"0x01"}])"), json(used));
  // With less gas than that, the same call runs out.
  const uint64_t usedGas = std::stoull(used.substr(2), nullptr, 16);
  json starved = Ok("orvane_call", R"([{"to":")" + to + R"(","data":"0x01","gas":")" +
                                       Quantity(usedGas - 1) + R"("}])");
  EXPECT_EQ(starved["success"], false);
  EXPECT_FALSE(starved["error"].get<std::string>().empty());

  // Creation code runs as a creation: its return value is the code it would leave.
  json created = Ok("orvane_call", R"([{"to":null,"data":"0x)" + runtime + R"("}])");
  EXPECT_EQ(created["success"], true);
  // The same bytes run as creation code return the same 128 bytes, so both paths must agree on the
  // output.
  EXPECT_EQ(created["returnData"], call["returnData"]);

  // A plain transfer costs the transfer gas.
  EXPECT_EQ(Ok("orvane_estimateGas", R"([{"to":")" + kAddr1 + R"("}])"), json("0x5208"));

  // The address is the one the transfer above went to; what differs is the data, which asks for
  // code to run. orvane_call then succeeds as a request and puts the problem in its "error"
  // member, while orvane_estimateGas has no gas figure to give and fails as a request.
  const std::string noCode = R"([{"to":")" + kAddr1 + R"(","data":"0x01"}])";
  EXPECT_EQ(Ok("orvane_call", noCode)["error"], "no code at address " + kAddr1);
  EXPECT_EQ(Err("orvane_estimateGas", noCode), "no code at address " + kAddr1);

  struct Case {
    const char* method;
    std::string params;
    std::string error;
  } refused[] = {
      {"orvane_call", R"([{"to":")" + to + R"("}, "0x5"])",
       "the state of block 5 is not available: calls run on the head (#0)"},
      {"orvane_call", R"([{"to":"0x12"}])", "invalid params: to: "},
      {"orvane_call", R"([{"to":")" + to + R"(","data":"0xzz"}])", "invalid params: data: "},
      {"orvane_call", R"([{"to":")" + to + R"(","gas":12}])", "invalid params: gas must be a hex quantity"},
      {"orvane_call", R"([{"to":")" + to + R"(","colour":"red"}])",
       "invalid params: unknown call member \"colour\""},
      {"orvane_call", R"([])", "invalid params: provide "},
      {"orvane_getStorageAt", R"([")" + to + R"(", "0x0"])",
       "contract storage is not kept under rules 0: every run starts from empty storage"},
  };
  for (const auto& c : refused) {
    std::string got = Err(c.method, c.params);
    // A prefix comparison again, so entries such as "invalid params: provide " need not spell out
    // the whole message.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.params;
  }
}

TEST_F(ContractMethodsTest, GetLogsShowsPositionsAsQuantities) {
  types::Receipt r;
  r.Success = true;
  r.TxHash.bytes.fill(0x77);
  types::Log log;
  log.Address = *types::HexToAddress(kAddr1);
  log.Topics = {*types::HexToHash(Topic('a')), *types::HexToHash(Topic('b'))};
  log.Data = {0x01, 0x02};
  types::Log other = log;
  other.Address = *types::HexToAddress(kAddr2);
  r.Logs = {log, other};
  // The logs go in at height 0, which is also the head of this fresh node, so "latest" and a
  // filter without bounds both reach them. The empty receipt in front makes r the transaction at
  // index 1.
  storage::Batch batch = node_->Store().NewBatch();
  storage::LogIndex::AddLogs(batch, 0, {types::Receipt{}, r});
  ASSERT_OK(batch.Commit());

  // The address leaves only the second log. Null accepts any first topic, and the list accepts
  // either value in second place, where the log holds the 'b' topic.
  json found = Ok("orvane_getLogs",
                  R"([{"fromBlock":"0x0","toBlock":"latest","address":")" + kAddr2 +
                      R"(","topics":[null,[")" + Topic('c') + R"(",")" + Topic('b') + R"("]]}])");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (json{{"address", kAddr2},
                            {"topics", {Topic('a'), Topic('b')}},
                            {"data", "0x0102"},
                            {"blockNumber", "0x0"},
                            {"transactionHash", r.TxHash.Hex()},
                            {"transactionIndex", "0x1"},
                            {"logIndex", "0x1"}}));
  // Topics are matched by position: both logs carry the 'b' topic second, so asking for it first
  // finds nothing, and the reply is an empty array rather than null.
  EXPECT_EQ(Ok("orvane_getLogs", R"([{"topics":[")" + Topic('b') + R"("]}])"), json::array());
  EXPECT_EQ(Ok("orvane_getLogs", R"([{}])").size(), 2u);
}

TEST(LogSubscriptionTest, EachSubscriberGetsTheLogsItsFilterMatches) {
  SubscriptionManager subs;
  std::vector<std::string> gotA, gotB, gotBlocks;
  auto sink = [](std::vector<std::string>& into) {
    // Each sink copies the text into the vector it captured by reference, so deliveries can be
    // checked per connection as soon as PublishLogs returns.
    return [&into](const Notification& n) { into.push_back(*n.head); };
  };
  const std::string a = subs.AddConnection(sink(gotA));
  const std::string b = subs.AddConnection(sink(gotB));
  const std::string c = subs.AddConnection(sink(gotBlocks));
  auto filter = ParseLogSubscription(json::parse(R"({"address":")" + kAddr1 + R"("})"));
  ASSERT_TRUE(filter);
  subs.SubscribeLogs(a, *filter);
  ASSERT_TRUE(subs.Subscribe(b, "logs"));  // no filter: every log
  ASSERT_TRUE(subs.Subscribe(c, "newBlocks"));
  EXPECT_TRUE(subs.HasSubscribers(kTopicLogs));

  std::vector<storage::IndexedLog> logs(2);
  logs[0].Log.Address = *types::HexToAddress(kAddr2);
  logs[1].Log.Address = *types::HexToAddress(kAddr1);
  logs[1].LogIndex = 1;
  auto format = [](const storage::IndexedLog& l) { return ToJSON(LogToJSON(l)); };
  // The result counts deliveries, not logs: a takes the one log from its address, b takes both and
  // c, which follows blocks, takes none, so 1 + 2 + 0 = 3. Once a has unsubscribed, the same two
  // logs give 2.
  EXPECT_EQ(subs.PublishLogs(logs, format), 3u);
  ASSERT_EQ(gotA.size(), 1u);
  EXPECT_NE(gotA[0].find(kAddr1), std::string::npos);
  // The index in the text shows that a received the second log, not merely some log.
  EXPECT_NE(gotA[0].find(R"("logIndex":"0x1")"), std::string::npos);
  EXPECT_EQ(gotB.size(), 2u);
  EXPECT_TRUE(gotBlocks.empty());

  EXPECT_TRUE(subs.Unsubscribe(a));
  EXPECT_EQ(subs.PublishLogs(logs, format), 2u);
  // A subscription filter takes no block bounds, unlike the filter of orvane_getLogs.
  EXPECT_FALSE(ParseLogSubscription(json::parse(R"({"fromBlock":"0x1"})")));
}

}  // namespace
}  // namespace orvane::rpc
