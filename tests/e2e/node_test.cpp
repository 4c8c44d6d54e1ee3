// Runs the orvane-node program as a user would and checks what it prints and how it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <cstdio>

#include "core/common/version.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/stored_records.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "rpc/json.hpp"
#include "rpc/test_client.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testutil::ExitStatus;
using testutil::Process;

// Runs the node program with different command lines and data folders, then checks its exit
// status, its exact output and what it left on disk. RunNode serves commands that end by
// themselves; RunUntilBlock serves a producing node, which it signals after a given block and
// whose log it then checks line by line. The addresses and last height it returns let a test
// restart on the same folder, or open the store directly once the node has exited. The web test
// starts its nodes itself, since it needs several alive at once.
constexpr auto kTimeout = 60s;  // generous: the sanitizer build starts slowly on a busy machine

struct NodeRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// For runs expected to end without a signal. If the start or the wait fails, the caller gets a
// default ExitStatus, and the failure is already recorded here.
NodeRun RunNode(const std::vector<std::string>& args) {
  auto p = Process::Start(ORVANE_NODE_BIN, args);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  if (!p) return {};
  auto status = (*p)->Wait(kTimeout);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return {status.value_or(ExitStatus{}), (*p)->Stdout(), (*p)->Stderr()};
}

// A newline at the end of the text adds no empty last line, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The logger's "2006/01/02 15:04:05 " prefix, then the message.
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// Both addresses are lower-case hex with 0x in front, or empty if the log line did not have the
// expected form.
struct StartLog {
  std::string validator;
  std::string faucet;
};

// The messages of the log with their date-time prefix checked and removed.
std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> messages;
  for (const std::string& line : Lines(err)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLogLine)) << "no date-time prefix: " << line;
    // A line without the prefix is kept whole, so message positions still match log lines and the
    // later checks can print it.
    messages.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return messages;
}

// Checks the first start-up lines in order and returns the two addresses.
StartLog ParseStartLog(const std::vector<std::string>& messages) {
  EXPECT_GE(messages.size(), 4u);
  // ASSERT cannot be used in a function that returns a value, so this explicit return keeps the
  // indexes 0 to 3 below in range.
  if (messages.size() < 4) return {};
  EXPECT_EQ(messages[0], "Starting ORVANE node...");
  EXPECT_EQ(messages[1], "Chain: ORVANE | Coin: TAVIK | ChainID: 1");
  const std::regex validator(R"(^Validator address: (0x[0-9a-f]{40})$)");
  const std::regex faucet(R"(^Faucet address: (0x[0-9a-f]{40})$)");
  std::smatch v, f;
  EXPECT_TRUE(std::regex_match(messages[2], v, validator)) << messages[2];
  EXPECT_TRUE(std::regex_match(messages[3], f, faucet)) << messages[3];
  return {v.size() > 1 ? v[1].str() : "", f.size() > 1 ? f[1].str() : ""};
}

// The log is kept raw, with its prefixes, so that a test can search everything the run printed.
struct NodeRunLog {
  StartLog keys;
  int lastHeight = 0;
  std::string log;
};

// Runs the node on dir until it has logged the block of height `until`, then sends sig
// (twice: the second must have no effect) and checks the orderly shutdown: blocks numbered
// on from `from`, one after another. Returns the start addresses and the last height mined.
NodeRunLog RunUntilBlock(const std::string& dir, int from, int until, int sig) {
  // Port 0 lets the system pick free ports, so runs do not collide. With no -period given, the
  // node uses its default of 5 seconds, which the "running" line below spells out.
  auto p = Process::Start(ORVANE_NODE_BIN,
                          {"-datadir", dir, "-listen", "127.0.0.1:0", "-rpc", "127.0.0.1:0"});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  if (!p) return {};
  // The word after the number matters: "Block #1 mined" does not match the line of block 10 or 11.
  const std::string last = fmt::format("Block #{} mined", until);
  EXPECT_TRUE((*p)->WaitForStderr(last, kTimeout)) << (*p)->Stderr();
  EXPECT_OK((*p)->Signal(sig));
  // The second signal must arrive while the node is already shutting down, hence the wait for this
  // line first.
  EXPECT_TRUE((*p)->WaitForStderr("Shutting down ORVANE node...", kTimeout));
  (void)(*p)->Signal(sig);  // the process may already be gone
  auto status = (*p)->Wait(kTimeout);
  EXPECT_TRUE(status.has_value() && status->Success())
      << (status ? status->String() : status.error().message()) << "\n" << (*p)->Stderr();

  // The log is parsed only after the exit, so the lines written during shutdown are checked too.
  std::vector<std::string> messages = Messages((*p)->Stderr());
  StartLog keys = ParseStartLog(messages);
  // No one sends transactions in these runs, so every block must be empty. The validator is logged
  // shortened, as 0x and 8 digits.
  const std::regex mined(R"(^Block #(\d+) mined \| 0 txs \| 0 receipts \| validator=(0x[0-9a-f]{8})$)");
  // A restart says where it resumed, before anything else happens.
  size_t i = 4;
  if (from > 1) {
    // The chain resumes at the last block of the earlier run: with from = 4 the line must name #3
    // and a hash of 64 hex digits. The doubled braces are fmt's escape for the single ones the
    // regex needs.
    EXPECT_TRUE(i < messages.size() &&
                std::regex_match(messages[i],
                                 std::regex(fmt::format(
                                     R"(^Resumed the chain at #{} 0x[0-9a-f]{{64}}$)", from - 1))))
        << (i < messages.size() ? messages[i] : "no line");
    ++i;
  }
  // next is the height the following mined line must carry. With from = 1, the lines #1 and #2
  // leave it at 3, so the last height mined is next - 1 = 2.
  int next = from, shutdowns = 0;
  bool rpcBound = false, running = false;
  for (; i < messages.size(); ++i) {
    std::smatch m;
    if (messages[i] == "ORVANE node running. Mining blocks every 5s...") {
      // Said once every listener is bound, and before the first block.
      EXPECT_TRUE(rpcBound && !running && next == from) << messages[i];
      running = true;
    } else if (std::regex_match(messages[i], m, mined)) {
      EXPECT_TRUE(running);
      // Comparing and counting on in one step catches gaps, repeats and blocks out of order.
      EXPECT_EQ(std::stoi(m[1].str()), next++);
      EXPECT_EQ(m[2].str(), keys.validator.substr(0, 10));
    } else if (messages[i] == "Shutting down ORVANE node...") {
      ++shutdowns;
    } else if (messages[i] == "JSON-RPC server on 127.0.0.1:0") {
      // The node logs the address as it was given, so port 0 appears here rather than the port
      // actually bound.
      rpcBound = true;
    } else if (messages[i].starts_with("P2P server on ") ||
               messages[i] == "Web server on 127.0.0.1:8580" ||
               messages[i].starts_with("Web server error: ")) {
      // the network services' start-up lines; the web listener's default address may be
      // taken by another node on this machine
      // the network services' start-up lines
    } else {
      // Any line not listed above fails the run. A new message in the node's start-up or shutdown
      // needs a branch of its own here.
      ADD_FAILURE() << "unexpected line: " << messages[i];
    }
  }
  // At least the block waited for was mined. More may follow before the signal takes effect, so
  // callers must use lastHeight and not until.
  EXPECT_GT(next, until);
  EXPECT_TRUE(running);
  // Two signals were sent, yet shutdown may be announced only once.
  EXPECT_EQ(shutdowns, 1);
  return {keys, next - 1, (*p)->Stderr()};
}

types::Hash NodeBlockHash(const types::Block& b) { return types::HeaderHash(*b.Header); }

