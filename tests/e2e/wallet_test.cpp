// Runs the orvane-wallet program as a user would: a temporary HOME, ORVANE_RPC_URL aimed at a
// stand-in node or a real orvane-node, passwords and phrases fed through standard input.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/hex.hpp"
#include "core/common/version.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "core/wallet/hd_wallet.hpp"
#include "core/wallet/mnemonic.hpp"
#include "core/wallet/rpc_client.hpp"
#include "testutil/process.hpp"
#include "testutil/testnet.hpp"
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

// Bounds a single wait, not a whole test: it limits each wallet run and, separately, each polling
// loop. A test with several runs can therefore take a multiple of it before it gives up.
constexpr auto kTimeout = 60s;  // generous: the sanitizer build starts slowly on a busy machine

// Twenty-three times "abandon" and then "art", the word that makes the checksum come out. Keep it
// a char array ending in a three-letter word: RefusedPasswordsAndPhrases cuts "art" off with
// sizeof, which a pointer or a longer last word would break.
const char kPhrase24[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

// Compared byte for byte with the program's output, so a changed space or line break in the help
// text has to be changed here too. It is expected with status 0 for the help forms, and with
// status 1 when no command or an unknown one is given.
const char kUsage[] =
    "ORVANE Wallet CLI\n"
    "\n"
    "Commands:\n"
    "  new [--force]                Create new wallet (generates seed phrase); asks before\n"
    "                               replacing a wallet unless --force\n"
    "  recover                      Recover wallet from seed phrase\n"
    "  balance [address]            Check balance (uses wallet address if omitted)\n"
    "  send [--wait] <to> <amount>  Send TAVIK (requires password); --wait: wait up\n"
    "                               to 60 s (--wait=S: S seconds) for the receipt\n"
    "  tx <hash>                    Transaction status\n"
    "  history [address]            Newest transactions (uses wallet address if omitted)\n"
    "  stealth-new                  Create a stealth key pair\n"
    "  privacy-info                 Show what is public and what is not\n"
    "  export                       Export wallet info (requires password)\n"
    "  help, --help, -h             Show this text\n"
    "  --version                    Show the version\n"
    "\n"
    "Contracts:\n"
    "  deploy <file> [--args V...] [--value A] [--gas N] [--wait] [--contract NAME]\n"
    "                               Deploy compiled code: hex, {\"abi\",\"bytecode\"} JSON or\n"
    "                               solc --combined-json abi,bin; --args: constructor values\n"
    "  call <contract> <signature> [args...] [--from ADDRESS]\n"
    "                               Read-only call, e.g. \"balanceOf(address)(uint256)\" 0x..\n"
    "  send <to> <amount> --call <signature> [args...] [--gas N] [--wait]\n"
    "  send <to> <amount> --data <hex> [--gas N] [--wait]\n"
    "                               A contract call as a transaction; gas estimated unless given\n"
    "  logs <contract> [--event SIG] [--from H] [--to H]\n"
    "                               A contract's logs, decoded by the event when given\n"
    "  Options may come before or after the other arguments; a list (--args, --call) runs\n"
    "  to the next option; \"--\" ends the options.\n"
    "\n"
    "Environment:\n"
    "  ORVANE_RPC_URL               The node to use (default http://localhost:8545/)\n";

// Expected of the commands that must open a keystore, export and send, when there is none. balance
// and history print their own text instead, since they can also work on an address given as an
// argument.
const char kNoWallet[] = "No wallet found. Run 'orvane-wallet new' or 'orvane-wallet recover' first.\n";
// A well-formed 20-byte address, so a case that uses it passes the address check and fails, if at
// all, on the argument it is about.
const char kTo[] = "0x0000000000000000000000000000000000000001";
// The usage line a malformed send answers with. It is a different text from the send lines in
// kUsage, so a new option of send has to be added in both places.
const std::string kSendUsage =
    "Usage: orvane-wallet send <to> <amount> [--data HEX | --call SIG [ARG...]] [--gas N] "
    "[--wait[=SECONDS]]\n";

// What one run left behind: how it ended and its standard output. Standard error has no field
// because WalletUser::Wallet already expects it to be empty.
struct WalletRun {
  ExitStatus status;
  std::string out;
};

// Splits at newlines. The final newline adds no empty last element, while blank lines in between
// stay as "": "a\n\nb\n" gives three lines. Empty text gives an empty vector, so callers check
// that before they use back().
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The permission bits alone, without the file type. A path that cannot be read is recorded as a
// failure and gives 0, because st starts zeroed, so a comparison with 0600 or 0700 fails as well.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Reads the bytes unchanged, so that two keystores can be compared exactly. A file that cannot be
// opened reads as "".
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The address of index 0 of a phrase, worked out in the test's own process.
crypto::KeyPair KeyOf(const std::string& phrase) {
  auto seed = wallet::MnemonicToSeed(phrase, "");
  // EXPECT rather than ASSERT: GoogleTest's fatal assertions return from the function without a
  // value, so they do not compile in one that returns a key pair.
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
    // A numbered file for each run, stdin-0, stdin-1 and so on. They lie in work_ and not in the
    // home folder, so that what appears under HOME comes from the wallet.
    fs::path in = work_.path() / ("stdin-" + std::to_string(runs_++));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream still open further down could leave the wallet reading an incomplete
    // input.
    std::ofstream(in, std::ios::binary) << input;
    // With sh -c the first word after the script becomes $0, here the wallet program, and the rest
    // become "$@". The quotes keep an argument with spaces, such as "Demo Token", in one piece.
    // exec puts the wallet in the shell's place, so the exit status seen is the wallet's own.
    std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" < \"$ORVANE_TEST_STDIN\"",
                                        ORVANE_WALLET_BIN};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    auto p = Process::Start("/bin/sh", sh_args,
                            {"HOME=" + home_.str(), "ORVANE_RPC_URL=" + rpc_url,
                             "ORVANE_TEST_STDIN=" + in.string()});
    // The text after << is evaluated only when the expectation fails, so error() is not touched on
    // a successful start. The same holds for the other messages in these tests that read an error.
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (!p) return {};
    auto status = (*p)->Wait(kTimeout);
    EXPECT_TRUE(status.has_value()) << status.error().message();
    // The wallet reports its errors on standard output too, so anything on standard error, a
    // sanitizer report for example, fails whichever test made the run.
    EXPECT_EQ((*p)->Stderr(), "");
    // After a timeout the status is a default one, but what the wallet printed is still returned,
    // so the caller's failure message can show how far it got.
    return {status.value_or(ExitStatus{}), (*p)->Stdout()};
  }

  const fs::path& Home() const { return home_.path(); }
  // Where the wallet keeps its files below HOME. Tests take the absence of this folder as proof
  // that a refused command wrote nothing.
  fs::path WalletDir() const { return home_.path() / ".orvane-wallet"; }
  fs::path KeystoreFile() const { return WalletDir() / "keystore.json"; }

  // Recovers the wallet of phrase with password; returns its address text.
  std::string RecoverWallet(const std::string& phrase, const std::string& password = "password1") {
    // The order of the lines is the order of the prompts: phrase, password, confirmation. With a
    // wallet already present recover asks nothing more, it keeps the old keystore as a backup, so
    // this can be called twice for one user.
    WalletRun r = Wallet({"recover"}, phrase + "\n" + password + "\n" + password + "\n");
    EXPECT_EQ(r.status.code, 0) << r.out;
    // Worked out from the phrase instead of being read from the output, so tests compare what the
    // wallet prints with a value it had no part in.
    return KeyOf(phrase).Address().Hex();
  }

  // Nothing listens here unless a test points it at a node.
  std::string rpc_url = "http://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort()) + "/";

 private:
  testutil::TempDir home_;
  testutil::TempDir work_;
  // Numbers the input files and keeps growing for the life of the user, so no run overwrites the
  // input of an earlier one.
  int runs_ = 0;
};

// GoogleTest builds a new fixture object for each test, so each starts with an empty home folder
// and an endpoint where nothing listens. Tests that need two users, or a real node, create
// WalletUser objects themselves.
class WalletCliTest : public ::testing::Test {
 protected:
  WalletRun Wallet(const std::vector<std::string>& args, const std::string& input = "") {
    return user_.Wallet(args, input);
  }
  fs::path WalletDir() const { return user_.WalletDir(); }
  fs::path KeystoreFile() const { return user_.KeystoreFile(); }

  // Open to the tests on purpose: they set its rpc_url once their node is up, and it applies from
  // the next run on.
  WalletUser user_;
};

// The table also fixes an order of checks: the shape of the command line first (status 2), then
// the values (status 1), then whether a wallet exists. For example 300 does not fit a uint8, whose
// largest value is 255, and is reported although there is no wallet to send from. help ignores
// extra words, while --version refuses them.
TEST_F(WalletCliTest, UsageTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{}, 1, kUsage},
      {{"help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-h"}, 0, kUsage},
      {{"--version"}, 0, "orvane-wallet " + std::string(kVersion) + "\n"},
      {{"NEW"}, 1, "Unknown command: NEW\n\n" + std::string(kUsage)},
      {{"--wait"}, 1, "Unknown command: --wait\n\n" + std::string(kUsage)},
      // A command line a command does not take: its usage line, status 2, nothing done.
      {{"send", "0x01"}, 2, kSendUsage},
      {{"send", "--wait", kTo}, 2, kSendUsage},
      {{"send", kTo, "0.02", "0.03"}, 2, kSendUsage},
      {{"send", "--wait=0", kTo, "1"},
       2,
       kSendUsage},
      {{"send", "--waiting", kTo, "1"},
       2,
       kSendUsage},
      {{"tx"}, 2, "Usage: orvane-wallet tx <hash>\n"},
      {{"tx", "0x01", "0x02"}, 2, "Usage: orvane-wallet tx <hash>\n"},
      {{"balance", kTo, "extra"}, 2, "Usage: orvane-wallet balance [address]\n"},
      {{"history", kTo, "extra"}, 2, "Usage: orvane-wallet history [address]\n"},
      {{"new", "extra"}, 2, "Usage: orvane-wallet new [--force]\n"},
      {{"new", "--force", "extra"}, 2, "Usage: orvane-wallet new [--force]\n"},
      {{"recover", "extra"}, 2, "Usage: orvane-wallet recover\n"},
      {{"export", "extra"}, 2, "Usage: orvane-wallet export\n"},
      {{"stealth-new", "extra"}, 2, "Usage: orvane-wallet stealth-new\n"},
      {{"privacy-info", "extra"}, 2, "Usage: orvane-wallet privacy-info\n"},
      {{"--version", "extra"}, 2, "Usage: orvane-wallet --version\n"},
      {{"help", "extra"}, 0, kUsage},
      {{"deploy"},
       2,
       "Usage: orvane-wallet deploy <file> [--contract NAME] [--args V...] [--value A] [--gas N] "
       "[--wait[=SECONDS]]\n"},
      {{"call", kTo}, 2, "Usage: orvane-wallet call <contract> <signature> [args...] [--from ADDRESS]\n"},
      {{"logs", "--bogus", kTo},
       2,
       "Usage: orvane-wallet logs <contract> [--event SIG] [--from HEIGHT] [--to HEIGHT]\n"},
      // A value a command cannot use is named before a wallet, a password or a node is needed.
      {{"send", kTo, "1", "--call", "f(uint8)", "300"},
       1,
       "Invalid --call: argument 1 (uint8): 300 is out of range\n"},
      {{"logs", "--from", "x", kTo},
       1,
       "Invalid --from: \"x\" is not a block height (a number or \"latest\")\n"},
      // No keystore: no password is asked for.
      {{"balance"},
       1,
       "Usage: orvane-wallet balance <address>\n"
       "       (or create a wallet first with 'orvane-wallet new')\n"},
      {{"history"},
       1,
       "Usage: orvane-wallet history <address>\n"
       "       (or create a wallet first with 'orvane-wallet new')\n"},
      {{"export"}, 1, kNoWallet},
      {{"send", kTo, "1"}, 1, kNoWallet},
  };
  for (const auto& c : cases) {
    WalletRun r = Wallet(c.args);
    // exited is checked with the code, so a wallet killed by a signal cannot pass for one that
    // returned a number.
    EXPECT_TRUE(r.status.exited && r.status.code == c.code) << r.status.String();
    EXPECT_EQ(r.out, c.out);
  }
  // Checked once, after the whole table: none of these command lines may create the wallet folder,
  // not even the well-formed ones that stop for lack of a wallet.
  EXPECT_FALSE(fs::exists(WalletDir()));
}

TEST_F(WalletCliTest, PrivacyInfoNeedsNoWalletAndNoNode) {
  WalletRun r = Wallet({"privacy-info"});
  EXPECT_TRUE(r.status.Success()) << r.status.String();
  EXPECT_EQ(r.out,
            "ORVANE Privacy Features\n"
            "=======================\n"
            "\n"
            "  Public Transfers     — Sender, recipient and amount of every transfer are public\n"
            "  Stealth Key Pairs    — The wallet makes them (stealth-new); no transfer uses them\n"
            "  Private Transactions — The node's JSON-RPC accepts them but does not execute them\n"
            "\n"
            "Transactions on ORVANE are public: anyone can see who paid whom and how much.\n"
            "The wallet offers no privacy beyond that of an address nobody links to you.\n");
  // Nothing in it claims a privacy the chain does not give.
  for (const char* claim : {"private by default", "anonymous", "hidden", "hide"}) {
    // Redundant as long as the text above is exact. It matters when someone rewords the program
    // and this expectation together: the new wording still may not contain these phrases. The
    // search is case-sensitive, so it finds them in lower case.
    EXPECT_EQ(r.out.find(claim), std::string::npos) << claim;
  }
}

TEST_F(WalletCliTest, NewThenRecoverGivesTheSameAddress) {
  WalletRun made = Wallet({"new"}, "password1\npassword1\n");
  ASSERT_TRUE(made.status.Success()) << made.status.String() << "\n" << made.out;
  std::vector<std::string> lines = Lines(made.out);
  // 6 lines of heading, 12 numbered words and 8 closing lines make 26. This has to be an ASSERT,
  // as the fixed indexes below would otherwise read past the end of the vector.
  ASSERT_EQ(lines.size(), 26u) << made.out;
  const std::vector<std::string> head = {"New ORVANE wallet created!",
                                         "",
                                         "╔══════════════════════════════════════════════════════╗",
                                         "║  WRITE DOWN YOUR SEED PHRASE — THIS IS YOUR BACKUP   ║",
                                         "╚══════════════════════════════════════════════════════╝",
                                         ""};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), head);
  // The box is square: its three lines are equally wide on a terminal.
  auto columns = [](const std::string& line) {
    size_t n = 0;
    // Counts the bytes that do not continue a UTF-8 character, which have the form 10xxxxxx. A
    // box-drawing character is three bytes, e2 95 90 for the horizontal bar: only e2 counts, since
    // 95 and 90 masked with c0 both give 80. The result equals the width because each character in
    // these lines takes one column.
    for (unsigned char c : line) n += (c & 0xc0) != 0x80;
    return n;
  };
  EXPECT_EQ(columns(lines[3]), columns(lines[2]));
  EXPECT_EQ(columns(lines[4]), columns(lines[2]));
  std::vector<std::string> words;
  for (int i = 0; i < 12; ++i) {
    const std::string& line = lines[6 + i];
    // Numbers are right-aligned in a column: "   9. " and "  10. " are both six characters long,
    // so the words start at the same place.
    std::string number = (i < 9 ? "   " : "  ") + std::to_string(i + 1) + ". ";
    ASSERT_EQ(line.substr(0, number.size()), number) << line;
    words.push_back(line.substr(number.size()));
  }
  std::string phrase;
  for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w;
  EXPECT_TRUE(wallet::ValidateMnemonic(phrase)) << phrase;
  // The address comes from the words as they were shown. If the wallet displayed one phrase and
  // saved another, the Address line and the address file below would not match it.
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
  // The eight lines after the heading and the words, 18 to 25. Each password prompt fills a line
  // of its own and is not followed by the password, which must not be echoed.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 18, lines.end()), tail);
  EXPECT_EQ(Mode(KeystoreFile()), 0600u);
  EXPECT_EQ(Mode(WalletDir()), 0700u);
  // The address is also kept in the clear beside the keystore, which is what lets balance and
  // history work without a password.
  EXPECT_EQ(ReadAll(WalletDir() / "address"), address + "\n");
  EXPECT_EQ(Mode(WalletDir() / "address"), 0600u);
  // Taken before the second recovery, to be compared byte for byte with the backup that recovery
  // leaves.
  const std::string first_keystore = ReadAll(KeystoreFile());

  // Recovering over it keeps the old file, and a password typed with spaces is used without.
  WalletRun again = Wallet({"recover"}, "  " + phrase + "  \n  another-pass  \nanother-pass\n");
  ASSERT_TRUE(again.status.Success()) << again.out;
  std::vector<std::string> rec = Lines(again.out);
  ASSERT_EQ(rec.size(), 7u) << again.out;
  EXPECT_EQ(rec[0], "Enter your 12-word seed phrase:");
  EXPECT_EQ(rec[1], "Set a password for the wallet: ");
  EXPECT_EQ(rec[2], "Confirm password: ");
  // A smatch holds iterators into the string it was matched against, so rec[3] has to stay alive
  // and unchanged for as long as kept is read.
  std::smatch kept;
  ASSERT_TRUE(
      std::regex_match(rec[3], kept, std::regex("Previous keystore kept as (.*\\.bak-\\d+)")))
      << rec[3];
  EXPECT_EQ(ReadAll(kept[1].str()), first_keystore);
  EXPECT_EQ(Mode(kept[1].str()), 0600u);
  EXPECT_EQ(rec[4], "Wallet recovered!");
  EXPECT_EQ(rec[5], "Address: " + address);
  EXPECT_EQ(rec[6], "Keystore saved to: " + KeystoreFile().string());

  // The password is given here without the spaces it was typed with during recovery. That this
  // opens the keystore is the proof that they were removed.
  WalletRun exported = Wallet({"export"}, "another-pass\n");
  ASSERT_TRUE(exported.status.Success()) << exported.out;
  EXPECT_EQ(exported.out, "Enter wallet password: \nAddress:     " + address + "\nPrivate key: " +
                              HexEncode(KeyOf(phrase).PrivateKeyBytes()) + "\n");

  // The phrase is the same as before, but the first password opens only the backup now: recovering
  // encrypts a new keystore under the new password.
  WalletRun wrong = Wallet({"export"}, "password1\n");
  EXPECT_EQ(wrong.status.code, 1);
  EXPECT_EQ(wrong.out, "Enter wallet password: \nError: wrong password or corrupted keystore\n");
}

