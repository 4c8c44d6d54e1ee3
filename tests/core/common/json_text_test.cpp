#include "core/common/json_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orvane {
namespace {

constexpr JsonStyle kPlain{};
constexpr JsonStyle kTerminal{.terminalSafe = true};
constexpr JsonStyle kPeer{.escapeReplacement = false};

std::string Str(std::string_view s, const JsonStyle& style) {
  std::string out;
  AppendJsonString(out, s, style);
  return out;
}

// The styles agree on everything but the escapes each one names.
TEST(JsonTextTest, StringStylesDifferOnlyWhereNamed) {
  struct Case {
    std::string in;
    const char* plain;
    const char* terminal;
    const char* peer;
  } cases[] = {
      {"<b>&\"\\", R"("\u003cb\u003e\u0026\"\\")", R"("\u003cb\u003e\u0026\"\\")",
       R"("\u003cb\u003e\u0026\"\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f\x01", R"("\b\f\u0001")", R"("\u0008\u000c\u0001")", R"("\b\f\u0001")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")", "\"\x7f\""},
      {"\xc2\x9b[2J", "\"\xc2\x9b[2J\"", R"("\u009b[2J")", "\"\xc2\x9b[2J\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"\xff", R"("\ufffd")", R"("\ufffd")", "\"\xef\xbf\xbd\""},
      // A cut sequence: one replacement per byte, or one for the whole run.
      {"\xe2\x80!", R"("\ufffd\ufffd!")", R"("\ufffd\ufffd!")", "\"\xef\xbf\xbd!\""},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")", "\"\xef\xbf\xbd\""},
      // A surrogate's second byte does not fit its lead: each byte is a run of its own.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.in, kPlain), c.plain) << c.in;
    EXPECT_EQ(Str(c.in, kTerminal), c.terminal) << c.in;
    EXPECT_EQ(Str(c.in, kPeer), c.peer) << c.in;
  }
}

// The peers' style is byte for byte what their JSON library writes, with the HTML specials
// and the script line ends escaped after it, for any input at all.
TEST(JsonTextTest, PeerStyleMatchesTheLibraryOnAnyBytes) {
  auto library = [](const std::string& s) {
    std::string dumped =
        nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    for (size_t i = 0; i < dumped.size(); ++i) {
      const char c = dumped[i];
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
                 (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
        out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::mt19937 rng(7);
  // Bytes drawn mostly from the ones that start, continue or break UTF-8 sequences.
  const uint8_t interesting[] = {0x00, 0x08, 0x1f, '"',  '<',  '&',  'a',  0x7f, 0x80,
                                 0x8f, 0x9f, 0xa0, 0xa8, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 20000; ++n) {
    std::string s(rng() % 12, '\0');
    for (auto& c : s) {
      c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : interesting[rng() % sizeof interesting]);
    }
    ASSERT_EQ(Str(s, kPeer), library(s)) << testing::PrintToString(s);
  }
}

TEST(JsonTextTest, ValuesCompactIndentedAndAsDoubles) {
  const nlohmann::json v = {
      {"b", 9007199254740993ull}, {"a", {1, "x", nullptr}}, {"e", nlohmann::json::object()}};
  std::string compact;
  AppendJson(compact, v);
  EXPECT_EQ(compact, R"({"a":[1,"x",null],"b":9007199254740993,"e":{}})");

  std::string wallet;
  AppendJson(wallet, v, JsonStyle{.integersAsDoubles = true, .indent = 2});
  EXPECT_EQ(wallet,
            "{\n  \"a\": [\n    1,\n    \"x\",\n    null\n  ],\n  \"b\": 9007199254740992,\n"
            "  \"e\": {}\n}");
}

}  // namespace
}  // namespace orvane
