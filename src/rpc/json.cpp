#include "rpc/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/common/utf8.hpp"

namespace orvane::rpc {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscape(std::string& out, uint32_t code) {
  char buf[6] = {'\\', 'u', kHexDigits[(code >> 12) & 0xf], kHexDigits[(code >> 8) & 0xf],
                 kHexDigits[(code >> 4) & 0xf], kHexDigits[code & 0xf]};
  out.append(buf, sizeof buf);
}

void appendValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case json::value_t::number_float:
      AppendJSONDouble(out, v.get<double>());
      return;
    case json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::binary:
      // Never produced by this system; written as null rather than guessed at.
      out += "null";
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      // nlohmann's object is a std::map over std::string, whose order is byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key);
        out += ':';
        appendValue(out, value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          appendEscape(out, b);
      }
      start = ++i;
      continue;
    }
    char32_t code = 0;
    size_t n = DecodeUtf8(s, i, &code);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      // Valid JSON, but line terminators inside script text; escaped like the HTML specials.
      out.append(s.data() + start, i - start);
      appendEscape(out, code);
      start = i + n;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendJSONDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to d, from the scientific form "-d.ddde+XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (negative) out += '-';
  double abs = std::fabs(d);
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
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

void AppendJSON(std::string& out, const json& v) { appendValue(out, v); }

std::string ToJSON(const json& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

}  // namespace orvane::rpc
