// The block explorer of a running orvane-node, loaded in a real headless Chromium: the front
// page, a block, a transaction and an address, each rendered by the page's own script from the
// node's JSON-RPC, as a user's browser would.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "rpc/json.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testutil::Process;

constexpr auto kTimeout = 90s;
constexpr const char* kChromium = "/usr/bin/chromium";

rpc::json Call(uint16_t port, const std::string& method, const std::string& params) {
  auto body = testutil::HttpPost(port, R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" +
                                           params + R"(,"id":1})");
  EXPECT_TRUE(body.has_value()) << method;
  rpc::json doc = rpc::json::parse(body.value_or("{}"), nullptr, false);
  EXPECT_TRUE(doc.contains("result")) << method << ": " << body.value_or("");
  return doc.value("result", rpc::json());
}

// Starts Chromium on url with a fresh profile; it prints the page once its scripts have
// settled (virtual time lets the page's requests finish first).
std::unique_ptr<Process> StartBrowser(const testutil::TempDir& profile, const std::string& url) {
  auto p = Process::Start(kChromium, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--user-data-dir=" + profile.str(), "--virtual-time-budget=5000",
                                      "--dump-dom", url});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

std::string Text(const std::string& dom, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex("id=\"" + id + "\">([^<]*)<"))) return "<none>";
  return m[1].str();
}

TEST(ExplorerTest, PagesRenderTheChainInABrowser) {
  ASSERT_TRUE(std::filesystem::exists(kChromium)) << "chromium is missing: run scripts/install-deps.sh";
  testutil::TempDir dir;
  const uint16_t rpcPort = testutil::FreeLoopbackPort();
  const uint16_t webPort = testutil::FreeLoopbackPort();
  auto node = Process::Start(ORVANE_NODE_BIN, {"-datadir", dir.str(), "-listen", "127.0.0.1:0", "-rpc",
                                               "127.0.0.1:" + std::to_string(rpcPort), "-web",
                                               "127.0.0.1:" + std::to_string(webPort)});
  ASSERT_TRUE(node.has_value()) << node.error().message();
  ASSERT_TRUE((*node)->WaitForStderr("Web server on", kTimeout)) << (*node)->Stderr();

  // A payment to a fresh address lands in block 1.
  const std::string to = "0x00000000000000000000000000000000000e2e01";
  const std::string tx = Call(rpcPort, "orvane_faucet", "[\"" + to + "\"]")["txHash"];
  ASSERT_TRUE((*node)->WaitForStderr("Block #1 mined", kTimeout)) << (*node)->Stderr();
  const std::string blockHash = Call(rpcPort, "orvane_getBlockByNumber", "[1]")["hash"];

  const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
  struct Page {
    std::string path;
    std::string id;
    std::string want;  // empty: any head height of at least 1
  } pages[] = {
      {"/", "head-height", ""},
      {"/block/1", "block-hash", blockHash},
      {"/tx/" + tx, "tx-hash", tx},
      {"/address/" + to, "balance", "1.000000 TAVIK"},
  };
  // The four browsers run side by side, each on its own profile.
  std::vector<std::unique_ptr<testutil::TempDir>> profiles;
  std::vector<std::unique_ptr<Process>> browsers;
  for (const Page& p : pages) {
    profiles.push_back(std::make_unique<testutil::TempDir>());
    browsers.push_back(StartBrowser(*profiles.back(), base + p.path));
    ASSERT_TRUE(browsers.back());
  }
  for (size_t i = 0; i < browsers.size(); ++i) {
    auto status = browsers[i]->Wait(kTimeout);
    ASSERT_TRUE(status.has_value()) << pages[i].path << ": " << status.error().message();
    const std::string dom = browsers[i]->Stdout();
    const std::string got = Text(dom, pages[i].id);
    if (pages[i].want.empty()) {
      EXPECT_TRUE(std::regex_match(got, std::regex("[1-9][0-9]*"))) << got << "\n" << dom;
    } else {
      EXPECT_EQ(got, pages[i].want) << pages[i].path << "\n" << dom;
    }
  }
  // The transaction page shows its receipt; the block page lists the transaction.
  EXPECT_NE(browsers[2]->Stdout().find("<span class=\"ok\">success</span>"), std::string::npos);
  EXPECT_NE(browsers[1]->Stdout().find("href=\"/tx/" + tx + "\""), std::string::npos);

  EXPECT_OK((*node)->Signal(SIGINT));
  auto status = (*node)->Wait(kTimeout);
  EXPECT_TRUE(status.has_value() && status->Success()) << (*node)->Stderr();
}

}  // namespace
}  // namespace orvane
