/*
 * Fixes the grammar of the node's command line, which differs from the wallet's: one or two dashes
 * are equal, a value may follow as the next argument or after "=", and parsing ends at the first
 * argument that is not an option. ParseNodeFlags returns either the filled-in flags or an error,
 * and requests for help or the version arrive as errors too, marked ErrHelp and ErrVersion. The
 * usage text and the effect of some flags on the Config are checked as well.
 */
#include "config/flags.hpp"

#include "config/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::config {
namespace {

using Args = std::vector<std::string>;

TEST(FlagsTest, DefaultsWithoutOptions) {
  auto f = ParseNodeFlags({});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->DataDir, "./data");
  EXPECT_EQ(f->Listen, ":30303");
  EXPECT_EQ(f->SeedNodes, "");
  EXPECT_EQ(f->RPC, ":8545");
  EXPECT_TRUE(f->Args.empty());
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    Args args;
    std::string datadir, listen, seeds, rpc;
    // What is left after parsing stops. A "--" is dropped from it, while a lone "-" or the first
    // plain word is kept as its first element.
    Args rest;
  } cases[] = {
      {{"-datadir", "x"}, "x", ":30303", "", ":8545", {}},
      {{"-datadir=x"}, "x", ":30303", "", ":8545", {}},
      {{"--datadir", "x"}, "x", ":30303", "", ":8545", {}},
      {{"--listen=:4000"}, "./data", ":4000", "", ":8545", {}},
      {{"-seed-nodes", "a:1, ,b:2"}, "./data", ":30303", "a:1, ,b:2", ":8545", {}},
      {{"-rpc", "127.0.0.1:0"}, "./data", ":30303", "", "127.0.0.1:0", {}},
      // The value is the next argument even when it looks like an option.
      {{"-datadir", "-listen"}, "-listen", ":30303", "", ":8545", {}},
      // After "=", everything is the value, further "=" and an empty value included.
      {{"-listen=a=b"}, "./data", "a=b", "", ":8545", {}},
      {{"-datadir="}, "", ":30303", "", ":8545", {}},
      // The last occurrence wins.
      {{"-datadir", "a", "-datadir", "b"}, "b", ":30303", "", ":8545", {}},
      // Parsing stops at the first non-option, at a lone "-", and after "--".
      {{"-datadir", "x", "run", "-bogus"}, "x", ":30303", "", ":8545", {"run", "-bogus"}},
      {{"-", "-listen", "y"}, "./data", ":30303", "", ":8545", {"-", "-listen", "y"}},
      {{"--", "-listen", "y"}, "./data", ":30303", "", ":8545", {"-listen", "y"}},
  };
  // Each row states all four options, so a value that lands in the wrong field shows up too. The
  // first argument labels failures, which requires every row to have at least one.
  for (const Case& c : cases) {
    auto f = ParseNodeFlags(c.args);
    ASSERT_TRUE(f.has_value()) << c.args[0] << ": " << f.error().message();
    EXPECT_EQ(f->DataDir, c.datadir) << c.args[0];
    EXPECT_EQ(f->Listen, c.listen) << c.args[0];
    EXPECT_EQ(f->SeedNodes, c.seeds) << c.args[0];
    EXPECT_EQ(f->RPC, c.rpc) << c.args[0];
    EXPECT_EQ(f->Args, c.rest) << c.args[0];
  }
}

TEST(FlagsTest, Errors) {
  struct Case {
    Args args;
    // Names are reported with a single dash even if two were typed, whereas syntax errors quote
    // the argument as given. Matching is case-sensitive, so -Listen is unknown although -listen
    // exists.
    std::string want;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-datadir", "x", "-Listen", ":1"}, "flag provided but not defined: -Listen"},
      {{"-datadir"}, "flag needs an argument: -datadir"},
      {{"-listen", "x", "--rpc"}, "flag needs an argument: -rpc"},
      {{"---datadir", "x"}, "bad flag syntax: ---datadir"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    auto f = ParseNodeFlags(c.args);
    ASSERT_FALSE(f.has_value()) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
    // A caller can tell a real mistake from a request for help only by this mark.
    EXPECT_FALSE(Is(f.error(), ErrHelp));
  }
}

TEST(FlagsTest, HelpIsRequestedByHAndHelp) {
  // The last form shows that valid options before -h do not hide it.
  for (Args args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"},
                    Args{"-datadir", "x", "-h"}}) {
    auto f = ParseNodeFlags(args);
    ASSERT_FALSE(f.has_value()) << args.back();
    EXPECT_TRUE(Is(f.error(), ErrHelp)) << f.error().message();
  }
}

