// Runs the orvane-node program as a user would and checks what it prints and how it ends.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testutil::ExitStatus;
using testutil::Process;

constexpr auto kTimeout = 60s;  // generous: the sanitizer build starts slowly on a busy machine

struct NodeRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

NodeRun RunNode(const std::vector<std::string>& args) {
  auto p = Process::Start(ORVANE_NODE_BIN, args);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  if (!p) return {};
  auto status = (*p)->Wait(kTimeout);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return {status.value_or(ExitStatus{}), (*p)->Stdout(), (*p)->Stderr()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The logger's "2006/01/02 15:04:05 " prefix, then the message.
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

struct StartLog {
  std::string validator;
  std::string faucet;
};

// Checks the four start-up lines in order and returns the two addresses.
StartLog ParseStartLog(const std::string& err) {
  std::vector<std::string> lines = Lines(err);
  EXPECT_EQ(lines.size(), 4u) << err;
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLogLine)) << "no date-time prefix: " << line;
    messages.push_back(m.size() > 1 ? m[1].str() : line);
  }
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

TEST(OrvaneNodeTest, StartsAndLogsChainAndFreshKeys) {
  testutil::TempDir dir;
  NodeRun first =
      RunNode({"-datadir", dir.str(), "-listen", "127.0.0.1:0", "-rpc", "127.0.0.1:0"});
  EXPECT_TRUE(first.status.Success()) << first.status.String() << "\n" << first.err;
  EXPECT_EQ(first.out, "");
  StartLog a = ParseStartLog(first.err);
  EXPECT_NE(a.validator, a.faucet);

  // Every start makes new keys.
  NodeRun second = RunNode({"-datadir=" + dir.str()});
  EXPECT_TRUE(second.status.Success()) << second.status.String() << "\n" << second.err;
  StartLog b = ParseStartLog(second.err);
  EXPECT_NE(a.validator, b.validator);
  EXPECT_NE(a.faucet, b.faucet);
}

TEST(OrvaneNodeTest, HelpPrintsUsageAndSucceeds) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    NodeRun r = RunNode({flag});
    EXPECT_TRUE(r.status.Success()) << flag << ": " << r.status.String();
    EXPECT_EQ(r.err.rfind("Usage of orvane-node:\n", 0), 0u) << r.err;
    for (const char* text : {"  -datadir string\n    \tdata directory (default \"./data\")",
                             "  -listen string\n    \tP2P listen address (default \":30303\")",
                             "  -rpc string\n    \tJSON-RPC listen address (default \":8545\")",
                             "  -seed-nodes string\n    \tcomma-separated seed node addresses "
                             "(host:port)"}) {
      EXPECT_NE(r.err.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(r.err.find("Starting ORVANE node"), std::string::npos) << "help must not start";
  }
}

TEST(OrvaneNodeTest, BadCommandLineExitsWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-datadir"}, "flag needs an argument: -datadir"},
  };
  for (const Case& c : cases) {
    NodeRun r = RunNode(c.args);
    EXPECT_TRUE(r.status.exited && r.status.code == 2) << r.status.String();
    EXPECT_EQ(r.err.rfind(c.first_line + "\nUsage of orvane-node:\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Starting ORVANE node"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane
