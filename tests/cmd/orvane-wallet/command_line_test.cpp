/*
 * Checks the wallet's command line at two levels. The first two tests drive ParseCommandLine with
 * small option tables of their own and pin how arguments split into positionals and options, and
 * how mistakes of shape become ErrUsage. The others call the parsers of deploy, call, send and
 * logs, which sit a level higher and also judge the values: a bad one must give an error that
 * names the argument and is not ErrUsage. The last two tests look at the bytes and amounts that a
 * successful parse hands on.
 */
#include "cmd/orvane-wallet/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/abi/signature.hpp"
#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::wallet {
namespace {

// Only the last byte is non-zero, so the padded word expected in the send test is easy to
// recognise.
const std::string kAddr = "0x00000000000000000000000000000000000000aa";

// The deploy cases rely on this artifact's constructor taking (string,string,uint256), the last
// parameter being named initialSupply; a different Token.json would change the expected messages
// and the encoded size.
std::string TokenFile() { return (testutil::TestDataDir() / "contracts" / "Token.json").string(); }

TEST(CommandLineTest, OptionsAnywhere) {
  // One option of each arity. The extra true on --wait lets a flag carry an optional "=value", as
  // in "--wait=7"; without it a flag refuses one, which the next test shows with "--force=yes".
  static constexpr OptionDef kOptions[] = {{"--gas", Arity::kValue},
                                          {"--args", Arity::kValues},
                                          {"--wait", Arity::kFlag, true}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positionals;
    std::vector<std::string> gas;
    // Expected values of --args. The list runs up to the next option, so in "a --args 1 -2 x
    // --wait b" it takes 1, -2 and x, and b is positional again because --wait does not take the
    // argument after it.
    std::vector<std::string> list;
    bool wait;
  } cases[] = {
      {{"a", "b", "--gas", "5"}, {"a", "b"}, {"5"}, {}, false},
      {{"--gas", "5", "a", "b"}, {"a", "b"}, {"5"}, {}, false},
      {{"a", "--gas=5", "b"}, {"a", "b"}, {"5"}, {}, false},
      {{"a", "--args", "1", "-2", "x", "--wait", "b"}, {"a", "b"}, {}, {"1", "-2", "x"}, true},
      {{"--wait=7", "a", "--args", "1"}, {"a"}, {}, {"1"}, true},
      // After "--" everything is positional, options' look-alikes too.
      {{"a", "--", "--gas", "5"}, {"a", "--gas", "5"}, {}, {}, false},
      // A single dash is a value: negative numbers need no escape.
      {{"-5", "a"}, {"-5", "a"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto line = ParseCommandLine(c.args, kOptions);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(line->positionals, c.positionals);
    // An option that was not given reads as an empty list, so {} in the table also means absent.
    // Single-valued options are stored as a list of one.
    auto values = [&](const char* name) {
      auto it = line->options.find(name);
      return it == line->options.end() ? std::vector<std::string>{} : it->second;
    };
    EXPECT_EQ(values("--gas"), c.gas);
    EXPECT_EQ(values("--args"), c.list);
    EXPECT_EQ(line->Has("--wait"), c.wait);
  }
}

TEST(CommandLineTest, ShapeErrorsAreUsage) {
  // Unlike the node's flags, a wallet option does not swallow a following option as its value, so
  // "--gas --force" fails, and a repeated option is refused instead of the last one winning.
  static constexpr OptionDef kOptions[] = {{"--gas", Arity::kValue},
                                          {"--force", Arity::kFlag},
                                          {"--args", Arity::kValues}};
  struct Case {
    std::vector<std::string> args;
    // Compared whole. The ": usage" at the end comes with the ErrUsage that the message wraps.
    std::string error;
  } cases[] = {
      {{"--nope"}, "unknown option --nope: usage"},
      {{"a", "--gas"}, "option --gas needs a value: usage"},
      {{"--gas", "--force"}, "option --gas needs a value: usage"},
      {{"--gas", "1", "--gas", "2"}, "option --gas given twice: usage"},
      {{"--force=yes"}, "option --force takes no value: usage"},
      {{"--args", "--force"}, "option --args needs a value: usage"},
  };
  for (const auto& c : cases) {
    auto line = ParseCommandLine(c.args, kOptions);
    ASSERT_FALSE(line) << c.error;
    EXPECT_TRUE(Is(line.error(), ErrUsage));
    EXPECT_EQ(line.error().message(), c.error);
  }
}

// Every value a contract command takes is checked before the wallet asks for anything, and a
// bad one is named.
TEST(CommandLineTest, ContractCommandErrorsNameTheArgument) {
  const std::string token = TokenFile();
  // Where the file comes last, a "--" stands before it: --args takes everything up to the next
  // option, so the path would otherwise count as a fourth constructor argument. The same holds for
  // the address and amount that follow a --call list.
  struct Case {
    const char* command;
    std::vector<std::string> args;
    std::string error;  // empty: accepted; "usage": a shape error
  } cases[] = {
      {"deploy", {token, "--args", "Tok", "TK", "1000", "--wait"}, ""},
      {"deploy", {"--gas", "300000", "--args", "Tok", "TK", "1000", "--", token}, ""},
      {"deploy", {token, "--args", "Tok", "TK"},
       "Invalid --args: want 3 arguments (string,string,uint256), got 2"},
      {"deploy", {token, "--args", "Tok", "TK", "-1"},
       "Invalid --args: argument 3 (uint256 initialSupply): -1 is out of range"},
      {"deploy", {token, "--args", "a", "b", "1", "--gas", "lots"},
       "Invalid --gas: \"lots\" is not a whole number of gas from 1 to 2^63-1"},
      {"deploy", {token, "--args", "a", "b", "1", "--value", "1.5x"},
       "Invalid --value: 1.5x (not a plain decimal number)"},
      {"deploy", {token, "--args", "a", "b", "1", "--wait=0"}, "usage"},
      {"deploy", {"/nonexistent/x.json"}, "Invalid file: read /nonexistent/x.json: "},
      {"deploy", {}, "usage"},
      {"call", {kAddr, "balanceOf(address)(uint256)", kAddr}, ""},
      {"call", {"balanceOf(address)(uint256)", "--from", kAddr, kAddr, kAddr}, "Invalid contract: "},
      {"call", {kAddr, "balanceOf(address)(uint256)", "0x12"},
       "Invalid arguments: argument 1 (address): "},
      {"call", {kAddr, "balanceOf(adress)"}, "Invalid signature: "},
      {"call", {kAddr, "f(uint8)", "300"}, "Invalid arguments: argument 1 (uint8): 300 is out of range"},
      {"call", {kAddr}, "usage"},
      {"send", {kAddr, "0", "--call", "transfer(address,uint256)", kAddr, "5"}, ""},
      {"send", {"--call", "transfer(address,uint256)", kAddr, "5", "--gas", "90000", "--",
                kAddr, "0"}, ""},
      {"send", {kAddr, "0", "--call", "transfer(address,uint256)", kAddr},
       "Invalid --call: want 2 arguments (address,uint256), got 1"},
      {"send", {kAddr, "0", "--data", "0xabc"}, "Invalid --data: odd number of hex digits"},
      {"send", {kAddr, "0", "--data", "0x12", "--call", "f()"}, "usage"},
      {"send", {"0x12", "1", "--data", "0x12"}, "Invalid address: "},
      {"send", {kAddr, "1e5", "--data", "0x12"}, "Invalid amount: 1e5 (not a plain decimal number)"},
      {"logs", {kAddr, "--event", "Transfer(address,address,uint256)", "--from", "5"}, ""},
      {"logs", {"--to", "latest", kAddr}, ""},
      {"logs", {kAddr, "--from", "five"},
       "Invalid --from: \"five\" is not a block height (a number or \"latest\")"},
      {"logs", {kAddr, "--from", "9", "--to", "3"}, "Invalid --from: 9 is above --to 3"},
      {"logs", {kAddr, "--event", "Transfer(addr)"}, "Invalid --event: "},
  };
  for (const auto& c : cases) {
    const std::string command = c.command;
    // Stays empty, and so tests false, when the parser succeeds. Each command's result is held in
    // its own branch, and only the error is carried out to the shared checks below.
    Error err;
    if (command == "deploy") {
      auto r = ParseDeployArgs(c.args);
      if (!r) err = r.error();
    } else if (command == "call") {
      auto r = ParseCallArgs(c.args);
      if (!r) err = r.error();
    } else if (command == "send") {
      auto r = ParseSendArgs(c.args);
      if (!r) err = r.error();
    } else {
      // Reached for every name other than the three above, so a misspelled command in the table
      // would be run as logs.
      auto r = ParseLogsArgs(c.args);
      if (!r) err = r.error();
    }
    std::string context = command;
    for (const auto& a : c.args) context += " " + a;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << context << ": " << err.message();
    } else if (c.error == "usage") {
      EXPECT_TRUE(err && Is(err, ErrUsage)) << context << ": " << err.message();
    } else {
      // The expected text is only a prefix, which lets a row stop before details such as the
      // system's reason for a failed file read. ErrUsage is ruled out because the shape was fine
      // and only a value was bad.
      ASSERT_TRUE(err) << context;
      EXPECT_FALSE(Is(err, ErrUsage)) << context;
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << context;
    }
  }
}

TEST(CommandLineTest, DeployEncodesTheConstructorAfterTheCode) {
  auto args = ParseDeployArgs(std::vector<std::string>{
      "--args", "Tok", "TK", "1000", "--value", "0.5", "--gas", "400000", "--", TokenFile()});
  ASSERT_TRUE(args) << args.error().message();
  const auto& code = args->artifact.bytecode;
  // Must hold before the comparison below, which reads code.size() bytes from data and would run
  // past the end of a shorter buffer.
  ASSERT_GT(args->data.size(), code.size());
  EXPECT_TRUE(std::equal(code.begin(), code.end(), args->data.begin()));
  // Three heads, then the two strings' lengths and words: 7 words.
  EXPECT_EQ(args->data.size() - code.size(), 7u * 32);
  // The value is scaled by 18 decimals: 0.5 becomes 5 * 10^17.
  EXPECT_EQ(args->value.ToDecimal(), "500000000000000000");
  EXPECT_EQ(args->gas, 400000u);
  EXPECT_FALSE(args->wait);
}

// Options stand between the two positionals here: the address comes first and the amount last,
// after --gas has taken its single value. The --call list ends at "--wait=30", leaving the
// signature and its two arguments.
TEST(CommandLineTest, SendCallEncodesSelectorAndArguments) {
  auto args = ParseSendArgs(std::vector<std::string>{
      kAddr, "--call", "transfer(address,uint256)", kAddr, "5", "--wait=30", "--gas", "70000",
      "0.25"});
  ASSERT_TRUE(args) << args.error().message();
  ASSERT_TRUE(args->data);
  // Four selector bytes, then one 32-byte word for each argument, 68 bytes in all. Both values are
  // padded on the left.
  EXPECT_EQ(HexEncode(*args->data),
            "a9059cbb"
            "00000000000000000000000000000000000000000000000000000000000000aa"
            "0000000000000000000000000000000000000000000000000000000000000005");
  // The amount is kept as typed, not as a scaled number.
  EXPECT_EQ(args->amount_text, "0.25");
  EXPECT_EQ(args->wait, std::chrono::seconds(30));
  EXPECT_EQ(args->gas, 70000u);
}

}  // namespace
}  // namespace orvane::wallet
