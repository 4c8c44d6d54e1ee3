// The block explorer of a running orvane-node, loaded in a real headless Chromium: the front
// page, a block, a transaction and an address, each rendered by the page's own script from the
// node's JSON-RPC, as a user's browser would.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/abi/artifact.hpp"
#include "core/abi/signature.hpp"
#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"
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

// Applies to each wait on its own, so a slow test can take several times this long before it
// fails.
constexpr auto kTimeout = 90s;
constexpr const char* kChromium = "/usr/bin/chromium";

// Posts one request, without retrying, and returns its "result". params is pasted in as raw JSON,
// so the caller passes a whole array with its own quotes, such as ["0xab"] or [1]. A reply without
// "result", such as a JSON-RPC error, is recorded as a failure and yields null.
rpc::json Call(uint16_t port, const std::string& method, const std::string& params) {
  auto body = testutil::HttpPost(port, R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" +
                                           params + R"(,"id":1})");
  EXPECT_TRUE(body.has_value()) << method;
  // An unanswered POST is read as "{}", which has no "result", so the check below reports it too.
  rpc::json doc = rpc::json::parse(body.value_or("{}"), nullptr, false);
  EXPECT_TRUE(doc.contains("result")) << method << ": " << body.value_or("");
  return doc.value("result", rpc::json());
}

// Starts Chromium on url with a fresh profile; it prints the page once its scripts have
// settled (virtual time lets the page's requests finish first).
std::unique_ptr<Process> StartBrowser(const testutil::TempDir& profile, const std::string& url) {
  // --dump-dom writes the page to stdout as it stands after its scripts have run, which is what
  // the tests later read through Stdout(). The profile folder must not be shared: a second
  // Chromium on the same one hands its URL to the first and exits. The time budget is 5000 ms of
  // virtual time.
  auto p = Process::Start(kChromium, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--user-data-dir=" + profile.str(), "--virtual-time-budget=5000",
                                      "--dump-dom", url});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  // A failed start gives nullptr, so callers must check the pointer before waiting on it.
  return p ? std::move(*p) : nullptr;
}

std::string Text(const std::string& dom, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex("id=\"" + id + "\">([^<]*)<"))) return "<none>";
  return m[1].str();
}

