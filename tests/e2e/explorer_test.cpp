// The block explorer of a running orvane-node, loaded in a real headless Chromium: the front
// page, a block, a transaction and an address, each rendered by the page's own script from the
// node's JSON-RPC, as a user's browser would.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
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

  // A faucet transfer with a nonce far ahead stays in the pool: a pending transaction.
  std::ifstream keyFile(dir.path() / "keys" / "faucet.key");
  std::string keyHex;
  ASSERT_TRUE(std::getline(keyFile, keyHex));
  auto keyBytes = HexDecode(keyHex);
  ASSERT_TRUE(keyBytes && keyBytes->size() == 32);
  std::array<uint8_t, 32> priv{};
  std::copy(keyBytes->begin(), keyBytes->end(), priv.begin());
  auto faucet = crypto::KeyPairFromPrivateKey(priv);
  ASSERT_TRUE(faucet.has_value());
  types::Transaction later;
  later.From = faucet->Address();
  later.To = *types::HexToAddress(to);
  later.Value = BigInt(123);
  later.Nonce = 50;
  later.GasLimit = 21000;
  later.GasPrice = 1;
  later.Signature = crypto::Sign(*faucet, types::TxHash(later));
  const std::string pending = Call(rpcPort, "orvane_sendRawTransaction",
                                   "[\"0x" + HexEncode(*types::Encode(later)) + "\"]");

  const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
  struct Page {
    std::string path;
    std::string id;
    std::string want;  // empty: any head height of at least 1
  } pages[] = {
      {"/", "head-height", ""},
      {"/block/1", "block-hash", blockHash},
      {"/tx/" + tx, "tx-hash", tx},
      {"/address/" + to, "balance", "1 TAVIK"},
      {"/tx/" + pending, "tx-status", "pending (in the node's pool)"},
      {"/block/99999", "error", "block 99999 not found"},
      {"/tx/0x" + std::string(64, 'd'), "error",
       "transaction 0x" + std::string(64, 'd') + " not found"},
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
  // The transaction page shows its status, confirmations and time; the block page and the
  // address's history list the transaction.
  const std::string txPage = browsers[2]->Stdout();
  EXPECT_EQ(Text(txPage, "tx-status"), "success") << txPage;
  EXPECT_TRUE(std::regex_match(Text(txPage, "confirmations"), std::regex("[1-9][0-9]*"))) << txPage;
  EXPECT_TRUE(std::regex_search(txPage, std::regex("<dt>Time</dt><dd><span data-ts=\"[0-9]+\">20")))
      << txPage;
  EXPECT_EQ(Text(txPage, "tx-value"), "1 TAVIK (1000000000000000000 wei)") << txPage;
  EXPECT_NE(browsers[1]->Stdout().find("href=\"/tx/" + tx + "\""), std::string::npos);
  const std::string addressPage = browsers[3]->Stdout();
  const size_t history = addressPage.find("id=\"history\"");
  ASSERT_NE(history, std::string::npos) << addressPage;
  EXPECT_NE(addressPage.find("href=\"/tx/" + tx + "\"", history), std::string::npos) << addressPage;
  // The front page's ages go on counting (each carries its time), and its list of blocks has
  // no gap.
  const std::string front = browsers[0]->Stdout();
  EXPECT_NE(front.find("<span data-ts=\""), std::string::npos) << front;
  std::vector<int> heights;
  const std::regex row("<tr[^>]*><td><a href=\"/block/([0-9]+)\"");
  for (auto it = std::sregex_iterator(front.begin(), front.end(), row);
       it != std::sregex_iterator(); ++it) {
    heights.push_back(std::stoi((*it)[1].str()));
  }
  ASSERT_GE(heights.size(), 2u) << front;
  for (size_t i = 1; i < heights.size(); ++i) EXPECT_EQ(heights[i], heights[i - 1] - 1) << front;

  EXPECT_OK((*node)->Signal(SIGINT));
  auto status = (*node)->Wait(kTimeout);
  EXPECT_TRUE(status.has_value() && status->Success()) << (*node)->Stderr();
}

}  // namespace
}  // namespace orvane
