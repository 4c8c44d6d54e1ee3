// Runs the orvane-wallet program as a user would: a temporary HOME, ORVANE_RPC_URL aimed at a
// stand-in node or a real orvane-node, passwords and phrases fed through standard input.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "core/wallet/hd_wallet.hpp"
#include "core/wallet/mnemonic.hpp"
#include "core/wallet/rpc_client.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"
#include "testutil/fake_rpc_node.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::ExitStatus;
using testutil::FakeRpcNode;
using testutil::Process;
namespace fs = std::filesystem;

constexpr auto kTimeout = 60s;  // generous: the sanitizer build starts slowly on a busy machine

const char kPhrase24[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

const char kUsage[] =
    "ORVANE Wallet CLI\n"
    "\n"
    "Commands:\n"
    "  new                    Create new wallet (generates seed phrase)\n"
    "  recover                Recover wallet from seed phrase\n"
    "  balance [address]      Check balance (uses wallet address if omitted)\n"
    "  send <to> <amount>     Send TAVIK (requires password)\n"
    "  tx <hash>              Transaction status\n"
    "  stealth-new            Create stealth wallet (private)\n"
    "  privacy-info           Show privacy features\n"
    "  export                 Export wallet info (requires password)\n";

struct WalletRun {
  ExitStatus status;
  std::string out;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

uint16_t FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The address of index 0 of a phrase, worked out in the test's own process.
crypto::KeyPair KeyOf(const std::string& phrase) {
  auto seed = wallet::MnemonicToSeed(phrase, "");
  EXPECT_TRUE(seed);
  auto hd = wallet::NewHDWallet(*seed);
  EXPECT_TRUE(hd);
  return *hd->DeriveKey(0);
}

// One user of the wallet: a home folder of their own and the node endpoint they use.
class WalletUser {
 public:
  // Runs the wallet with input on its standard input (through a file, as a pipe would give it).
  WalletRun Wallet(const std::vector<std::string>& args, const std::string& input = "") {
    fs::path in = work_.path() / ("stdin-" + std::to_string(runs_++));
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" < \"$ORVANE_TEST_STDIN\"",
                                        ORVANE_WALLET_BIN};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    auto p = Process::Start("/bin/sh", sh_args,
                            {"HOME=" + home_.str(), "ORVANE_RPC_URL=" + rpc_url,
                             "ORVANE_TEST_STDIN=" + in.string()});
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (!p) return {};
    auto status = (*p)->Wait(kTimeout);
    EXPECT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ((*p)->Stderr(), "");
    return {status.value_or(ExitStatus{}), (*p)->Stdout()};
  }

  const fs::path& Home() const { return home_.path(); }
  fs::path WalletDir() const { return home_.path() / ".orvane-wallet"; }
  fs::path KeystoreFile() const { return WalletDir() / "keystore.json"; }

  // Recovers the wallet of phrase with password; returns its address text.
  std::string RecoverWallet(const std::string& phrase, const std::string& password = "password1") {
    WalletRun r = Wallet({"recover"}, phrase + "\n" + password + "\n");
    EXPECT_EQ(r.status.code, 0) << r.out;
    return KeyOf(phrase).Address().Hex();
  }

  // Nothing listens here unless a test points it at a node.
  std::string rpc_url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";

 private:
  testutil::TempDir home_;
  testutil::TempDir work_;
  int runs_ = 0;
};

class WalletCliTest : public ::testing::Test {
 protected:
  WalletRun Wallet(const std::vector<std::string>& args, const std::string& input = "") {
    return user_.Wallet(args, input);
  }
  fs::path WalletDir() const { return user_.WalletDir(); }
  fs::path KeystoreFile() const { return user_.KeystoreFile(); }

  WalletUser user_;
};

TEST_F(WalletCliTest, UsageTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, kUsage},
      {{"help"}, kUsage},
      {{"NEW"}, kUsage},
      {{"send", "0x01"}, "Usage: orvane-wallet send <to> <amount>\n"},
      {{"tx"}, "Usage: orvane-wallet tx <hash>\n"},
      // No keystore: no password is asked for.
      {{"balance"},
       "Usage: orvane-wallet balance <address>\n"
       "       (or create a wallet first with 'orvane-wallet new')\n"},
      {{"export"}, "No wallet found. Run 'orvane-wallet new' or 'orvane-wallet recover' first.\n"},
      {{"send", "0x01", "1"},
       "No wallet found. Run 'orvane-wallet new' or 'orvane-wallet recover' first.\n"},
  };
  for (const auto& c : cases) {
    WalletRun r = Wallet(c.args);
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.String();
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_FALSE(fs::exists(WalletDir()));
}