// Only the last line is compared, since it tells at which step the wallet gave up. The password
// questions end after three tries: in the third case "short" uses one and the c and d pairs one
// each, so the matching longer12 pair is never read and the mismatch is the final word.
TEST_F(WalletCliTest, RefusedPasswordsAndPhrases) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string last_line;
  } cases[] = {
      // The input ends before a good pair: nothing is asked again past its end.
      {{"new"}, "password1\npassword2\n", "Password must be at least 8 characters!"},
      {{"new"}, "", "Password must be at least 8 characters!"},  // end of input: empty
      {{"new"},
       "short\nc1234567\nc1234568\nd1234567\nd1234568\nlonger12\nlonger12\n",
       "Passwords don't match!"},
      {{"recover"},
       std::string(kPhrase24) + "x\npassword1\n",
       "Invalid seed phrase: unknown word 'artx'"},
      {{"recover"},
       std::string(kPhrase24) + "\nshort\n",
       "Password must be at least 8 characters!"},
      {{"recover"},
       std::string(kPhrase24) + "\npassword1\npassword2\n",
       "Password must be at least 8 characters!"},
      {{"stealth-new"}, "password1\npassword9\n", "Password must be at least 8 characters!"},
  };
  for (const auto& c : cases) {
    WalletRun r = Wallet(c.args, c.input);
    EXPECT_EQ(r.status.code, 1) << r.out;
    auto lines = Lines(r.out);
    // ASSERT, because back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line) << r.out;
    // The folder is made only once a phrase and a password pair have been accepted. The cases
    // share one home folder, so a single one that wrote something would show here in the later
    // ones as well.
    EXPECT_FALSE(fs::exists(WalletDir())) << r.out;
  }
  // A wrong phrase is refused before any password is asked for, and says what is wrong.
  EXPECT_EQ(Wallet({"recover"}, "abandon abandon\n").out,
            "Enter your 12-word seed phrase:\nInvalid seed phrase: got 2 words, want 12, 15, 18, 21 or 24\n");
  // sizeof counts the terminating zero, so minus 4 removes "art" and that zero and leaves the
  // space before them. With "zoo" appended there are again 24 words, each of them in the word
  // list, which leaves the checksum as the one thing wrong.
  EXPECT_EQ(Wallet({"recover"}, std::string(kPhrase24, sizeof kPhrase24 - 4) + "zoo\n").out,
            "Enter your 12-word seed phrase:\nInvalid seed phrase: checksum does not match\n");
}

TEST_F(WalletCliTest, NewAsksForThePasswordAgainRatherThanLoseThePhrase) {
  // A short password is refused before its confirmation is asked for.
  WalletRun r = Wallet({"new"}, "password1\npassword2\nshort\npassword3\npassword3\n");
  ASSERT_TRUE(r.status.Success()) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 31u) << r.out;
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 22, lines.begin() + 29),
      (std::vector<std::string>{
          "Set a password to encrypt your wallet: ", "Confirm password: ", "Passwords don't match!",
          "Set a password to encrypt your wallet: ", "Password must be at least 8 characters!",
          "Set a password to encrypt your wallet: ", "Confirm password: "}));
  // The address is captured from the output because the phrase is new in each run. Further down,
  // position 24 is the length of "Enter wallet password: " with its newline, so the address must
  // follow the prompt directly.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nAddress: (0x[0-9a-f]{40})\n"))) << r.out;
  // The third password is the one that opens it.
  EXPECT_EQ(Wallet({"export"}, "password3\n").out.find("Address:     " + m[1].str()), 24u);
}

// new never replaces a wallet unasked: "y" replaces it (the old keystore kept), --force is for
// scripts, anything else changes nothing.
TEST_F(WalletCliTest, NewAsksBeforeReplacingAWallet) {
  user_.RecoverWallet(kPhrase24);
  // The reference for "nothing changed": refused runs must leave exactly these bytes, and an
  // accepted one must not.
  const std::string keystore = ReadAll(KeystoreFile());
  const std::string question =
      "A wallet already exists in " + KeystoreFile().string() +
      ".\nReplace it with a new one? The old keystore is kept beside it as a "
      ".bak file. [y/N]: \n";
  // Three ways of not saying yes: a plain no with passwords waiting behind it that must stay
  // unused, the end of the input, and an answer that merely begins with y.
  for (const std::string input : {"n\npassword1\npassword1\n", "", "yes please\n"}) {
    WalletRun r = Wallet({"new"}, input);
    EXPECT_EQ(r.status.code, 1) << r.out;
    // The comparison is exact, so a refusal may print neither a new phrase nor a password prompt
    // after the question.
    EXPECT_EQ(r.out, question + "Nothing changed.\n");
    EXPECT_EQ(ReadAll(KeystoreFile()), keystore);
  }
  WalletRun yes = Wallet({"new"}, "y\npassword1\npassword1\n");
  ASSERT_TRUE(yes.status.Success()) << yes.out;
  // rfind with position 0 can match at the very start only, so a result of 0 means "begins with".
  // The whole output cannot be compared here, as it contains a random phrase.
  EXPECT_EQ(yes.out.rfind(question + "New ORVANE wallet created!\n", 0), 0u) << yes.out;
  EXPECT_NE(yes.out.find("\nPrevious keystore kept as "), std::string::npos) << yes.out;
  EXPECT_NE(ReadAll(KeystoreFile()), keystore);
  // --force skips the question but not the password: both lines of input are still needed. The
  // output has to start with the success line, without the question before it.
  WalletRun forced = Wallet({"new", "--force"}, "password1\npassword1\n");
  ASSERT_TRUE(forced.status.Success()) << forced.out;
  EXPECT_EQ(forced.out.rfind("New ORVANE wallet created!\n", 0), 0u) << forced.out;
}

TEST_F(WalletCliTest, RecoverReadsThePhraseAsWrittenDown) {
  const std::string address = KeyOf(kPhrase24).Address().Hex();
  std::string messy = kPhrase24;
  // Widens the gaps between the words. The first space is at index 7, which is odd, and becomes
  // three characters; the next word starts at 10 and its space is found at 17. Going on from at +
  // 3 steps over the whitespace just put in; from at it would be found again and the loop would
  // not end.
  for (size_t at = messy.find(' '); at != std::string::npos; at = messy.find(' ', at + 3)) {
    messy.replace(at, 1, at % 2 ? " \t " : "  ");
  }
  // toupper is defined for unsigned char values and EOF only, hence the cast before the call.
  for (auto& c : messy) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WalletRun r = Wallet({"recover"}, "\t " + messy + " \n" + "password1\npassword1\n");
  ASSERT_TRUE(r.status.Success()) << r.out;
  // The same address as for the tidy phrase, so case, tabs and repeated spaces were evened out
  // before the seed was derived. Deriving from the text as typed would give another seed and
  // another address.
  EXPECT_NE(r.out.find("\nAddress: " + address + "\n"), std::string::npos) << r.out;
  // What was kept is the phrase as the word list writes it.
  WalletRun exported = Wallet({"export"}, "password1\n");
  EXPECT_NE(exported.out.find("Address:     " + address + "\n"), std::string::npos) << exported.out;
}

TEST_F(WalletCliTest, RecoverTwentyFourWords) {
  WalletRun r = Wallet({"recover"}, std::string(kPhrase24) + "\npassword1\npassword1\n");
  ASSERT_TRUE(r.status.Success()) << r.out;
  // The prompt says "12-word" whatever length is entered; it is a fixed text, not a limit. No line
  // about a previous keystore is expected, as the home folder is new.
  EXPECT_EQ(r.out,
            "Enter your 12-word seed phrase:\nSet a password for the wallet: \nConfirm password: \n"
            "Wallet recovered!\n"
            "Address: " +
                KeyOf(kPhrase24).Address().Hex() +
                "\nKeystore saved to: " + KeystoreFile().string() + "\n");
}