// Sets up one mined payment and one transaction that stays in the pool, then opens seven pages at
// once and compares one element of each. The pages already dumped are then searched for further
// details, without loading anything again.
TEST(ExplorerTest, PagesRenderTheChainInABrowser) {
  ASSERT_TRUE(std::filesystem::exists(kChromium)) << "chromium is missing: run scripts/install-deps.sh";
  testutil::TempDir dir;
  const uint16_t rpcPort = testutil::FreeLoopbackPort();
  const uint16_t webPort = testutil::FreeLoopbackPort();
  // The peer port can be 0, letting the system pick one, because nothing here connects to it. The
  // other two must be known in advance to build the request and page URLs.
  auto node = Process::Start(ORVANE_NODE_BIN, {"-datadir", dir.str(), "-listen", "127.0.0.1:0", "-rpc",
                                               "127.0.0.1:" + std::to_string(rpcPort), "-web",
                                               "127.0.0.1:" + std::to_string(webPort)});
  ASSERT_TRUE(node.has_value()) << node.error().message();
  // Call does not retry, so the first request has to wait until the node reports that it is
  // serving.
  ASSERT_TRUE((*node)->WaitForStderr("Web server on", kTimeout)) << (*node)->Stderr();

  // A payment to a fresh address lands in block 1.
  const std::string to = "0x00000000000000000000000000000000000e2e01";
  // This must be sent before block 1 is made, since the checks below look for the payment on
  // /block/1.
  const std::string tx = Call(rpcPort, "orvane_faucet", "[\"" + to + "\"]")["txHash"];
  ASSERT_TRUE((*node)->WaitForStderr("Block #1 mined", kTimeout)) << (*node)->Stderr();
  const std::string blockHash = Call(rpcPort, "orvane_getBlockByNumber", "[1]")["hash"];

  // A faucet transfer with a nonce far ahead stays in the pool: a pending transaction.
  std::ifstream keyFile(dir.path() / "keys" / "faucet.key");
  std::string keyHex;
  ASSERT_TRUE(std::getline(keyFile, keyHex));
  auto keyBytes = HexDecode(keyHex);
  // The size check has to precede the copy, which writes into an array of exactly 32 bytes.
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
  // Signing comes last because the hash is taken from the fields set above; changing one of them
  // afterwards would leave the signature not matching the transaction.
  later.Signature = crypto::Sign(*faucet, types::TxHash(later));
  const std::string pending = Call(rpcPort, "orvane_sendRawTransaction",
                                   "[\"0x" + HexEncode(*types::Encode(later)) + "\"]");

  const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
  // Each entry opens path and compares the text of element id with want. The order matters: the
  // checks after the loop pick out the front, block, transaction and address pages as browsers[0]
  // to browsers[3].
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
  // Declared after profiles and therefore destroyed first, so each profile folder outlives the
  // browser that uses it, also when an ASSERT leaves the test early.
  std::vector<std::unique_ptr<Process>> browsers;
  for (const Page& p : pages) {
    profiles.push_back(std::make_unique<testutil::TempDir>());
    browsers.push_back(StartBrowser(*profiles.back(), base + p.path));
    ASSERT_TRUE(browsers.back());
  }
  for (size_t i = 0; i < browsers.size(); ++i) {
    // Output is read only once the process has ended, so the dump is complete. The exit code is
    // not checked; the page's content decides.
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
  // Confirmations grow with the chain as well, so only a positive number is required.
  EXPECT_TRUE(std::regex_match(Text(txPage, "confirmations"), std::regex("[1-9][0-9]*"))) << txPage;
  // Requires both the numeric time in the attribute and a rendered text starting with "20", as a
  // date in this century does when the year comes first.
  EXPECT_TRUE(std::regex_search(txPage, std::regex("<dt>Time</dt><dd><span data-ts=\"[0-9]+\">20")))
      << txPage;
  EXPECT_EQ(Text(txPage, "tx-value"), "1 TAVIK (1000000000000000000 wei)") << txPage;
  EXPECT_NE(browsers[1]->Stdout().find("href=\"/tx/" + tx + "\""), std::string::npos);
  const std::string addressPage = browsers[3]->Stdout();
  const size_t history = addressPage.find("id=\"history\"");
  // Checked first because a search starting at npos finds nothing. Starting at the history element
  // means a link earlier in the page does not count.
  ASSERT_NE(history, std::string::npos) << addressPage;
  EXPECT_NE(addressPage.find("href=\"/tx/" + tx + "\"", history), std::string::npos) << addressPage;
  // The front page's ages go on counting (each carries its time), and its list of blocks has
  // no gap.
  const std::string front = browsers[0]->Stdout();
  EXPECT_NE(front.find("<span data-ts=\""), std::string::npos) << front;
  std::vector<int> heights;
  // Matches only table rows whose first cell links to a block, so block links elsewhere on the
  // page are left out; group 1 is the height.
  const std::regex row("<tr[^>]*><td><a href=\"/block/([0-9]+)\"");
  for (auto it = std::sregex_iterator(front.begin(), front.end(), row);
       it != std::sregex_iterator(); ++it) {
    heights.push_back(std::stoi((*it)[1].str()));
  }
  // Fewer than two rows would leave the loop below nothing to compare. Genesis and block 1 already
  // exist here. Heights must fall by exactly one per row, as in 3, 2, 1, 0.
  ASSERT_GE(heights.size(), 2u) << front;
  for (size_t i = 1; i < heights.size(); ++i) EXPECT_EQ(heights[i], heights[i - 1] - 1) << front;

  EXPECT_OK((*node)->Signal(SIGINT));
  auto status = (*node)->Wait(kTimeout);
  EXPECT_TRUE(status.has_value() && status->Success()) << (*node)->Stderr();
}

// The transaction page of a contract call that logs, and the page of its block, on a rules-1
// chain: the call's data, the log's address, topics and data, and each transaction's sender,
// recipient, value and status.
TEST(ExplorerTest, ContractCallPagesShowDataLogsAndTheBlocksTransactions) {
  ASSERT_TRUE(std::filesystem::exists(kChromium)) << "chromium is missing: run scripts/install-deps.sh";
  testutil::TempDir dir;
  const auto net = dir.path() / "dev";
  {
    // Writes the genesis file, the node's folder and the faucet key used below, so it must finish
    // before the node starts. With a single validator, one node can extend the chain alone.
    auto p = Process::Start(ORVANE_NODE_BIN, {"testnet", "-validators", "1", "-period", "1", "-out", net.string()});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto status = (*p)->Wait(kTimeout);
    ASSERT_TRUE(status && status->Success()) << (*p)->Stdout() << (*p)->Stderr();
  }
  const uint16_t rpcPort = testutil::FreeLoopbackPort();
  // Nothing is bound to the first port yet, so the second request may return the same number; the
  // loop draws again until they differ.
  uint16_t webPort = testutil::FreeLoopbackPort();
  while (webPort == rpcPort) webPort = testutil::FreeLoopbackPort();
  auto node = Process::Start(ORVANE_NODE_BIN, {"-genesis", (net / "genesis.json").string(), "-datadir",
                                               (net / "node1").string(), "-listen", "127.0.0.1:0", "-rpc",
                                               "127.0.0.1:" + std::to_string(rpcPort), "-web",
                                               "127.0.0.1:" + std::to_string(webPort)});
  ASSERT_TRUE(node.has_value()) << node.error().message();
  ASSERT_TRUE((*node)->WaitForStderr("Web server on", kTimeout)) << (*node)->Stderr();

  // The faucet's key signs: the Counter's deployment, then set(7), which logs the change.
  std::ifstream keyFile(net / "node1" / "keys" / "faucet.key");
  std::string keyHex;
  ASSERT_TRUE(keyFile >> keyHex);
  auto keyBytes = HexDecode(keyHex);
  ASSERT_TRUE(keyBytes.has_value());
  auto key = crypto::KeyPairFromPrivateKey(*keyBytes);
  ASSERT_TRUE(key.has_value());
  const std::string me = key->Address().Hex();
  // Signs and submits a transaction from the faucet account and returns its hash. The caller keeps
  // count of the nonces: 0 for the deployment, 1 for the call.
  auto send = [&](const types::Address& to, std::vector<uint8_t> data, uint64_t nonce) {
    types::Transaction tx;
    tx.From = key->Address();
    tx.To = to;
    tx.Value = BigInt(0);
    tx.Nonce = nonce;
    tx.GasLimit = 1'000'000;
    tx.GasPrice = 1;
    tx.Data = std::move(data);
    tx.Signature = crypto::Sign(*key, types::TxHash(tx));
    return Call(rpcPort, "orvane_sendRawTransaction", "[\"0x" + HexEncode(*types::Encode(tx)) + "\"]")
        .get<std::string>();
  };
  // Polls every 200 ms until the receipt exists. It does not go through Call, which would record a
  // test failure for each early poll that has no result yet. On timeout it records one failure and
  // returns null, which the callers' is_object checks catch.
  auto receipt = [&](const std::string& hash) {
    for (auto deadline = std::chrono::steady_clock::now() + kTimeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
      auto body = testutil::HttpPost(rpcPort, R"({"jsonrpc":"2.0","method":"orvane_getReceipt","params":[")" +
                                                  hash + R"("],"id":1})");
      rpc::json doc = rpc::json::parse(body.value_or("{}"), nullptr, false);
      if (doc.is_object() && doc.contains("result") && doc["result"].is_object()) return doc["result"];
    }
    ADD_FAILURE() << "no receipt for " << hash << "\n" << (*node)->Stderr();
    return rpc::json();
  };
  auto artifact = abi::LoadArtifact((testutil::TestDataDir() / "contracts" / "Counter.json").string());
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  auto deployData = abi::DeployData(*artifact, {});
  ASSERT_TRUE(deployData.has_value());
  // Waiting for this receipt yields the contract's address, which the next transaction needs as
  // its recipient.
  const rpc::json deployed = receipt(send({}, *deployData, 0));
  ASSERT_TRUE(deployed.is_object() && deployed["contractAddress"].is_string()) << deployed.dump();
  const std::string counter = deployed["contractAddress"];
  auto set = abi::ParseFunctionSignature("set(uint256)");
  ASSERT_TRUE(set.has_value());
  std::vector<abi::Value> args = {abi::Value::Uint(BigInt(7))};
  // The encoded call is 36 bytes: a 4-byte selector and one 32-byte word holding 7.
  auto callData = abi::EncodeCall(*set, args);
  ASSERT_TRUE(callData.has_value());
  const std::string call = send(*types::HexToAddress(counter), *callData, 1);
  const rpc::json r = receipt(call);
  ASSERT_TRUE(r.is_object());
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r["logs"].size(), 1u) << r.dump();
  const rpc::json tx = Call(rpcPort, "orvane_getTransactionByHash", "[\"" + call + "\"]");
  // The call may land in any block, so the height for the block page is taken from the node.
  const uint64_t height = tx["height"];

  const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
  // Declared before the browsers, so both folders are still there when the browser processes are
  // destroyed.
  testutil::TempDir txProfile, blockProfile;
  auto txBrowser = StartBrowser(txProfile, base + "/tx/" + call);
  auto blockBrowser = StartBrowser(blockProfile, base + "/block/" + std::to_string(height));
  ASSERT_TRUE(txBrowser && blockBrowser);
  ASSERT_TRUE(txBrowser->Wait(kTimeout).has_value());
  ASSERT_TRUE(blockBrowser->Wait(kTimeout).has_value());

  const std::string txPage = txBrowser->Stdout();
  EXPECT_EQ(Text(txPage, "tx-status"), "success") << txPage;
  EXPECT_EQ(Text(txPage, "tx-data"), "0x" + HexEncode(*callData)) << txPage;
  // The log: the counter's address, the event's topic and the sender's, the old and new values.
  const auto word = [](const std::string& hex) { return std::string(64 - hex.size(), '0') + hex; };
  const std::string event = "NumberChanged(address,uint256,uint256)";
  // The first topic is the Keccak-256 of the event's signature, written with bare types and no
  // spaces or parameter names; any other spelling gives a different hash.
  const std::string topic0 =
      "0x" + HexEncode(crypto::Keccak256Digest({reinterpret_cast<const uint8_t*>(event.data()), event.size()}));
  // Compared as exact markup, so a change to the page's cell order, classes or links must be
  // repeated here. The sender is an indexed argument and appears as a topic; the old value 0 and
  // new value 7 are the data, two words or 128 hex digits.
  const std::string logRow = "<td><a href=\"/address/" + counter + "\" class=\"hash\">" + counter +
                             "</a></td><td>0</td><td class=\"hash\"><div>" + topic0 + "</div><div>0x" +
                             word(me.substr(2)) + "</div></td><td class=\"hash\">0x" + word("0") + word("7") +
                             "</td>";
  EXPECT_NE(txPage.find(logRow), std::string::npos) << logRow << "\n" << txPage;

  // The block's row for the call: its sender, the contract, no value, success.
  const std::string blockPage = blockBrowser->Stdout();
  // Finds the call's link, then widens to the row around it: back to the row's opening tag and
  // forward to its end. Without this cut, another transaction's row could satisfy the checks
  // below.
  const size_t link = blockPage.find("href=\"/tx/" + call + "\"");
  ASSERT_NE(link, std::string::npos) << blockPage;
  const size_t rowStart = blockPage.rfind("<tr class=\"tx-row\">", link);
  const size_t rowEnd = blockPage.find("</tr>", link);
  ASSERT_TRUE(rowStart != std::string::npos && rowEnd != std::string::npos) << blockPage;
  const std::string cells = blockPage.substr(rowStart, rowEnd - rowStart);
  EXPECT_NE(cells.find("href=\"/address/" + me + "\""), std::string::npos) << cells;
  EXPECT_NE(cells.find("href=\"/address/" + counter + "\""), std::string::npos) << cells;
  EXPECT_NE(cells.find("<td>0 TAVIK</td>"), std::string::npos) << cells;
  EXPECT_NE(cells.find(">success</span>"), std::string::npos) << cells;

  EXPECT_OK((*node)->Signal(SIGINT));
  auto status = (*node)->Wait(kTimeout);
  EXPECT_TRUE(status.has_value() && status->Success()) << (*node)->Stderr();
}

}  // namespace
}  // namespace orvane