// Reads the node's store directly, so it is called only after the node has exited. The range
// includes the genesis block and upTo itself: upTo = 3 gives 4 hashes. A block that cannot be read
// is left out, which callers notice by comparing the size with upTo + 1.
std::vector<types::Hash> StoredHashes(const std::string& dir, uint64_t upTo) {
  auto store = storage::NewKVStore(dir + "/chaindb");
  EXPECT_TRUE(store.has_value()) << store.error().message();
  if (!store) return {};
  storage::ChainDB cdb(**store);
  std::vector<types::Hash> hashes;
  for (uint64_t h = 0; h <= upTo; ++h) {
    auto b = cdb.GetBlockByHeight(h);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    if (b) hashes.push_back(NodeBlockHash(*b));
  }
  return hashes;
}

TEST(OrvaneNodeTest, ProducesBlocksAndShutsDownInOrderOnEitherSignal) {
  testutil::TempDir dir;
  // A new folder starts at block 1, on top of the stored block 0.
  NodeRunLog a = RunUntilBlock(dir.str(), 1, 2, SIGINT);
  EXPECT_NE(a.keys.validator, a.keys.faucet);
  std::vector<types::Hash> firstRun = StoredHashes(dir.str(), a.lastHeight);
  ASSERT_EQ(firstRun.size(), static_cast<size_t>(a.lastHeight) + 1);

  // A restart on the same folder resumes the chain with the same keys: the blocks of the
  // earlier run are still the chain's, and new ones follow them.
  NodeRunLog b = RunUntilBlock(dir.str(), a.lastHeight + 1, a.lastHeight + 1, SIGTERM);
  EXPECT_EQ(a.keys.validator, b.keys.validator);
  EXPECT_EQ(a.keys.faucet, b.keys.faucet);
  std::vector<types::Hash> secondRun = StoredHashes(dir.str(), b.lastHeight);
  ASSERT_EQ(secondRun.size(), static_cast<size_t>(b.lastHeight) + 1);
  // Compares only as many blocks as the first run had, heights 0 to a.lastHeight; those added by
  // the restart lie beyond that range.
  EXPECT_TRUE(std::equal(firstRun.begin(), firstRun.end(), secondRun.begin()));

  // The folder and the node's keys are the owner's alone.
  namespace fs = std::filesystem;
  // The mask drops special bits such as sticky and leaves the nine access bits, which must be 0700
  // for the folder and 0600 for each key file.
  EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* key : {"keys/validator.key", "keys/faucet.key"}) {
    EXPECT_EQ(fs::status(dir.path() / key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << key;
  }
  // and never appear in the log.
  for (const char* key : {"keys/validator.key", "keys/faucet.key"}) {
    std::ifstream in(dir.path() / key);
    std::string hex;
    ASSERT_TRUE(std::getline(in, hex));
    // A key is 64 hex digits on the first line. Checking the length first ensures that the search
    // below is for a complete key, not for a fragment.
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ((a.log + b.log).find(hex), std::string::npos) << key;
  }
}

// A store whose state was changed behind the node's back is never built on or repaired.
TEST(OrvaneNodeTest, TamperedStateRefusesToStart) {
  testutil::TempDir dir;
  // Leaves a valid chain with at least one block, closed in order, so the change made below is the
  // only thing wrong with it.
  NodeRunLog first = RunUntilBlock(dir.str(), 1, 1, SIGTERM);
  {
    // The store is opened in an inner scope so that this handle is gone before the node opens the
    // same folder.
    auto store = storage::NewKVStore(dir.str() + "/chaindb");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto faucet = types::HexToAddress(first.keys.faucet);
    ASSERT_TRUE(faucet.has_value());
    types::Account rich = types::NewAccount(*faucet);
    // Written straight to the account's key, this balance of 10^30 comes from no block, so the
    // stored state no longer agrees with the head block.
    rich.Balance = BigInt::Pow(10, 30);
    ASSERT_OK((*store)->Set(storage::AccountKey(*faucet), storage::EncodeStoredAccount(rich)));
  }
  NodeRun run = RunNode({"-datadir", dir.str(), "-listen", "127.0.0.1:0", "-rpc", "127.0.0.1:0"});
  EXPECT_TRUE(run.status.exited && run.status.code == 1) << run.status.String();
  EXPECT_NE(run.err.find("Failed to create blockchain: head block #"), std::string::npos) << run.err;
  // Checked apart from the start of the message because the head's height between them depends on
  // how many blocks the first run mined.
  EXPECT_NE(run.err.find(": stored state does not match the head block\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("mined"), std::string::npos);
}

TEST(OrvaneNodeTest, UnopenableStoreIsFatal) {
  testutil::TempDir dir;
  const std::string file = dir.str() + "/not-a-dir";
  // Creates an empty regular file where the node expects a folder.
  std::fclose(std::fopen(file.c_str(), "w"));
  NodeRun r = RunNode({"-datadir", file});
  EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.String();
  EXPECT_NE(r.err.find("Failed to open chaindb: "), std::string::npos) << r.err;
  // The store is opened before the addresses are logged, so a failed open must leave no such line.
  EXPECT_EQ(r.err.find("Validator address"), std::string::npos);
}

TEST(OrvaneNodeTest, HelpPrintsUsageAndSucceeds) {
  for (const char* flag : {"-h", "-help", "--help", "help"}) {
    NodeRun r = RunNode({flag});
    EXPECT_TRUE(r.status.Success()) << flag << ": " << r.status.String();
    // rfind with position 0 can match only at the very start, so this is a prefix test: nothing
    // may be printed before the usage text.
    EXPECT_EQ(r.err.rfind("Usage of orvane-node:\n", 0), 0u) << r.err;
    for (const char* text :
         {"  -datadir string\n    \tdata directory (default \"./data\")",
          "  -listen string\n    \tP2P listen address (default \":30303\")",
          "  -rpc string\n    \tJSON-RPC listen address (default \":8545\")",
          "  -seed-nodes string\n    \tcomma-separated seed node addresses "
          "(host:port) (default: none)",
          "  -period string\n    \tseconds between blocks of the node's own chain "
          "(a network's genesis sets its own) (default \"5\")",
          "  orvane-node testnet -validators N -out DIR [-period S] [-rules 0|1]\n",
          "  orvane-node help | version ",
          "  -web string\n    \tweb listener address: metrics, health and block "
          "explorer (\"\": none) (default \"127.0.0.1:8580\")",
          "  -version\n    \tprint the version and exit\n"}) {
      // The texts include line breaks, tabs and defaults, so changing a flag's layout, help or
      // default in the node means changing it here as well.
      EXPECT_NE(r.err.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(r.err.find("Starting ORVANE node"), std::string::npos) << "help must not start";
  }
}

// Status 2 stands for a command line the node cannot accept, as opposed to status 1 for a start
// that failed. The testnet case shows that this word is a command only in first place: after a
// flag it is refused like any other stray word.
TEST(OrvaneNodeTest, BadCommandLineExitsWithStatus2) {
  testutil::TempDir dir;
  const std::string d2 = dir.str() + "/d2";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-datadir"}, "flag needs an argument: -datadir"},
      // A word the node does not take starts nothing and makes no folder.
      {{"-datadir", d2, "extra"}, "unexpected argument: extra"},
      {{"-datadir", d2, "run"}, "unexpected argument: run"},
      {{"-datadir", d2, "testnet"}, "unexpected argument: testnet"},
  };
  for (const Case& c : cases) {
    NodeRun r = RunNode(c.args);
    EXPECT_TRUE(r.status.exited && r.status.code == 2) << r.status.String();
    // The reason must be the very first line, with the usage text directly after it.
    EXPECT_EQ(r.err.rfind(c.first_line + "\nUsage of orvane-node:\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Starting ORVANE node"), std::string::npos);
    // The command line is checked in full before anything is created: -datadir was already read
    // when the extra word was refused, and still no folder may appear.
    EXPECT_FALSE(std::filesystem::exists(d2)) << c.first_line;
  }
}

TEST(OrvaneNodeTest, VersionPrintsTheProjectVersion) {
  for (const char* flag : {"-version", "--version", "version"}) {
    NodeRun r = RunNode({flag});
    EXPECT_TRUE(r.status.Success()) << flag << ": " << r.status.String();
    // The version goes to stdout and stderr stays empty, so a script can read it; the help text
    // goes to stderr.
    EXPECT_EQ(r.out, "orvane-node " + std::string(kVersion) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// An address the node cannot take (or read) ends it at start, before it says it runs.
TEST(OrvaneNodeTest, ListenAddressesThatCannotBeTakenAreFatal) {
  rpctest::net::io_context io;
  // Binds and listens on a port the system picks. The acceptor lives to the end of the test, so
  // the address stays taken for each case.
  rpctest::tcp::acceptor taken(io, rpctest::tcp::endpoint(rpctest::net::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-listen", "127.0.0.1:0", "-rpc", addr, "-web", ""},
       "Failed to start RPC: listen: bind " + addr + ": Address already in use"},
      {{"-listen", addr, "-rpc", "127.0.0.1:0", "-web", ""}, "Failed to start P2P: "},
      {{"-listen", "127.0.0.1:0", "-rpc", "127.0.0.1:0", "-web", "nonsense"},
       "Failed to start web server: listen: address nonsense: missing port in address"},
  };
  // Each case spoils a single address. The others use port 0, or an empty -web that turns the web
  // listener off, so the error can come from one place only. For -web the case is an unreadable
  // address, because one that is merely taken does not stop the node.
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::vector<std::string> args = {"-datadir", dir.str()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    NodeRun r = RunNode(args);
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.String();
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // This line is logged once the listeners are bound, so a node that failed to bind one must not
    // have printed it.
    EXPECT_EQ(r.err.find("ORVANE node running"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("mined"), std::string::npos);
  }
}

struct HttpGot {
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

// Uses a new client for each call, so requests share no connection.
HttpGot Get(uint16_t port, const std::string& path) {
  rpctest::HttpClient c(port);
  auto r = c.Send(rpctest::http::verb::get, path);
  return {r.status, std::string(r.headers["Content-Type"]), r.body};
}

// /metrics in the text format promtool accepts, /health, and a second node whose web address
// is taken: it says so once and keeps producing.
TEST(OrvaneNodeTest, WebListenerServesMetricsAndHealth) {
  testutil::TempDir d1, d2;
  const uint16_t web = testutil::FreeLoopbackPort();
  const std::string webAddr = "127.0.0.1:" + std::to_string(web);
  auto first = Process::Start(ORVANE_NODE_BIN, {"-datadir", d1.str(), "-listen", "127.0.0.1:0", "-rpc",
                                                "127.0.0.1:0", "-web", webAddr});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The first node must hold the web address before the second starts, or either of them could be
  // the one refused.
  ASSERT_TRUE((*first)->WaitForStderr("Web server on " + webAddr, kTimeout)) << (*first)->Stderr();
  auto second = Process::Start(ORVANE_NODE_BIN, {"-datadir", d2.str(), "-listen", "127.0.0.1:0", "-rpc",
                                                 "127.0.0.1:0", "-web", webAddr});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE((*first)->WaitForStderr("Block #1 mined", kTimeout)) << (*first)->Stderr();
  // Reaching a block without its web listener shows that the second node carried on, and its web
  // error is in the log by then.
  ASSERT_TRUE((*second)->WaitForStderr("Block #1 mined", kTimeout)) << (*second)->Stderr();
  const std::string secondLog = (*second)->Stderr();
  const std::string refused = "Web server error: listen: bind " + webAddr + ": Address already in use";
  EXPECT_NE(secondLog.find(refused), std::string::npos) << secondLog;
  // Searches again from one character past the first hit, so a second report of the error would be
  // found.
  EXPECT_EQ(secondLog.find("Web server error", secondLog.find(refused) + 1), std::string::npos);
  EXPECT_EQ(secondLog.find("Web server on"), std::string::npos);

  HttpGot health = Get(web, "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.contentType, "application/json");
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing;
  // is_object then fails and the body is printed.
  auto doc = rpc::json::parse(health.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << health.body;
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["reasons"], rpc::json::array());
  EXPECT_GE(doc["height"].get<uint64_t>(), 1u);
  // No peers and still "ok": this node was given no seeds, so being alone is normal for it. The
  // third node below is the opposite case.
  EXPECT_EQ(doc["peers"], 0);
  EXPECT_GE(doc["secondsSinceLastBlock"].get<int64_t>(), 0);
  // Two block periods of 5 seconds, which leaves room for a late block on a slow machine.
  EXPECT_LE(doc["secondsSinceLastBlock"].get<int64_t>(), 10);

  HttpGot metrics = Get(web, "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // A trailing space ends the metric name, so a longer name cannot match in its place. The two RPC
  // series must exist even though this test sends no JSON-RPC request.
  for (const char* name : {"orvane_chain_height ", "orvane_blocks_produced_total ", "orvane_block_production_seconds_bucket",
                           "orvane_mempool_transactions ", "orvane_p2p_peers ",
                           "orvane_rpc_requests_total{method=\"orvane_blockNumber\"} ",
                           "orvane_rpc_request_seconds_bucket{method=\"orvane_blockNumber\""}) {
    EXPECT_NE(metrics.body.find(name), std::string::npos) << name << "\n" << metrics.body;
  }
  testutil::TempDir scratch;
  const std::string file = scratch.str() + "/metrics.txt";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(metrics.body.data(), 1, metrics.body.size(), f);
    std::fclose(f);
  }
  // The shell is needed for the redirection, as promtool reads the metrics from its standard
  // input. Where promtool is not installed, the shell exits with an error and the test fails.
  auto promtool = Process::Start("/bin/sh", {"-c", "promtool check metrics < " + file});
  ASSERT_TRUE(promtool.has_value());
  auto checked = (*promtool)->Wait(kTimeout);
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->Success()) << (*promtool)->Stdout() << (*promtool)->Stderr() << metrics.body;

  // A node with a seed it cannot reach is not healthy alone.
  testutil::TempDir d3;
  const uint16_t web3 = testutil::FreeLoopbackPort();
  auto third = Process::Start(
      ORVANE_NODE_BIN, {"-datadir", d3.str(), "-listen", "127.0.0.1:0", "-rpc", "127.0.0.1:0",
                        "-web", "127.0.0.1:" + std::to_string(web3), "-seed-nodes",
                        "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort())});
  ASSERT_TRUE(third.has_value()) << third.error().message();
  // The web listener is bound by the time this line appears, so /health can be asked right away.
  ASSERT_TRUE((*third)->WaitForStderr("ORVANE node running", kTimeout)) << (*third)->Stderr();
  HttpGot isolated = Get(web3, "/health");
  // Status 503 lets a monitor that looks only at the HTTP code notice the isolated node; the body
  // gives the reason.
  EXPECT_EQ(isolated.status, 503u) << isolated.body;
  auto idoc = rpc::json::parse(isolated.body, nullptr, false);
  EXPECT_EQ(idoc["status"], "isolated") << isolated.body;
  EXPECT_EQ(idoc["reasons"], rpc::json::array({"no peer connected"})) << isolated.body;
  EXPECT_EQ(idoc["peers"], 0);

  // Holds pointers to the process handles, since unique_ptr cannot be copied into the list. The
  // starts were asserted above, so all three exist here.
  for (auto* p : {&*first, &*second, &*third}) {
    EXPECT_OK((*p)->Signal(SIGTERM));
    auto status = (*p)->Wait(kTimeout);
    EXPECT_TRUE(status.has_value() && status->Success()) << (*p)->Stderr();
  }
}

}  // namespace
}  // namespace orvane