TEST_F(WalletCliTest, StealthNewWritesFourPrivateFiles) {
  // The matching pair of passwords is needed because the private halves are stored encrypted. A
  // pair that never matches leaves no files behind, as RefusedPasswordsAndPhrases checks.
  WalletRun r = Wallet({"stealth-new"}, "password1\npassword1\n");
  ASSERT_TRUE(r.status.Success()) << r.out;
  // Groups 1 and 2 are the public keys, 33 bytes in compressed form and therefore starting with 02
  // or 03; 3 and 4 are the 32-byte private keys; 5 is the place. They point into r.out, so r must
  // not be assigned again while m is in use.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(r.out, m,
                       // The password comes first, so no key is on the screen before it is safe.
                       std::regex("Set a password to encrypt your stealth keys: \n"
                                  "Confirm password: \n"
                                  "Stealth wallet created!\n\n"
                                  "View Public Key:   (0[23][0-9a-f]{64})\n"
                                  "Spend Public Key:  (0[23][0-9a-f]{64})\n\n"
                                  "View Private Key:  ([0-9a-f]{64})\n"
                                  "Spend Private Key: ([0-9a-f]{64})\n\n"
                                  "Share ONLY the public keys to receive private TAVIK.\n"
                                  "NEVER share the private keys!\n\n"
                                  "Keys saved to (.*)\n")))
      << r.out;
  // The wallet prints a pattern that covers the four files, not the name of one of them.
  EXPECT_EQ(m[5].str(), (WalletDir() / "stealth_*").string());
  // The public files hold the bare hex text without a newline, unlike the address file, which ends
  // in one.
  EXPECT_EQ(ReadAll(WalletDir() / "stealth_view_pub"), m[1].str());
  EXPECT_EQ(ReadAll(WalletDir() / "stealth_spend_pub"), m[2].str());
  // The public halves get the same narrow mode as the private ones, so the loop needs no
  // exception.
  for (const char* name : {"stealth_view_pub", "stealth_spend_pub", "stealth_view_priv", "stealth_spend_priv"}) {
    EXPECT_EQ(Mode(WalletDir() / name), 0600u) << name;
  }
  EXPECT_EQ(Mode(WalletDir()), 0700u);
  // The private files are keystores of the shown private keys.
  auto view = json::parse(ReadAll(WalletDir() / "stealth_view_priv"));
  EXPECT_EQ(view["version"], 1);
  // Two hex digits for each of 64 + 16 = 80 bytes, so 160 characters.
  EXPECT_EQ(view["encrypted_seed"].get<std::string>().size(), 2u * (64 + 16));

  // A second run keeps the first keys beside the new ones.
  WalletRun again = Wallet({"stealth-new"}, "password1\npassword1\n");
  ASSERT_TRUE(again.status.Success()) << again.out;
  std::smatch kept;
  // One suffix is printed for the whole set of files. Appended to the name of a file from the
  // first run, it must lead to the key shown then.
  ASSERT_TRUE(std::regex_search(again.out, kept,
                                std::regex("\nPrevious stealth key files kept with the suffix (\\.bak-\\d+)\n")))
      << again.out;
  EXPECT_EQ(ReadAll(WalletDir() / ("stealth_view_pub" + kept[1].str())), m[1].str());
}

TEST_F(WalletCliTest, StealthFolderThatCannotBeMadeIsReported) {
  // A plain file takes the folder's name, so making the folder fails whatever rights the test runs
  // with. A read-only folder would not stop a test run as root.
  std::ofstream(user_.Home() / ".orvane-wallet") << "a file where the folder should be";
  WalletRun r = Wallet({"stealth-new"}, "password1\npassword1\n");
  EXPECT_EQ(r.status.code, 1);
  auto lines = Lines(r.out);
  // The passwords are accepted first, so the prompts come before the error and it has to be looked
  // for in the last line.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Error saving stealth keys: mkdir ", 0), 0u) << r.out;
  // The message that the keys were saved must not appear when nothing could be written.
  EXPECT_EQ(r.out.find("Keys saved"), std::string::npos);
}

TEST_F(WalletCliTest, BalanceWithoutANode) {
  // The address is given, so the missing wallet does not matter and the connection is the first
  // thing that can fail. The rest of the message is the system's wording and is checked only for
  // the part that is expected.
  WalletRun r = Wallet({"balance", "0x0000000000000000000000000000000000000001"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out.rfind("Error: connection failed: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Connection refused"), std::string::npos) << r.out;
}

TEST_F(WalletCliTest, NodeQueriesThroughTheRpcClient) {
  // These are declared ahead of the node because its handler captures them by reference; being
  // destroyed in reverse order, they outlive it.
  const std::string fresh = "0x00000000000000000000000000000000000000f0";
  const std::string weird = "0x00000000000000000000000000000000000000f1";
  const std::string huge = "0x00000000000000000000000000000000000000f2";
  FakeRpcNode node([&](const json& req) {
    const std::string method = req.value("method", "");
    // The first parameter decides the answer. A request without parameters gives "" and falls
    // through to the ordinary replies instead of throwing.
    const std::string param = req["params"].empty() ? "" : req["params"][0].get<std::string>();
    if (method == "orvane_getBalance") {
      if (param == fresh) return FakeRpcNode::Result("0x0");
      // A JSON number where a hex string belongs: the wallet must name it as an invalid response
      // and not show 12 as a balance.
      if (param == weird) return FakeRpcNode::Result(12);
      // A hundred thousand digits. The wallet has to refuse such a number by its length, without
      // printing it.
      if (param == huge) return FakeRpcNode::Result("0x" + std::string(100000, 'f'));
      return FakeRpcNode::Result("0x14d1120d7b160000");  // 1.5 TAVIK
    }
    if (method == "orvane_getTransactionByHash") {
      // Escape codes that would clear the screen and write a line of the node's choosing.
      return FakeRpcNode::Failure("tx index not available\x1b[2J\nTransaction sent!");
    }
    return FakeRpcNode::Failure("unexpected " + method);
  });
  user_.rpc_url = node.url();
  const std::string upper = "0x00000000000000000000000000000000000000AB";
  const std::string hash = "0x" + std::string(64, '1');
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      // The address is shown as typed.
      {{"balance", upper}, 0,
       "Address: " + upper + "\nBalance: 1.500000 TAVIK\n         1500000000000000000 wei\n"},
      {{"balance", fresh}, 0, "Address: " + fresh + "\nBalance: 0.000000 TAVIK\n         0 wei\n"},
      {{"balance", weird}, 1, "Error: invalid response: not a hex quantity: 12\n"},
      {{"balance", huge}, 1, "Error: invalid response: number longer than 78 digits\n"},
      {{"tx", hash}, 1,
       "Error: RPC error: tx index not available\xef\xbf\xbd[2J\xef\xbf\xbdTransaction sent!\n"},
  };
  // In the last case both the escape character and the newline come out as U+FFFD, the bytes ef bf
  // bd. The node's text then stays on the error line and cannot pass for a "Transaction sent!"
  // line of the wallet.
  for (const auto& c : cases) {
    WalletRun r = Wallet(c.args);
    EXPECT_EQ(r.status.code, c.code) << r.out;
    EXPECT_EQ(r.out, c.out);
  }
  auto requests = node.requests();
  // Five cases, five requests: each command asks once, and even an answer it cannot use is not
  // asked for again.
  ASSERT_EQ(requests.size(), 5u);
  // The whole request is compared, with the address in the case it was typed in. The id is 1
  // because each run is a new process that starts counting afresh.
  EXPECT_EQ(requests[0], json::parse(R"({"id":1,"jsonrpc":"2.0","method":"orvane_getBalance","params":[")" +
                                     upper + R"("]})"));
  EXPECT_EQ(requests[4]["params"], json::array({hash}));
}