TEST_F(WalletCliTest, PrivacyInfoNeedsNoWalletAndNoNode) {
  WalletRun r = Wallet({"privacy-info"});
  EXPECT_TRUE(r.status.Success()) << r.status.String();
  EXPECT_EQ(r.out,
            "ORVANE Privacy Features\n"
            "=======================\n"
            "\n"
            "  Stealth Addresses    — One-time addresses hide the receiver\n"
            "  Ring Signatures      — Sender hidden among decoys (ring size: 5)\n"
            "  Pedersen Commitments — Transaction amounts are hidden\n"
            "  Key Images           — Double-spend protection without revealing address\n"
            "  Encrypted Amounts    — Only recipient can decrypt the amount (AES-GCM)\n"
            "\n"
            "All transactions on ORVANE are private by default.\n"
            "No transparent pool. No opt-in privacy. Always anonymous.\n");
}

TEST_F(WalletCliTest, NewThenRecoverGivesTheSameAddress) {
  WalletRun made = Wallet({"new"}, "password1\npassword1\n");
  ASSERT_TRUE(made.status.Success()) << made.status.String() << "\n" << made.out;
  std::vector<std::string> lines = Lines(made.out);
  ASSERT_EQ(lines.size(), 26u) << made.out;
  const std::vector<std::string> head = {
      "New ORVANE wallet created!",
      "",
      "╔══════════════════════════════════════════════════════╗",
      "║  WRITE DOWN YOUR SEED PHRASE — THIS IS YOUR BACKUP ║",
      "╚══════════════════════════════════════════════════════╝",
      ""};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), head);
  std::vector<std::string> words;
  for (int i = 0; i < 12; ++i) {
    const std::string& line = lines[6 + i];
    std::string number = (i < 9 ? "   " : "  ") + std::to_string(i + 1) + ". ";
    ASSERT_EQ(line.substr(0, number.size()), number) << line;
    words.push_back(line.substr(number.size()));
  }
  std::string phrase;
  for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w;
  EXPECT_TRUE(wallet::ValidateMnemonic(phrase)) << phrase;
  const std::string address = KeyOf(phrase).Address().Hex();
  const std::vector<std::string> tail = {
      "",
      "WARNING: Never share your seed phrase with anyone!",
      "WARNING: Anyone with these words can access your funds!",
      "",
      "Set a password to encrypt your wallet: ",
      "Confirm password: ",
      "Address: " + address,
      "Keystore saved to: " + KeystoreFile().string()};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 18, lines.end()), tail);
  EXPECT_EQ(Mode(KeystoreFile()), 0600u);
  EXPECT_EQ(Mode(WalletDir()), 0700u);
  const std::string first_keystore = ReadAll(KeystoreFile());

  // Recovering over it keeps the old file, and a password typed with spaces is used without.
  WalletRun again = Wallet({"recover"}, "  " + phrase + "  \n  another-pass  \n");
  ASSERT_TRUE(again.status.Success()) << again.out;
  std::vector<std::string> rec = Lines(again.out);
  ASSERT_EQ(rec.size(), 6u) << again.out;
  EXPECT_EQ(rec[0], "Enter your 12-word seed phrase:");
  EXPECT_EQ(rec[1], "Set a password for the wallet: ");
  std::smatch kept;
  ASSERT_TRUE(std::regex_match(rec[2], kept, std::regex("Previous keystore kept as (.*\\.bak-\\d+)")))
      << rec[2];
  EXPECT_EQ(ReadAll(kept[1].str()), first_keystore);
  EXPECT_EQ(Mode(kept[1].str()), 0600u);
  EXPECT_EQ(rec[3], "Wallet recovered!");
  EXPECT_EQ(rec[4], "Address: " + address);
  EXPECT_EQ(rec[5], "Keystore saved to: " + KeystoreFile().string());

  WalletRun exported = Wallet({"export"}, "another-pass\n");
  ASSERT_TRUE(exported.status.Success()) << exported.out;
  EXPECT_EQ(exported.out, "Enter wallet password: \nAddress:     " + address + "\nPrivate key: " +
                              HexEncode(KeyOf(phrase).PrivateKeyBytes()) + "\n");

  WalletRun wrong = Wallet({"export"}, "password1\n");
  EXPECT_EQ(wrong.status.code, 1);
  EXPECT_EQ(wrong.out, "Enter wallet password: \nError: wrong password or corrupted keystore\n");
}