// Compared character by character, including the tab before each description, so a new option,
// another default or a reworded description has to be changed here as well. Empty defaults are
// shown as "default: none", others in quotes.
TEST(FlagsTest, UsageListsEveryFormAndEveryOptionWithItsDefault) {
  EXPECT_EQ(
      NodeUsage(),
      "Usage of orvane-node:\n"
      "  orvane-node [options]                   run a node\n"
      "  orvane-node testnet -validators N -out DIR [-period S] [-rules 0|1]\n"
      "                                          write a network's genesis and data folders\n"
      "  orvane-node help | version              the same as -help and -version\n"
      "Options:\n"
      "  -datadir string\n"
      "    \tdata directory (default \"./data\")\n"
      "  -genesis string\n"
      "    \tgenesis file of the network to join; without one, the node's own chain (default: "
      "none)\n"
      "  -listen string\n"
      "    \tP2P listen address (default \":30303\")\n"
      "  -period string\n"
      "    \tseconds between blocks of the node's own chain (a network's genesis sets its own) "
      "(default \"5\")\n"
      "  -rpc string\n"
      "    \tJSON-RPC listen address (default \":8545\")\n"
      "  -seed-nodes string\n"
      "    \tcomma-separated seed node addresses (host:port) (default: none)\n"
      "  -web string\n"
      "    \tweb listener address: metrics, health and block explorer (\"\": none) "
      "(default \"127.0.0.1:8580\")\n"
      "  -version\n"
      "    \tprint the version and exit\n");
}

TEST(FlagsTest, GenesisAndPeriod) {
  auto f = ParseNodeFlags(Args{"-genesis", "net/genesis.json", "-period=2"});
  ASSERT_TRUE(f.has_value());
  const Config c = ConfigFromFlags(*f);
  EXPECT_EQ(c.GenesisFile, "net/genesis.json");
  EXPECT_EQ(c.BlockTime, std::chrono::seconds(2));
  // Without -period the block time falls back to 5 seconds, the same as DefaultConfig gives.
  EXPECT_EQ(ConfigFromFlags(*ParseNodeFlags({})).BlockTime, std::chrono::seconds(5));
  // Both neighbours of the accepted range 1 to 3600 are here, 0 and 3601, along with a negative
  // number, a fraction and plain text.
  for (const char* bad : {"0", "-1", "1.5", "x", "3601"}) {
    auto r = ParseNodeFlags(Args{"-period", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("invalid value \"") + bad + "\" for flag -period: want whole seconds from 1 to 3600");
  }
}

TEST(FlagsTest, WebAndVersion) {
  auto f = ParseNodeFlags({});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Web, "127.0.0.1:8580");
  // An empty value given explicitly replaces the default address; the usage text defines it as no
  // web listener.
  f = ParseNodeFlags(Args{"-web", ""});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Web, "");
  EXPECT_EQ(ConfigFromFlags(*ParseNodeFlags(Args{"-web=127.0.0.1:9"})).WebAddr, "127.0.0.1:9");
  // Like help, the version request ends parsing with an error of its own kind, also after other
  // options.
  for (Args args : {Args{"-version"}, Args{"--version"}, Args{"-datadir", "x", "-version"}}) {
    auto v = ParseNodeFlags(args);
    ASSERT_FALSE(v.has_value()) << args.back();
    EXPECT_TRUE(Is(v.error(), ErrVersion)) << v.error().message();
  }
  // It takes no value.
  EXPECT_EQ(ParseNodeFlags(Args{"-version=1"}).error().message(), "flag provided but not defined: -version");
}

}  // namespace
}  // namespace orvane::config