// tx shows what the node knows of a transaction in words: mined, pending or unknown.
TEST_F(WalletCliTest, TxShowsTheTransactionAsTheNodeKnowsIt) {
  const std::string hash = "0x" + std::string(64, 'a');
  const std::string from = "0x" + std::string(40, '1');
  const std::string to = "0x" + std::string(40, '2');
  const std::string zero = "0x" + std::string(40, '0');
  // Builds the node's reply to orvane_getTransactionByHash. A pending transaction has no height,
  // block hash or time, since it is in no block yet, so the wallet must not depend on those fields
  // being present.
  auto view = [&](bool pending, const std::string& recipient) {
    json v = {{"hash", hash},      {"from", from},
              {"to", recipient},   {"value", "250000000000000000"},
              {"nonce", 3},        {"gasLimit", 50000},
              {"gasPrice", 2},     {"data", "0x"},
              {"pending", pending}};
    if (!pending) {
      v["height"] = 12;
      v["blockHash"] = "0x" + std::string(64, 'b');
      v["timestamp"] = 1765840000;
    }
    return v;
  };
  // A receipt with nothing extra: contractAddress is null and there are no logs and no error, and
  // the expected output has no line for any of them.
  json success = {{"txHash", hash},        {"height", 12},      {"gasUsed", 21000},
                  {"success", true},       {"error", ""},       {"contractAddress", nullptr},
                  {"logs", json::array()}, {"returnData", "0x"}};
  // The opposite: a contract address, two logs and an error carrying an escape character, which
  // has to be printed as U+FFFD. Together with the zero recipient it is shown as a contract
  // creation.
  json failed = {{"txHash", hash},
                 {"height", 12},
                 {"gasUsed", 48000},
                 {"success", false},
                 {"error", "out of gas\u001b[2J"},
                 {"contractAddress", "0x" + std::string(40, 'c')},
                 {"logs", json::array({json::object(), json::object()})},
                 {"returnData", "0x"}};
  struct Case {
    const char* name;
    json tx;  // the reply to orvane_getTransactionByHash
    json receipt;
    int code;
    std::string out;
  } cases[] = {
      {"mined", FakeRpcNode::Result(view(false, to)), FakeRpcNode::Result(success), 0,
       "Transaction " + hash +
           "\n"
           "Status:        success\n"
           "Block:         12\n"
           "Confirmations: 4\n"
           "Time:          2025-12-15 23:06:40 UTC\n"
           "From:          " +
           from +
           "\n"
           "To:            " +
           to +
           "\n"
           "Amount:        0.25 TAVIK\n"
           "Fee:           0.000000000000042 TAVIK (21000 gas at 2 wei)\n"},
      {"failed creation", FakeRpcNode::Result(view(false, zero)), FakeRpcNode::Result(failed), 0,
       "Transaction " + hash +
           "\n"
           "Status:        failed\n"
           "Block:         12\n"
           "Confirmations: 4\n"
           "Time:          2025-12-15 23:06:40 UTC\n"
           "From:          " +
           from +
           "\n"
           "To:            (contract creation)\n"
           "Amount:        0.25 TAVIK\n"
           "Fee:           0.000000000000096 TAVIK (48000 gas at 2 wei)\n"
           "Contract:      0x" +
           std::string(40, 'c') +
           "\n"
           "Logs:          2\n"
           "Error:         out of gas\xef\xbf\xbd[2J\n"},
      {"pending", FakeRpcNode::Result(view(true, to)), FakeRpcNode::Failure("unexpected"), 0,
       "Transaction " + hash +
           "\n"
           "Status:        pending (in the node's pool)\n"
           "From:          " +
           from +
           "\n"
           "To:            " +
           to +
           "\n"
           "Amount:        0.25 TAVIK\n"
           "Fee:           at most 0.0000000000001 TAVIK (50000 gas at 2 wei)\n"},
      {"unknown", FakeRpcNode::Failure("transaction " + hash + " not found"),
       FakeRpcNode::Failure("unexpected"), 1, "Transaction " + hash + " not found\n"},
  };
  // The head block is 0xf = 15 and the transaction is in block 12, so 15 - 12 + 1 = 4
  // confirmations: its own block counts. A mined fee is gas used times price, 21000 * 2 = 42000
  // wei; a pending one can only be bounded by the gas limit, 50000 * 2 = 100000 wei.
  for (const auto& c : cases) {
    FakeRpcNode node([&](const json& req) {
      const std::string method = req.value("method", "");
      if (method == "orvane_getTransactionByHash") return c.tx;
      // The pending and unknown cases answer this with a failure, so what they print has to come
      // about without a receipt.
      if (method == "orvane_getReceipt") return c.receipt;
      if (method == "orvane_blockNumber") return FakeRpcNode::Result("0xf");
      return FakeRpcNode::Failure("unexpected " + method);
    });
    user_.rpc_url = node.url();
    WalletRun r = Wallet({"tx", hash});
    // The status tells whether the lookup worked, not the transaction: a failed one that was found
    // gives 0, an unknown one gives 1.
    EXPECT_EQ(r.status.code, c.code) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Everything typed is checked before a password is asked for or the node is called.
TEST_F(WalletCliTest, ArgumentsAreCheckedFirst) {
  // A wallet has to exist, otherwise send could stop at "No wallet found" and the order of the
  // checks would not show.
  user_.RecoverWallet(kPhrase24);
  FakeRpcNode node([](const json&) { return FakeRpcNode::Failure("nothing should be asked"); });
  user_.rpc_url = node.url();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"send", "0xdeadbeef", "0.1"}, "Invalid address: invalid address length: got 4, want 20\n"},
      {{"send", "0xzz", "0.1"}, "Invalid address: invalid hex: invalid byte: U+007A 'z'\n"},
      {{"send", kTo, "abc"}, "Invalid amount: abc (not a plain decimal number)\n"},
      {{"send", kTo, "1e3"}, "Invalid amount: 1e3 (not a plain decimal number)\n"},
      {{"send", kTo, "0.0000000000000000001"},
       "Invalid amount: 0.0000000000000000001 (below one wei)\n"},
      {{"send", kTo, "1.0000000000000000001"},
       "Invalid amount: 1.0000000000000000001 (more than 18 decimals)\n"},
      {{"send", kTo, "-1"}, "Invalid amount: -1 (amount must not be negative)\n"},
      {{"send", "--wait", kTo, "1e999"}, "Invalid amount: 1e999 (not a plain decimal number)\n"},
      {{"balance", "0x12"}, "Invalid address: invalid address length: got 1, want 20\n"},
      {{"tx", "0x12"}, "Invalid hash: invalid hash length: got 1, want 32\n"},
      {{"history", "0x12"}, "Invalid address: invalid address length: got 1, want 20\n"},
  };
  // The limits follow from the 18 decimals of a TAVIK: 0.0000000000000000001 is a tenth of a wei,
  // and 1.0000000000000000001 has a 19th decimal. Both are refused rather than rounded. 0xdeadbeef
  // is valid hex but only 4 bytes long.
  for (const auto& c : cases) {
    // A correct password is waiting on standard input. The exact comparison below still allows no
    // password prompt, so it was not asked for.
    WalletRun r = Wallet(c.args, "password1\n");
    EXPECT_EQ(r.status.code, 1) << r.out;
    EXPECT_EQ(r.out, c.out);
  }
  // One node serves the whole table, so this covers every case at once.
  EXPECT_TRUE(node.requests().empty());
}