TEST_F(WalletCliTest, RefusedPasswordsAndPhrases) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string last_line;
  } cases[] = {
      {{"new"}, "password1\npassword2\n", "Passwords don't match!"},
      {{"new"}, "pass123\npass123\n", "Password must be at least 8 characters!"},
      {{"new"}, "", "Password must be at least 8 characters!"},  // end of input: empty
      {{"recover"}, std::string(kPhrase24) + "x\npassword1\n", "Invalid seed phrase!"},
      {{"recover"}, std::string(kPhrase24) + "\nshort\n", "Password must be at least 8 characters!"},
      {{"stealth-new"}, "password1\npassword9\n", "Passwords don't match!"},
  };
  for (const auto& c : cases) {
    WalletRun r = Wallet(c.args, c.input);
    EXPECT_EQ(r.status.code, 1) << r.out;
    auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line) << r.out;
    EXPECT_FALSE(fs::exists(WalletDir())) << r.out;
  }
  // A misspelt phrase is refused before any password is asked for.
  EXPECT_EQ(Wallet({"recover"}, "abandon abandon\n").out,
            "Enter your 12-word seed phrase:\nInvalid seed phrase!\n");
}

TEST_F(WalletCliTest, RecoverTwentyFourWords) {
  WalletRun r = Wallet({"recover"}, std::string(kPhrase24) + "\npassword1\n");
  ASSERT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(r.out, "Enter your 12-word seed phrase:\nSet a password for the wallet: \nWallet recovered!\n"
                   "Address: " + KeyOf(kPhrase24).Address().Hex() + "\nKeystore saved to: " +
                   KeystoreFile().string() + "\n");
}

TEST_F(WalletCliTest, StealthNewWritesFourPrivateFiles) {
  WalletRun r = Wallet({"stealth-new"}, "password1\npassword1\n");
  ASSERT_TRUE(r.status.Success()) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("Stealth wallet created!\n\n"
                 "View Public Key:   (0[23][0-9a-f]{64})\n"
                 "Spend Public Key:  (0[23][0-9a-f]{64})\n\n"
                 "View Private Key:  ([0-9a-f]{64})\n"
                 "Spend Private Key: ([0-9a-f]{64})\n\n"
                 "Share ONLY the public keys to receive private TAVIK.\n"
                 "NEVER share the private keys!\n"
                 "Set a password to encrypt your wallet: \n"
                 "Confirm password: \n\n"
                 "Keys saved to ~/.orvane-wallet/stealth_\\*\n")))
      << r.out;
  EXPECT_EQ(ReadAll(WalletDir() / "stealth_view_pub"), m[1].str());
  EXPECT_EQ(ReadAll(WalletDir() / "stealth_spend_pub"), m[2].str());
  for (const char* name : {"stealth_view_pub", "stealth_spend_pub", "stealth_view_priv", "stealth_spend_priv"}) {
    EXPECT_EQ(Mode(WalletDir() / name), 0600u) << name;
  }
  EXPECT_EQ(Mode(WalletDir()), 0700u);
  // The private files are keystores of the shown private keys.
  auto view = json::parse(ReadAll(WalletDir() / "stealth_view_priv"));
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["encrypted_seed"].get<std::string>().size(), 2u * (64 + 16));

  // A second run keeps the first keys beside the new ones.
  WalletRun again = Wallet({"stealth-new"}, "password1\npassword1\n");
  ASSERT_TRUE(again.status.Success()) << again.out;
  std::smatch kept;
  ASSERT_TRUE(std::regex_search(again.out, kept,
                                std::regex("\nPrevious stealth key files kept with the suffix (\\.bak-\\d+)\n")))
      << again.out;
  EXPECT_EQ(ReadAll(WalletDir() / ("stealth_view_pub" + kept[1].str())), m[1].str());
}

