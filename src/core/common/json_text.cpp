/*
 * Writes JSON values as text by appending to the caller's string. AppendJson starts a recursive
 * walk in AppendValue, which hands strings and object keys to AppendJsonString, floats to
 * AppendJsonDouble, and integers to AppendInteger or, when the style asks for it, to
 * AppendJsonDouble. The string writer decodes with DecodeUtf8 and copies unchanged stretches in
 * one go. Nothing clears the output first, so what it already holds stays in front.
 */
#include "core/common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/common/utf8.hpp"

namespace orvane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xf];
}

// The bytes one U+FFFD stands for when no valid sequence starts at s[i]: the lead byte and
// the continuation bytes that still fit it (the maximal ill-formed subpart), at least one.
size_t IllFormedRun(std::string_view s, size_t i) {
  const auto lead = static_cast<uint8_t>(s[i]);
  size_t need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) lo = 0xa0;  // overlong below
    if (lead == 0xed) hi = 0x9f;  // surrogates above
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) lo = 0x90;  // overlong below
    if (lead == 0xf4) hi = 0x8f;  // past U+10FFFF above
  } else {
    return 1;
  }
  size_t n = 1;
  while (n <= need && i + n < s.size()) {
    const auto c = static_cast<uint8_t>(s[i + n]);
    if (c < lo || c > hi) break;
    // The tighter range holds for the first continuation byte only. E2 82 followed by 'A' gives 2;
    // E0 80 gives 1, since 0x80 is below 0xa0.
    lo = 0x80;
    hi = 0xbf;
    ++n;
  }
  return n;
}

void AppendInteger(std::string& out, auto v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const nlohmann::json& v, const JsonStyle& style, int depth) {
  using Type = nlohmann::json::value_t;
  auto newline = [&](int d) {
    if (style.indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(style.indent * d), ' ');
  };
  switch (v.type()) {
    case Type::null:
    case Type::discarded: out += "null"; return;
    case Type::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Type::number_integer:
      // Digits beyond double precision change here: 9007199254740993 is written as
      // 9007199254740992.
      if (style.integersAsDoubles) return AppendJsonDouble(out, v.get<double>());
      return AppendInteger(out, v.get<int64_t>());
    case Type::number_unsigned:
      if (style.integersAsDoubles) return AppendJsonDouble(out, v.get<double>());
      return AppendInteger(out, v.get<uint64_t>());
    case Type::number_float: return AppendJsonDouble(out, v.get<double>());
    case Type::string: return AppendJsonString(out, v.get_ref<const std::string&>(), style);
    case Type::binary:
      // Never produced by this system; written as null rather than guessed at.
      out += "null";
      return;
    case Type::array: {
      // Returning early keeps an empty array as [] at any indent; the code below would put a line
      // break between the brackets.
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
        AppendValue(out, e, style, depth + 1);
      }
      // Uses the container's own depth, so the closing bracket lines up with the line that opened
      // it.
      newline(depth);
      out += ']';
      return;
    }
    case Type::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // nlohmann's object is a std::map over std::string, whose order is byte order.
      for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJsonString(out, key, style);
        out += style.indent == 0 ? ":" : ": ";
        AppendValue(out, value, style, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, const JsonStyle& style) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      // Plain bytes are only stepped over; the stretch from start to i is copied once something
      // needs escaping, or at the end.
      const bool plain = b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&' &&
                         !(style.terminalSafe && b == 0x7f);
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (style.terminalSafe) {
            AppendEscape(out, b);
          } else {
            out += b == '\b' ? "\\b" : "\\f";
          }
          break;
        default: AppendEscape(out, b);
      }
      start = ++i;
      continue;
    }
    char32_t code = 0;
    const size_t n = DecodeUtf8(s, i, &code);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      if (style.escapeReplacement) {
        out += "\\ufffd";
        ++i;
      } else {
        out += "\xef\xbf\xbd";
        i += IllFormedRun(s, i);
      }
      start = i;
      continue;
    }
    // Valid JSON, but U+2028 and U+2029 end lines in script text, and a terminal may act on
    // the C1 controls (U+009B starts an escape sequence).
    if (code == 0x2028 || code == 0x2029 || (style.terminalSafe && code <= 0x9f)) {
      out.append(s.data() + start, i - start);
      // The codes that get here are at most U+2029, so four hex digits are enough.
      AppendEscape(out, code);
      start = i + n;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendJsonDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to d, from the scientific form "-d.ddde+XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t ePos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, ePos);
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars takes a minus sign but refuses a plus, which would leave exp at 0.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (negative) out += '-';
  const double abs = std::fabs(d);
  // Zero is also below 1e-6 and needs the exception, or it would come out as 0e+0.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Exponent form with at least one exponent digit: 1e+21, 1e-7, 1.5e+300.
    out.append(mantissa);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exp >= 0) {
    // The exponent places the point among the digits. 1500 is 1.5e+03: the digits 15 fill 2 of 4
    // places, so two zeros follow. 12.5 is 1.25e+01: the point goes after 2 digits.
    const size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
  } else {
    out += "0.";
    // 0.00125 is 1.25e-03, so two zeros stand between the point and 125.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

void AppendJson(std::string& out, const nlohmann::json& v, const JsonStyle& style) {
  AppendValue(out, v, style, 0);
}

}  // namespace orvane