TEST_F(WalletCliTest, BalanceOfTheWalletNeedsNoPassword) {
  const std::string address = user_.RecoverWallet(kPhrase24);
  FakeRpcNode node([](const json&) { return FakeRpcNode::Result("0x14d1120d7b160000"); });
  user_.rpc_url = node.url();
  const std::string shown = "Address: " + address + "\nBalance: 1.500000 TAVIK\n         1500000000000000000 wei\n";
  // No input is given, so a password prompt would show in the output and then fail at the end of
  // the input.
  WalletRun r = Wallet({"balance"});
  EXPECT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(r.out, shown);
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(node.requests()[0]["params"], json::array({address}));

  // A wallet made before the address file existed is unlocked, as it always was.
  fs::remove(WalletDir() / "address");
  r = Wallet({"balance"}, "password1\n");
  EXPECT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(r.out, "Enter wallet password: \n" + shown);

  // An address file that is not one is reported, not silently passed over.
  fs::create_symlink("/dev/zero", WalletDir() / "address");
  r = Wallet({"balance"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "Error: open " + (WalletDir() / "address").string() + ": is a symbolic link\n");
}

// What the scripted node answers to each transaction, whatever it contains. Finding it in the
// output and in the receipt queries shows that the wallet goes by the node's answer.
const std::string kSentHash = "0x" + std::string(64, 'e');

// A stand-in node for sends: a balance, a pending nonce, the answer to the transaction and,
// after some "not found" answers, to the receipt.
struct SendScript {
  std::string balance = "0x0e70660c45b2ad3";  // 1 TAVIK
  std::string nonce = "0x0";
  // The reply to orvane_sendRawTransaction. A test puts a failure here to play a node that refuses
  // the transaction.
  json sent = FakeRpcNode::Result(kSentHash);
  // How many receipt queries are answered with "key not found" before receipt is given out. The
  // wallet takes that answer as "not yet" and asks again.
  int receipt_misses = 0;
  // Given once the misses are used up. The default is an error that ends the wait at once, in
  // contrast to "key not found".
  json receipt = FakeRpcNode::Failure("tx index not available");
};

// The handler keeps its own copy of the script, so the caller may change or drop the original. The
// counter sits behind a shared_ptr because an atomic cannot be copied while a handler may be;
// copies then go on counting together. A method the script does not know gets a failure.
FakeRpcNode::Handler Scripted(const SendScript& script) {
  auto misses = std::make_shared<std::atomic<int>>(0);
  return [script, misses](const json& req) {
    const std::string method = req.value("method", "");
    if (method == "orvane_getBalance") return FakeRpcNode::Result(script.balance);
    if (method == "orvane_getTransactionCount") return FakeRpcNode::Result(script.nonce);
    if (method == "orvane_sendRawTransaction") return script.sent;
    if (method == "orvane_getReceipt") {
      // The value before the increment is compared: with receipt_misses = 2 the first two queries
      // see 0 and 1 and miss, and the third sees 2 and gets the receipt.
      if ((*misses)++ < script.receipt_misses) {
        return FakeRpcNode::Failure("receipt " + kSentHash + ": key not found");
      }
      return script.receipt;
    }
    return FakeRpcNode::Failure("unexpected " + method);
  };
}

// Block 12 and 21000 gas are the numbers that the expected "Block:" and "Gas used:" lines repeat.
json ReceiptView(bool success, const std::string& error) {
  return json{{"txHash", kSentHash}, {"height", 12}, {"gasUsed", 21000}, {"success", success},
              {"error", error}};
}

// Adds 1 for each request whose method matches. A request without a method counts as "" and so
// matches no real name.
size_t CountMethod(const FakeRpcNode& node, const std::string& method) {
  size_t n = 0;
  for (const auto& req : node.requests()) n += req.value("method", "") == method;
  return n;
}

TEST_F(WalletCliTest, SendSignsAndPostsTheTransfer) {
  const std::string from = user_.RecoverWallet(kPhrase24);
  SendScript script;
  // Not the default 0, so the check of the nonce in the decoded transaction shows that it was
  // taken from the node.
  script.nonce = "0x7";
  FakeRpcNode node(Scripted(script));
  user_.rpc_url = node.url();
  // In capitals: the output repeats the address as typed, while the decoded transaction gives it
  // in lower case, so the two expectations differ on purpose.
  const std::string to = "0xABCDEF0000000000000000000000000000000001";
  WalletRun r = Wallet({"send", to, "0.001"}, "password1\n");
  ASSERT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(r.out, "Enter wallet password: \nTransaction sent!\nFrom:    " + from + "\nTo:      " + to +
                       "\nAmount:  0.001 TAVIK\nTx Hash: " + kSentHash + "\n");

  // Two reads before signing, then the transaction.
  auto requests = node.requests();
  // The order matters as well as the number: funds first, then the nonce, which is part of what
  // gets signed, and the transaction last.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "orvane_getBalance");
  EXPECT_EQ(requests[0]["params"], json::array({from}));
  EXPECT_EQ(requests[1]["method"], "orvane_getTransactionCount");
  EXPECT_EQ(requests[1]["params"], json::array({from, "pending"}));
  EXPECT_EQ(requests[2]["method"], "orvane_sendRawTransaction");
  std::string raw = requests[2]["params"][0];
  ASSERT_EQ(raw.substr(0, 2), "0x");
  // HexDecode gets the digits without the 0x, which was checked just before.
  auto bytes = HexDecode(raw.substr(2));
  ASSERT_TRUE(bytes);
  auto tx = types::DecodeTx(*bytes);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->From.Hex(), from);
  EXPECT_EQ(tx->To.Hex(), "0xabcdef0000000000000000000000000000000001");
  ASSERT_TRUE(tx->Value);
  // 0.001 TAVIK is 0.001 * 10^18 = 10^15 wei. Compared as decimal text, so a conversion that went
  // through floating point and missed by a few wei would show.
  EXPECT_EQ(tx->Value->ToDecimal(), "1000000000000000");  // exactly 10^15
  EXPECT_EQ(tx->Nonce, 7u);
  EXPECT_EQ(tx->GasLimit, 21000u);
  // A price of 1 and a limit of 21000 are what make the 21000 wei that the funds check adds to an
  // amount in SendRefusals.
  EXPECT_EQ(tx->GasPrice, 1u);
  EXPECT_TRUE(tx->Data.empty());

  // Hashed and written under the wallet's own type numbering, hash first, and signed with
  // the phrase's key.
  types::TypeRegistry wallet_numbering;
  types::Hash hash = types::TxHash(wallet_numbering, *tx);
  // Encoding the decoded transaction again must reproduce the posted bytes, so nothing was lost or
  // added in decoding. The registry is the one TxHash has already used; keep these two calls in
  // this order.
  auto encoded = types::Encode(wallet_numbering, *tx);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, *bytes);
  // Comparing signatures for equality works because Sign gives the same signature each time for
  // the same key and hash.
  EXPECT_EQ(tx->Signature, crypto::Sign(KeyOf(kPhrase24), hash));
}

TEST_F(WalletCliTest, SendWaitsForTheReceipt) {
  const std::string from = user_.RecoverWallet(kPhrase24);
  // The part that is the same in each case: the transfer is reported as sent before the wait
  // begins, so a failed or unfinished wait still leaves the user with the hash.
  const std::string sent = "Enter wallet password: \nTransaction sent!\nFrom:    " + from + "\nTo:      " +
                           kTo + "\nAmount:  0.5 TAVIK\nTx Hash: " + kSentHash + "\n";
  struct Case {
    std::vector<std::string> args;
    int misses;
    json receipt;
    int code;
    std::string tail;
  } cases[] = {
      {{"send", "--wait", kTo, "0.5"},
       2,
       FakeRpcNode::Result(ReceiptView(true, "")),
       0,
       "Status:   success\nBlock:    12\nGas used: 21000\n"},
      {{"send", kTo, "0.5", "--wait"},
       0,
       FakeRpcNode::Result(ReceiptView(false, "out of gas\n")),
       1,
       "Status:   failed: out of gas\xef\xbf\xbd\nBlock:    12\nGas used: 21000\n"},
      // A node that cannot give receipts ends the wait at once.
      {{"send", "--wait", kTo, "0.5"},
       0,
       FakeRpcNode::Failure("tx index not available"),
       1,
       "Error waiting for receipt: RPC error: tx index not available\n"},
      // Time up: the transfer is sent and may still be mined; nothing suggests sending again.
      {{"send", "--wait=1", kTo, "0.5"},
       1000,
       {},
       1,
       "Still pending: no receipt within 1 s.\n"
       "The transfer was sent and may still be included in a later block.\n"
       "Tx Hash: " +
           kSentHash +
           "\n"
           "Check it with: orvane-wallet tx " +
           kSentHash + "\n"},
  };
  // A new node for each case, as the count of missed receipts lives in its handler. A receipt that
  // reports failure gives status 1 even though the transaction went out, and the newline in its
  // error text is printed as U+FFFD.
  for (const auto& c : cases) {
    SendScript script;
    script.receipt_misses = c.misses;
    script.receipt = c.receipt;
    FakeRpcNode node(Scripted(script));
    user_.rpc_url = node.url();
    WalletRun r = Wallet(c.args, "password1\n");
    EXPECT_EQ(r.status.code, c.code) << r.out;
    EXPECT_EQ(r.out, sent + c.tail);  // no progress line: the output is not a terminal
    // Two misses mean three queries, and after a final answer the wallet stops asking. In the
    // timeout case the count depends on how many polls fit into one second, so it is left out.
    if (c.misses < 1000) {
      EXPECT_EQ(CountMethod(node, "orvane_getReceipt"), static_cast<size_t>(c.misses + 1));
    }
    // The last thing asked of the node is the receipt of the hash it gave out, not of one worked
    // out locally.
    EXPECT_EQ(node.requests().back()["params"], json::array({kSentHash}));
  }
}