TEST_F(WalletCliTest, StealthFolderThatCannotBeMadeIsReported) {
  std::ofstream(user_.Home() / ".orvane-wallet") << "a file where the folder should be";
  WalletRun r = Wallet({"stealth-new"}, "password1\npassword1\n");
  EXPECT_EQ(r.status.code, 1);
  auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Error saving stealth keys: mkdir ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("Keys saved"), std::string::npos);
}

TEST_F(WalletCliTest, BalanceWithoutANode) {
  WalletRun r = Wallet({"balance", "0x0000000000000000000000000000000000000001"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out.rfind("Error: connection failed: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Connection refused"), std::string::npos) << r.out;
}

TEST_F(WalletCliTest, NodeQueriesThroughTheRpcClient) {
  FakeRpcNode node([](const json& req) {
    const std::string method = req.value("method", "");
    const std::string param = req["params"].empty() ? "" : req["params"][0].get<std::string>();
    if (method == "orvane_getBalance") {
      if (param == "0xfresh") return FakeRpcNode::Result("0x0");
      if (param == "0xweird") return FakeRpcNode::Result(12);
      return FakeRpcNode::Result("0x14d1120d7b160000");  // 1.5 TAVIK
    }
    if (method == "orvane_getReceipt") return FakeRpcNode::Failure("tx index not available");
    return FakeRpcNode::Failure("unexpected " + method);
  });
  user_.rpc_url = node.url();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"balance", "0xAB"}, 0, "Address: 0xAB\nBalance: 1.500000 TAVIK\n         1500000000000000000 wei\n"},
      {{"balance", "0xfresh"}, 0, "Address: 0xfresh\nBalance: 0.000000 TAVIK\n         0 wei\n"},
      {{"balance", "0xweird"}, 1, "Invalid response\n"},
      {{"tx", "0x1234"}, 1, "Error: RPC error: tx index not available\n"},
  };
  for (const auto& c : cases) {
    WalletRun r = Wallet(c.args);
    EXPECT_EQ(r.status.code, c.code) << r.out;
    EXPECT_EQ(r.out, c.out);
  }
  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], json::parse(R"({"id":1,"jsonrpc":"2.0","method":"orvane_getBalance","params":["0xAB"]})"));
  EXPECT_EQ(requests[3]["params"], json::array({"0x1234"}));
}

TEST_F(WalletCliTest, TxPrintsTheReceiptIndented) {
  FakeRpcNode node([](const json&) {
    return FakeRpcNode::Result(json::parse(R"({"txHash":"0xab","gasUsed":21000,"status":true,"logs":[]})"));
  });
  user_.rpc_url = node.url();
  WalletRun r = Wallet({"tx", "0xab"});
  EXPECT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(r.out, "{\n  \"gasUsed\": 21000,\n  \"logs\": [],\n  \"status\": true,\n  \"txHash\": \"0xab\"\n}\n");
}

