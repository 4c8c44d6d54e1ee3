/*
 * Checks a value tree against a type tree and writes values as text, each with one recursive walk.
 * CheckValue descends type and value in step, keeping the current position in one shared path
 * string, and stops at the first misfit. FormatValue needs no type: it follows the kinds stored in
 * the value and picks the field that belongs to each. Strings take one of two routes, FormatText
 * when alone and AppendQuoted when inside a list or when quoting is asked for.
 */
#include "core/abi/value.hpp"

#include "core/common/hex.hpp"
#include "core/common/json_text.hpp"
#include "core/common/utf8.hpp"

namespace orvane::abi {

namespace {

// The article and name of a kind, for "want uint8, got a string".
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kUint: return "an unsigned integer";
    case Kind::kInt: return "a signed integer";
    case Kind::kAddress: return "an address";
    case Kind::kBool: return "a bool";
    case Kind::kFixedBytes: return "fixed-size bytes";
    case Kind::kBytes: return "bytes";
    case Kind::kString: return "a string";
    case Kind::kArray: return "an array";
    case Kind::kFixedArray: return "an array of fixed length";
    case Kind::kTuple: return "a tuple";
  }
  return "an unknown value";
}

Error Check(const Type& t, const Value& v, std::string& path) {
  // Adds the position where the misfit is found. Outer levels return the error as it is, so the
  // path appears in it once.
  auto fail = [&](const Error& err) { return path.empty() ? err : Wrapf(err, "at {}", path); };
  if (v.kind != t.kind) {
    return fail(Errorf("want {}, got {}", t.Text(), KindName(v.kind)));
  }
  switch (t.kind) {
    case Kind::kUint:
    case Kind::kInt:
      if (!InRange(t, v.integer)) return fail(Errorf("{} is out of range", v.integer.ToDecimal()));
      return {};
    case Kind::kFixedBytes:
      if (v.bytes.size() != t.size) {
        return fail(Errorf("want {} bytes for {}, got {}", t.size, t.Text(), v.bytes.size()));
      }
      return {};
    case Kind::kFixedArray:
    case Kind::kTuple: {
      // The count has to match before the loop below, which uses the value's indexes to read the
      // tuple's components.
      size_t want = t.kind == Kind::kTuple ? t.components.size() : t.size;
      if (v.items.size() != want) {
        return fail(Errorf("want {} {} for {}, got {}", want,
                           t.kind == Kind::kTuple ? "members" : "elements", t.Text(),
                           v.items.size()));
      }
      break;
    }
    // T[] takes any number of elements, none included.
    case Kind::kArray: break;
    default: return {};
  }
  for (size_t i = 0; i < v.items.size(); ++i) {
    size_t mark = path.size();
    path += fmt::format("[{}]", i);
    const Type& member = t.kind == Kind::kTuple ? t.components[i] : t.element();
    if (auto err = Check(member, v.items[i], path)) return err;
    // Cuts the path back to this level before the next sibling. Without it, the error for item 1
    // would read "[0][1]" instead of "[1]".
    path.resize(mark);
  }
  return {};
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

void AppendQuoted(std::string& out, std::string_view text) {
  JsonStyle style;
  style.terminalSafe = true;
  AppendJsonString(out, text, style);
}

void Append(std::string& out, const Value& v, bool nested) {
  switch (v.kind) {
    case Kind::kUint:
    case Kind::kInt: out += v.integer.ToDecimal(); return;
    case Kind::kAddress: out += v.address.Hex(); return;
    case Kind::kBool: out += v.boolean ? "true" : "false"; return;
    case Kind::kFixedBytes:
    case Kind::kBytes:
      out += "0x";
      out += HexEncode(v.bytes);
      return;
    case Kind::kString:
      if (nested) {
        AppendQuoted(out, v.Text());
      } else {
        out += FormatText(v.Text());
      }
      return;
    case Kind::kArray:
    case Kind::kFixedArray:
    case Kind::kTuple: {
      bool tuple = v.kind == Kind::kTuple;
      out += tuple ? '(' : '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ", ";
        // Strings inside a list are quoted whatever the caller asked, so one that contains ", "
        // cannot be read as two elements.
        Append(out, v.items[i], true);
      }
      out += tuple ? ')' : ']';
      return;
    }
  }
}

}  // namespace

// For uint8, 255 has 8 bits and passes, while 256 has 9 and fails. Kinds other than the two
// integer ones give false.
bool InRange(const Type& t, const BigInt& n) {
  if (t.kind == Kind::kUint) return n.Sign() >= 0 && n.BitLen() <= t.size;
  if (t.kind != Kind::kInt) return false;
  // -2^(N-1) has the magnitude of 2^(N-1), one bit more than the positive limit.
  if (n.Sign() >= 0) return n.BitLen() <= t.size - 1;
  // For int8, -128 becomes 128 - 1 = 127, which has 7 bits and passes; -129 becomes 128, which has
  // 8 and fails.
  return (n.Abs() - BigInt(1)).BitLen() <= t.size - 1;
}

Error CheckValue(const Type& t, const Value& v) {
  std::string path;
  return Check(t, v, path);
}

std::string FormatValue(const Value& v, bool quote_strings) {
  std::string out;
  Append(out, v, quote_strings);
  return out;
}

std::string FormatText(std::string_view text) {
  // An empty text counts as not plain, so it shows as a pair of quotes rather than as nothing.
  bool plain = !text.empty();
  for (size_t i = 0; plain && i < text.size();) {
    char32_t code = 0;
    size_t len = DecodeUtf8(text, i, &code);
    // A length of 0 means the bytes did not decode. It clears plain, which also ends the loop,
    // since i would not move any further.
    plain = len != 0 && !IsControl(code);
    i += len;
  }
  if (plain) return std::string(text);
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace orvane::abi