TEST_F(WalletCliTest, SendRefusals) {
  user_.RecoverWallet(kPhrase24);
  struct Case {
    std::string balance;
    json sent;
    std::string amount;
    std::string password;
    std::string out;
    // 1 where the node itself refuses, 0 where the wallet stops before sending.
    size_t transactions;  // sent to the node
  } cases[] = {
      // Funds are checked before the password is asked for, and shown exactly.
      {"0x0",
       {},
       "0.25",
       "password1",
       "Error: insufficient funds: have 0 TAVIK, need 0.250000000000021 TAVIK\n"
       "                           have 0 wei, need 250000000000021000 wei\n",
       0},
      // The whole balance leaves nothing for the gas.
      {"0x0e70660c45b2ad3",
       {},
       "1",
       "password1",
       "Error: insufficient funds: have 1 TAVIK, need 1.000000000000021 TAVIK\n"
       "                           have 1000000000000000000 wei, need 1000000000000021000 wei\n",
       0},
      // Six decimals would round both to 0.749000.
      {"0xa64fb8818c3dbf0",
       {},
       "0.749",
       "password1",
       "Error: insufficient funds: have 0.748999999999958 TAVIK, need 0.749000000000021 TAVIK\n"
       "                           have 748999999999958000 wei, need 749000000000021000 wei\n",
       0},
      {"0xzz",
       {},
       "1",
       "password1",
       "Error getting balance: invalid response: not a hex quantity: 0xzz\n",
       0},
      // The node's refusal, as it comes, with its escape codes made harmless.
      {"0x0e70660c45b2ad3", FakeRpcNode::Failure("nonce too low\x1b[1A\x1b[2K"), "0.5", "password1",
       "Enter wallet password: \nError sending: RPC error: nonce too "
       "low\xef\xbf\xbd[1A\xef\xbf\xbd[2K\n",
       1},
      {"0x0e70660c45b2ad3", FakeRpcNode::Failure("insufficient funds: have 5 want 6"), "0.5",
       "password1",
       "Enter wallet password: \nError sending: RPC error: insufficient funds: have 5 want 6\n", 1},
      {"0x0e70660c45b2ad3",
       {},
       "0.5",
       "wrong-password",
       "Enter wallet password: \nError: wrong password or corrupted keystore\n",
       0},
  };
  // A transfer needs the amount plus 21000 wei for gas. In the third case the balance is 0.749
  // TAVIK less 42000 wei and the need is 0.749 TAVIK plus 21000 wei, so it is 63000 wei short,
  // which is visible only when all the decimals are printed.
  for (const auto& c : cases) {
    SendScript script;
    script.balance = c.balance;
    // A case with {} leaves this null and keeps the default reply, a successful send. Those cases
    // stop earlier, so the reply is not used.
    if (!c.sent.is_null()) script.sent = c.sent;
    FakeRpcNode node(Scripted(script));
    user_.rpc_url = node.url();
    WalletRun r = Wallet({"send", kTo, c.amount}, c.password + "\n");
    EXPECT_EQ(r.status.code, 1) << r.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(CountMethod(node, "orvane_sendRawTransaction"), c.transactions) << r.out;
  }
}