TEST_F(WalletCliTest, SendSignsAndPostsTheTransfer) {
  const std::string from = user_.RecoverWallet(kPhrase24);
  FakeRpcNode node([](const json& req) {
    const std::string method = req.value("method", "");
    if (method == "orvane_getTransactionCount") return FakeRpcNode::Result("0x7");
    if (method == "orvane_sendRawTransaction") return FakeRpcNode::Result("0x" + std::string(64, 'e'));
    return FakeRpcNode::Failure("unexpected " + method);
  });
  user_.rpc_url = node.url();
  const std::string to = "0xABCDEF0000000000000000000000000000000001";
  WalletRun r = Wallet({"send", to, "0.25"}, "password1\n");
  ASSERT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(r.out, "Enter wallet password: \nTransaction sent!\nFrom:    " + from + "\nTo:      " + to +
                       "\nAmount:  0.25 TAVIK\nTx Hash: 0x" + std::string(64, 'e') + "\n");

  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "orvane_getTransactionCount");
  EXPECT_EQ(requests[0]["params"], json::array({from, "pending"}));
  EXPECT_EQ(requests[1]["method"], "orvane_sendRawTransaction");
  std::string raw = requests[1]["params"][0];
  ASSERT_EQ(raw.substr(0, 2), "0x");
  auto bytes = HexDecode(raw.substr(2));
  ASSERT_TRUE(bytes);
  auto tx = types::DecodeTx(*bytes);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->From.Hex(), from);
  EXPECT_EQ(tx->To.Hex(), "0xabcdef0000000000000000000000000000000001");
  ASSERT_TRUE(tx->Value);
  EXPECT_EQ(tx->Value->ToDecimal(), "250000000000000000");
  EXPECT_EQ(tx->Nonce, 7u);
  EXPECT_EQ(tx->GasLimit, 21000u);
  EXPECT_EQ(tx->GasPrice, 1u);
  EXPECT_TRUE(tx->Data.empty());

  // Hashed and written under the wallet's own type numbering, hash first, and signed with
  // the phrase's key.
  types::TypeRegistry wallet_numbering;
  types::Hash hash = types::TxHash(wallet_numbering, *tx);
  auto encoded = types::Encode(wallet_numbering, *tx);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, *bytes);
  EXPECT_EQ(tx->Signature, crypto::Sign(KeyOf(kPhrase24), hash));
}

TEST_F(WalletCliTest, SendRefusals) {
  user_.RecoverWallet(kPhrase24);
  FakeRpcNode node([](const json& req) {
    if (req.value("method", "") == "orvane_getTransactionCount") return FakeRpcNode::Result("0x0");
    return FakeRpcNode::Failure("nothing should be sent");
  });
  user_.rpc_url = node.url();
  const std::string to = "0x0000000000000000000000000000000000000001";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    size_t nonce_requests;
  } cases[] = {
      {{"send", to, "abc"}, "password1\n", "Enter wallet password: \nInvalid amount: abc\n", 0},
      {{"send", to, "inf"}, "password1\n", "Enter wallet password: \nInvalid amount: inf\n", 0},
      {{"send", to, "-1"}, "password1\n",
       "Enter wallet password: \nInvalid amount: -1 (amount must not be negative)\n", 0},
      {{"send", "0x0102", "1"}, "password1\n",
       "Enter wallet password: \nInvalid address: invalid address length: got 2, want 20\n", 1},
      {{"send", to, "1"}, "wrong-password\n",
       "Enter wallet password: \nError: wrong password or corrupted keystore\n", 0},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    WalletRun r = Wallet(c.args, c.input);
    EXPECT_EQ(r.status.code, 1) << r.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(node.requests().size(), seen + c.nonce_requests) << r.out;
    seen = node.requests().size();
  }
}

