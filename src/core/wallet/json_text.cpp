#include "core/wallet/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/utf8.hpp"

namespace orvane::wallet {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control characters are escaped, DEL too, so no text in a reply can act on a terminal.
          if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    size_t len = DecodeUtf8(s, i, &code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029 || (code >= 0x80 && code <= 0x9f)) {
      // Valid JSON, but U+2028 and U+2029 end lines in script text, and a terminal may act
      // on the C1 controls (U+009B starts an escape sequence).
      AppendUnicodeEscape(out, code);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

// Shortest round-trip digits, written in plain notation: 2^64 is "18446744073709552000",
// not its exact "18446744073709551616".
std::string PlainDecimal(double f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int int_digits = exp + 1;  // digits before the point
  if (int_digits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-int_digits), '0');
    out += digits;
  } else if (static_cast<size_t>(int_digits) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(int_digits) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(int_digits));
    out += '.';
    out += digits.substr(static_cast<size_t>(int_digits));
  }
  return out;
}

void AppendNumber(std::string& out, double f) {
  double abs = std::fabs(f);
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) {
    out += PlainDecimal(f);
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  // "1e-07" reads better as "1e-7"; positive exponents keep two digits.
  size_t n = text.size();
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

void Append(std::string& out, const nlohmann::json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      AppendNumber(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out += "null";  // never produced by the parser
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Append(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {  // std::map: ascending byte order
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, key);
        out += indent == 0 ? ":" : ": ";
        Append(out, e, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string JsonCompact(const nlohmann::json& value) {
  std::string out;
  Append(out, value, 0, 0);
  return out;
}

std::string JsonIndent(const nlohmann::json& value) {
  std::string out;
  Append(out, value, 2, 0);
  return out;
}

std::string JsonValueText(const nlohmann::json& value) {
  if (value.is_null()) return "<nil>";
  if (value.is_string()) return value.get<std::string>();
  return JsonCompact(value);
}

}  // namespace orvane::wallet