// The whole road of a transfer against a real node.
TEST(WalletNodeTest, FaucetSendAndBalances) {
  testutil::TempDir datadir;
  const uint16_t port = testutil::FreeLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Port 0 lets the system choose the peer-to-peer port, which nobody here needs to know. The
  // JSON-RPC port is chosen beforehand because the wallet's URL contains it.
  auto node = Process::Start(ORVANE_NODE_BIN, {"-datadir", datadir.str(), "-listen", "127.0.0.1:0",
                                               "-rpc", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(node.has_value()) << node.error().message();
  // Until the node starts its JSON-RPC server this test has nothing to talk to; once the node
  // says it started one ("JSON-RPC server on", "RPC server listening on"), a node that does
  // not answer is a failure.
  wallet::RpcClient probe(url, 2s);
  // Looks for the part that both start messages have in common.
  auto rpc_started = [&] { return (*node)->Stderr().find("RPC server") != std::string::npos; };
  bool serving = false;
  const auto start = std::chrono::steady_clock::now();
  while (!serving) {
    serving = probe.Call("orvane_blockNumber", json::array()).has_value();
    // Waiting for the node is also the pause between two tries: it gives a value only if the
    // process ended within 200 ms.
    if (serving || (*node)->Wait(200ms)) break;  // answering, or the node ended
    auto waited = std::chrono::steady_clock::now() - start;
    // A node that has announced its server gets the full 60 s to answer. One that has not is given
    // up after 15 s, and the test is then skipped, not failed.
    if (waited > kTimeout || (waited > 15s && !rpc_started())) break;
  }
  if (!serving) {
    ASSERT_FALSE(rpc_started()) << "the JSON-RPC server started but does not answer\n"
                                << (*node)->Stderr();
    GTEST_SKIP() << "orvane-node does not serve JSON-RPC yet";
  }

  // Two separate home folders, so two independent wallets on the same node.
  WalletUser alice, bob;
  alice.rpc_url = bob.rpc_url = url;

  WalletRun made = alice.Wallet({"new"}, "password1\npassword1\n");
  ASSERT_TRUE(made.status.Success()) << made.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex("\nAddress: (0x[0-9a-f]{40})\n"))) << made.out;
  const std::string a = m[1].str();
  std::string phrase;
  // Matches a numbered word line such as "  10. abandon" and nothing else in the output, so the
  // phrase can be collected without relying on line positions.
  std::regex word("^ +\\d+\\. ([a-z]+)$");
  for (const auto& line : Lines(made.out)) {
    std::smatch w;
    if (std::regex_match(line, w, word)) phrase += (phrase.empty() ? "" : " ") + w[1].str();
  }
  // Bob first recovers Alice's phrase under another password: the address depends on the phrase
  // alone. He then recovers a phrase of his own over it, so that a and b differ for the transfers.
  WalletRun recovered = bob.Wallet({"recover"}, phrase + "\npassword2\npassword2\n");
  EXPECT_NE(recovered.out.find("Address: " + a + "\n"), std::string::npos) << recovered.out;
  const std::string b = bob.RecoverWallet(kPhrase24);

  auto faucet = wallet::RpcClient(url).Call("orvane_faucet", json::array({a}));
  ASSERT_TRUE(faucet) << faucet.error().message();
  // Runs the balance command every 500 ms until the expected text appears. When time runs out it
  // returns the last run instead of failing, so the caller's comparison shows what balance was
  // there.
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
  // Without an address the wallet's own is used, without a password.
  WalletRun own = alice.Wallet({"balance"});
  EXPECT_EQ(own.out, "Address: " + a +
                         "\nBalance: 1.000000 TAVIK\n         1000000000000000000 wei\n");

  WalletRun sent = alice.Wallet({"send", b, "0.25"}, "password1\n");
  ASSERT_TRUE(sent.status.Success()) << sent.out;
  std::smatch h;
  ASSERT_TRUE(std::regex_search(sent.out, h, std::regex("\nTx Hash: (0x[0-9a-f]{64})\n"))) << sent.out;

  // Bob's balance is awaited before Alice's is read. Once his has moved, the transfer is in a
  // block and hers has changed with it, so hers needs no polling.
  WalletRun received = wait_balance(b, "Balance: 0.250000 TAVIK\n");
  EXPECT_EQ(received.out, "Address: " + b + "\nBalance: 0.250000 TAVIK\n         250000000000000000 wei\n");
  // 1 TAVIK less 0.25 and 21000 wei of gas at price 1: six decimals, never rounded up.
  WalletRun rest = alice.Wallet({"balance", a});
  EXPECT_EQ(rest.out,
            "Address: " + a + "\nBalance: 0.749999 TAVIK\n         749999999999979000 wei\n");

  // The node keeps the transaction and its receipt under its hash.
  WalletRun tx = alice.Wallet({"tx", h[1].str()});
  EXPECT_EQ(tx.status.code, 0) << tx.out;
  for (const std::string& line : std::vector<std::string>{
           "Status:        success\n", "From:          " + a + "\n", "To:            " + b + "\n",
           "Amount:        0.25 TAVIK\n",
           std::string("Fee:           0.000000000000021 TAVIK (21000 gas at 1 wei)\n")}) {
    EXPECT_NE(tx.out.find(line), std::string::npos) << line << tx.out;
  }
  // The number keeps growing while blocks are made, so only its being at least 1 is checked, and
  // of the time only that it starts with 20.
  EXPECT_TRUE(
      std::regex_search(tx.out, std::regex("\nConfirmations: [1-9][0-9]*\nTime:          20")))
      << tx.out;

  // A send that waits for its block: exactly 10^15 wei arrive.
  WalletRun waited = alice.Wallet({"send", "--wait", b, "0.001"}, "password1\n");
  EXPECT_TRUE(waited.status.Success()) << waited.out;
  EXPECT_NE(waited.out.find("Status:   success\n"), std::string::npos) << waited.out;
  EXPECT_NE(waited.out.find("Gas used: 21000\n"), std::string::npos) << waited.out;
  // Read once without polling, as --wait returned only after the receipt was there: 0.25 + 0.001 =
  // 0.251.
  WalletRun more = bob.Wallet({"balance", b});
  EXPECT_EQ(more.out, "Address: " + b + "\nBalance: 0.251000 TAVIK\n         251000000000000000 wei\n");

  // Signal returns an error that is false when the signal was delivered, hence ASSERT_FALSE. The
  // node has to end by itself with status 0, as the restart below uses the same data folder.
  ASSERT_FALSE((*node)->Signal(SIGINT));
  auto status = (*node)->Wait(kTimeout);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->Success()) << status->String();

  // Restarted on its data folder, the node still has every balance and receipt.
  auto again = Process::Start(ORVANE_NODE_BIN, {"-datadir", datadir.str(), "-listen", "127.0.0.1:0",
                                                "-rpc", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE((*again)->WaitForStderr("JSON-RPC server on", kTimeout)) << (*again)->Stderr();
  WalletRun after = wait_balance(b, "Balance: 0.251000 TAVIK\n");
  EXPECT_EQ(after.out, more.out);
  WalletRun txAfter = alice.Wallet({"tx", h[1].str()});
  // Blocks made since then raise the number of confirmations, so that line is taken out of both
  // texts. Everything else must be the same after the restart.
  auto withoutConfirmations = [](const std::string& text) {
    return std::regex_replace(text, std::regex("Confirmations: \\d+\n"), "");
  };
  EXPECT_EQ(withoutConfirmations(txAfter.out), withoutConfirmations(tx.out));
  // Alice's history: the faucet's payment and her two sends, newest first.
  WalletRun history = alice.Wallet({"history"});
  EXPECT_EQ(history.status.code, 0) << history.out;
  const auto lines = Lines(history.out);
  ASSERT_EQ(lines.size(), 7u) << history.out;
  EXPECT_EQ(lines[0], "Address: " + a);
  EXPECT_NE(lines[1].find("0.001 TAVIK sent to " + b), std::string::npos) << history.out;
  EXPECT_NE(lines[3].find("0.25 TAVIK sent to " + b), std::string::npos) << history.out;
  EXPECT_EQ(lines[4], "         " + h[1].str());
  EXPECT_NE(lines[5].find("1 TAVIK received from 0x"), std::string::npos) << history.out;
  ASSERT_FALSE((*again)->Signal(SIGINT));
  auto stopped = (*again)->Wait(kTimeout);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_TRUE(stopped->Success()) << stopped->String();
}


// The contract walkthrough of the README on a rules-1 network of three validators and a
// follower, the wallet using the follower's JSON-RPC: deploy the token with constructor
// arguments, read a balance, transfer with send --call, read the Transfer events, see a
// revert's reason, and a gas estimate close to the gas used.
TEST(WalletNodeTest, ContractWalkthroughOnARules1Network) {
  // The follower gets an empty folder of its own, outside the one the testnet command fills for
  // the validators.
  testutil::TempDir dir, followerDir;
  const fs::path net = dir.path() / "net";
  std::string made;
  const auto testnet = testutil::RunTestnet(
      ORVANE_NODE_BIN, {"-validators", "3", "-period", "1", "-out", net.string()}, &made, kTimeout);
  ASSERT_TRUE(testnet.Success()) << testnet.String() << made;
  testutil::Testnet network(ORVANE_NODE_BIN, net);
  for (const char* n : {"node1", "node2", "node3"}) network.Add(n, (net / n).string());
  network.Add("follower", followerDir.str());
  for (auto& m : network.members()) ASSERT_OK(network.Start(m, kTimeout));
  // All four must have reached block 1, which shows that the validators agree and the follower
  // receives their blocks, before anything is sent through it.
  ASSERT_TRUE(network.WaitHeight({"node1", "node2", "node3", "follower"}, 1, kTimeout)) << network.Logs();
  const testutil::TestnetMember& follower = *network.Find("follower");
  const std::string url = "http://127.0.0.1:" + std::to_string(follower.rpcPort) + "/";

  WalletUser alice;
  alice.rpc_url = url;
  const std::string a = alice.RecoverWallet(kPhrase24);
  // Only the first validator runs the network's faucet; the payment reaches the follower in a
  // block.
  json paid = network.Call(*network.Find("node1"), "orvane_faucet", json::array({a}));
  ASSERT_TRUE(paid.contains("result")) << paid.dump() << network.Logs();
  // A direct client beside the wallet, for the gas estimate, which is wanted as a number.
  wallet::RpcClient rpc(url);
  bool funded = false;
  for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
       !funded && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(300ms)) {
    funded = alice.Wallet({"balance"}).out.find("Balance: 1.000000 TAVIK") != std::string::npos;
  }
  ASSERT_TRUE(funded) << network.Logs();

  const std::string token = (testutil::TestDataDir() / "contracts" / "Token.json").string();
  // --args takes words up to the next option, so it stands last with its three values. "Demo
  // Token" has to arrive as one argument, space included.
  WalletRun deployed = alice.Wallet(
      {"deploy", token, "--wait", "--args", "Demo Token", "DEMO", "1000000"}, "password1\n");
  ASSERT_TRUE(deployed.status.Success()) << deployed.out << network.Logs();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(deployed.out, m,
                                std::regex("\nContract address: (0x[0-9a-f]{40})\n")))
      << deployed.out;
  // Copied out, as m is matched again against another output further down.
  const std::string contract = m[1].str();

  // args is taken by value, so putting "call" and the contract in front changes the lambda's own
  // copy.
  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"call", contract});
    return alice.Wallet(args);
  };
  // The constructor gave the whole supply to the deployer. The result is printed as a plain
  // integer, without the decimals of TAVIK.
  EXPECT_EQ(call({"balanceOf(address)(uint256)", a}).out, "1000000\n");
  EXPECT_EQ(call({"name()(string)"}).out, "Demo Token\n");

  const std::string b = "0x2222222222222222222222222222222222222222";
  EXPECT_EQ(call({"balanceOf(address)(uint256)", b}).out, "0\n");
  // The call data by hand: the selector of transfer(address,uint256), the address filled up with
  // 24 zero digits to 32 bytes, then the amount as a 32-byte number, 0xfa = 250. It must describe
  // the same call as the send below, or the two gas figures cannot be compared.
  const std::string transfer =
      "0xa9059cbb000000000000000000000000" + b.substr(2) +
      "00000000000000000000000000000000000000000000000000000000000000fa";
  // Asked for before the transfer, while b holds no tokens. In the EVM writing a balance that was
  // zero costs more than changing one, so an estimate made afterwards would be for a cheaper call.
  auto estimate = rpc.Call("orvane_estimateGas",
                           json::array({{{"from", a}, {"to", contract}, {"data", transfer}}}));
  ASSERT_TRUE(estimate) << estimate.error().message();
  // The leading 0x is cut off and the rest read as base 16.
  const uint64_t estimated = std::stoull(estimate->get<std::string>().substr(2), nullptr, 16);

  // The amount is 0 because the tokens move through the call data, not as TAVIK. --call comes last
  // since its list runs to the next option.
  WalletRun sent = alice.Wallet({"send", contract, "0", "--wait", "--call",
                                 "transfer(address,uint256)", b, "250"},
                                "password1\n");
  ASSERT_TRUE(sent.status.Success()) << sent.out;
  ASSERT_TRUE(std::regex_search(sent.out, m, std::regex("\nGas used: (\\d+)\n"))) << sent.out;
  const uint64_t used = std::stoull(m[1].str());
  EXPECT_EQ(call({"balanceOf(address)(uint256)", b}).out, "250\n");
  // 1000000 - 250 = 999750: the sender's side of the same transfer.
  EXPECT_EQ(call({"balanceOf(address)(uint256)", a}).out, "999750\n");
  // The estimate made before the transfer was within 10 % of what it used.
  EXPECT_GE(estimated, used) << estimated << " vs " << used;
  // Integer arithmetic that rounds down: for 50001 gas used the limit is 55001. The line above
  // sets the lower bound, as an estimate below the use would let the transaction run out of gas.
  EXPECT_LE(estimated, used * 11 / 10) << estimated << " vs " << used;

  // The event is given with its parameter names and indexed marks because the decoder needs both:
  // names for the output, and the marks to know which values are in the topics and which in the
  // data.
  WalletRun logs = alice.Wallet(
      {"logs", contract, "--event", "Transfer(address indexed from,address indexed to,uint256 value)"});
  ASSERT_TRUE(logs.status.Success()) << logs.out;
  EXPECT_NE(logs.out.find("  Transfer(from: 0x0000000000000000000000000000000000000000, to: " + a +
                          ", value: 1000000)\n"),
            std::string::npos)
      << logs.out;
  EXPECT_NE(logs.out.find("  Transfer(from: " + a + ", to: " + b + ", value: 250)\n"),
            std::string::npos)
      << logs.out;
  // Exactly two: the creation of the supply, shown as a transfer from the zero address, and the
  // transfer of 250.
  EXPECT_NE(logs.out.find("\n2 logs\n"), std::string::npos) << logs.out;

  // b never allowed anyone to spend its tokens, so the contract reverts. As a read-only call this
  // costs nothing and needs no password; the wallet prints the contract's reason and returns 1.
  WalletRun reverted = call({"transferFrom(address,address,uint256)(bool)", b, a, "1"});
  EXPECT_EQ(reverted.status.code, 1);
  EXPECT_EQ(reverted.out, "Reverted: allowance exceeded\n");

  // Every validator and the follower stop cleanly.
  for (auto& m : network.members()) {
    // The members are stopped one after the other, each awaited before the next is signalled, so
    // the later ones must also end cleanly when their peers have already gone.
    ASSERT_FALSE(m.proc->Signal(SIGINT));
    auto status = m.proc->Wait(kTimeout);
    ASSERT_TRUE(status.has_value()) << m.name << ": " << status.error().message();
    EXPECT_TRUE(status->Success()) << m.name << ": " << status->String();
    m.proc.reset();
  }
}

}  // namespace
}  // namespace orvane