// The whole road of a transfer against a real node.
TEST(WalletNodeTest, FaucetSendAndBalances) {
  testutil::TempDir datadir;
  const uint16_t port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto node = Process::Start(ORVANE_NODE_BIN, {"-datadir", datadir.str(), "-listen", "127.0.0.1:0",
                                               "-rpc", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(node.has_value()) << node.error().message();
  // Until the node starts its JSON-RPC server this test has nothing to talk to; once the node
  // says it started one ("JSON-RPC server on", "RPC server listening on"), a node that does
  // not answer is a failure.
  wallet::RpcClient probe(url, 2s);
  auto rpc_started = [&] { return (*node)->Stderr().find("RPC server") != std::string::npos; };
  bool serving = false;
  const auto start = std::chrono::steady_clock::now();
  while (!serving) {
    serving = probe.Call("orvane_blockNumber", json::array()).has_value();
    if (serving || (*node)->Wait(200ms)) break;  // answering, or the node ended
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited > kTimeout || (waited > 15s && !rpc_started())) break;
  }
  if (!serving) {
    ASSERT_FALSE(rpc_started()) << "the JSON-RPC server started but does not answer\n"
                                << (*node)->Stderr();
    GTEST_SKIP() << "orvane-node does not serve JSON-RPC yet";
  }

  WalletUser alice, bob;
  alice.rpc_url = bob.rpc_url = url;

  WalletRun made = alice.Wallet({"new"}, "password1\npassword1\n");
  ASSERT_TRUE(made.status.Success()) << made.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex("\nAddress: (0x[0-9a-f]{40})\n"))) << made.out;
  const std::string a = m[1].str();
  std::string phrase;
  std::regex word("^ +\\d+\\. ([a-z]+)$");
  for (const auto& line : Lines(made.out)) {
    std::smatch w;
    if (std::regex_match(line, w, word)) phrase += (phrase.empty() ? "" : " ") + w[1].str();
  }
  WalletRun recovered = bob.Wallet({"recover"}, phrase + "\npassword2\n");
  EXPECT_NE(recovered.out.find("Address: " + a + "\n"), std::string::npos) << recovered.out;
  const std::string b = bob.RecoverWallet(kPhrase24);

  auto faucet = wallet::RpcClient(url).Call("orvane_faucet", json::array({a}));
  ASSERT_TRUE(faucet) << faucet.error().message();
  auto wait_balance = [&](const std::string& address, const std::string& expected) {
    WalletRun r;
    for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
      r = alice.Wallet({"balance", address});
      if (r.out.find(expected) != std::string::npos) break;
    }
    return r;
  };
  WalletRun funded = wait_balance(a, "Balance: 1.000000 TAVIK\n");
  EXPECT_EQ(funded.out, "Address: " + a + "\nBalance: 1.000000 TAVIK\n         1000000000000000000 wei\n");
  // Without an address the wallet's own is used, after the password.
  WalletRun own = alice.Wallet({"balance"}, "password1\n");
  EXPECT_EQ(own.out, "Enter wallet password: \nAddress: " + a +
                         "\nBalance: 1.000000 TAVIK\n         1000000000000000000 wei\n");

  WalletRun sent = alice.Wallet({"send", b, "0.25"}, "password1\n");
  ASSERT_TRUE(sent.status.Success()) << sent.out;
  std::smatch h;
  ASSERT_TRUE(std::regex_search(sent.out, h, std::regex("\nTx Hash: (0x[0-9a-f]{64})\n"))) << sent.out;

  WalletRun received = wait_balance(b, "Balance: 0.250000 TAVIK\n");
  EXPECT_EQ(received.out, "Address: " + b + "\nBalance: 0.250000 TAVIK\n         250000000000000000 wei\n");
  // 1 TAVIK less 0.25 and 21000 wei of gas at price 1.
  WalletRun rest = alice.Wallet({"balance", a});
  EXPECT_EQ(rest.out, "Address: " + a + "\nBalance: 0.750000 TAVIK\n         749999999999979000 wei\n");

  // The node indexes the receipts of the blocks it makes.
  WalletRun tx = alice.Wallet({"tx", h[1].str()});
  EXPECT_TRUE(tx.status.Success()) << tx.out;
  EXPECT_NE(tx.out.find("\"txHash\": \"" + h[1].str() + "\""), std::string::npos) << tx.out;
  EXPECT_NE(tx.out.find("\"success\": true"), std::string::npos) << tx.out;
  EXPECT_NE(tx.out.find("\"gasUsed\": 21000"), std::string::npos) << tx.out;

  ASSERT_FALSE((*node)->Signal(SIGINT));
  auto status = (*node)->Wait(kTimeout);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->Success()) << status->String();
}

}  // namespace
}  // namespace orvane
