/*
 * Turns typed text into ABI values, guided by the parameter types. ParseArguments pairs texts with
 * parameters and hands each to ParseValue, which sends scalars other than strings to ParseScalar,
 * and arrays and tuples to Reader, a recursive-descent parser whose innermost elements come back
 * to ParseScalar. Reader keeps a position in the text and a path of indices; the path goes into
 * errors, so a mistake deep inside nested brackets can be located.
 */
#include "core/abi/arguments.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"

namespace orvane::abi {

namespace {

// Long texts are cut in errors: a mistyped argument is recognisable by its start.
std::string Shown(std::string_view text) {
  constexpr size_t kMax = 80;
  if (text.empty()) return "\"\"";
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax - 3)) + "...";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view WithoutHexPrefix(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return s;
}

Result<BigInt> ParseInteger(const Type& t, std::string_view text) {
  std::string_view digits = text;
  bool negative = digits.starts_with('-');
  // The sign comes before the prefix: "-0x10" loses the '-', then the 0x, reads 10 as hex and
  // becomes -16.
  if (negative) digits.remove_prefix(1);
  bool hex = WithoutHexPrefix(digits).size() != digits.size();
  if (hex) digits = WithoutHexPrefix(digits);
  auto is_digit = [hex](char c) {
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
  };
  std::optional<BigInt> n;
  // Checked by hand so that "", "-", "0x" and "--5" fail here, before the number parser sees them.
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
    n = hex ? BigInt::FromHex(digits) : BigInt::FromDecimal(digits);
  }
  if (!n) return Fail(Errorf("{} is not an integer", Shown(text)));
  if (negative) n = n->Neg();
  // After the negation, because the two signs have different limits: int8 takes -128 but not 128.
  if (!InRange(t, *n)) return Fail(Errorf("{} is out of range", Shown(text)));
  return *n;
}

// Mixed-case hex carries the EIP-55 checksum: a letter is upper case exactly where the
// matching nibble of the Keccak-256 of the lower-case hex is 8 or more.
bool ChecksumHolds(std::string_view digits) {
  bool upper = false, lower = false;
  for (char c : digits) {
    upper = upper || (c >= 'A' && c <= 'F');
    lower = lower || (c >= 'a' && c <= 'f');
  }
  // Hex in a single case carries no checksum, so there is nothing to compare; the same goes for
  // digits without letters.
  if (!upper || !lower) return true;
  std::string folded(digits);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The hash is taken over the 40 ASCII characters, not over the 20 bytes they encode.
  crypto::Digest hash = crypto::Keccak256Digest(crypto::AsBytes(folded));
  for (size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (!std::isalpha(static_cast<unsigned char>(c))) continue;
    // One hash byte serves two digits: digit 4 uses the high nibble of hash[2], digit 5 its low
    // nibble. Forty digits use the first 20 of the 32 bytes.
    int nibble = i % 2 == 0 ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
    if ((nibble >= 8) != (c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

Result<Value> ParseScalar(const Type& t, std::string_view text) {
  switch (t.kind) {
    case Kind::kUint:
    case Kind::kInt: {
      auto n = ParseInteger(t, text);
      if (!n) return Fail(n.error());
      return t.kind == Kind::kUint ? Value::Uint(std::move(*n)) : Value::Int(std::move(*n));
    }
    case Kind::kAddress: {
      std::string_view digits = WithoutHexPrefix(text);
      auto hex = HexDecode(digits);
      // Equal sizes mean no prefix was removed, and an address must have one. The 20-byte test
      // also fixes the length at 40 digits before the checksum indexes the hash.
      if (digits.size() == text.size() || !hex || hex->size() != 20) {
        return Fail(Errorf("{} is not an address (0x and 40 hex digits)", Shown(text)));
      }
      if (!ChecksumHolds(digits)) {
        return Fail(Errorf("{} fails its checksum (mixed-case hex is checked)", Shown(text)));
      }
      return Value::Addr(types::BytesToAddress(*hex));
    }
    case Kind::kBool:
      if (text == "true" || text == "false") return Value::Bool(text == "true");
      return Fail(Errorf("{} is not true or false", Shown(text)));
    case Kind::kFixedBytes:
    case Kind::kBytes: {
      auto bytes = HexDecode(WithoutHexPrefix(text));
      if (!bytes) return Fail(Wrapf(bytes.error(), "{} is not hex", Shown(text)));
      if (t.kind == Kind::kBytes) return Value::Bytes(std::move(*bytes));
      // No padding is done: "0x12" for a bytes4 is refused as 1 byte instead of 4.
      if (bytes->size() != t.size) {
        return Fail(Errorf("{} has {} bytes, want {}", Shown(text), bytes->size(), t.size));
      }
      return Value::FixedBytes(std::move(*bytes));
    }
    case Kind::kString: return Value::String(text);
    default: return Fail(Errorf("{} is not a scalar type", t.Text()));
  }
}

bool IsComposite(const Type& t) {
  return t.kind == Kind::kArray || t.kind == Kind::kFixedArray || t.kind == Kind::kTuple;
}

// Reads arrays and tuples from one text; the path names the element being read.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Expects pos_ at or before the opening bracket, and on success leaves it just past the closing
  // one, which lets nested calls continue from there.
  Result<Value> Composite(const Type& t) {
    bool tuple = t.kind == Kind::kTuple;
    char open = tuple ? '(' : '[';
    char close = tuple ? ')' : ']';
    SkipSpaces();
    if (Peek() != open) return Fail(Expected(fmt::format("\"{}\"", open)));
    ++pos_;
    std::vector<Value> items;
    SkipSpaces();
    // An empty list is recognised here alone. After a comma an element must follow, so "[1,]" for
    // a uint256[] fails with "want a value".
    if (Peek() == close) {
      ++pos_;
    } else {
      for (;;) {
        // Has to come before the lookup below: a third value for a two-member tuple would index
        // past the end of components.
        if (tuple && items.size() == t.components.size()) {
          return Fail(AtPath(Errorf("want {} members, got more", t.components.size())));
        }
        const Type& item_type = tuple ? t.components[items.size()] : t.element();
        // The path grows by this element's index and is cut back on success. On failure it isn't
        // restored, as the first error ends the whole read.
        size_t mark = path_.size();
        path_ += fmt::format("[{}]", items.size());
        auto item = Element(item_type);
        if (!item) return item;
        path_.resize(mark);
        items.push_back(std::move(*item));
        SkipSpaces();
        if (Peek() == ',') {
          ++pos_;
        } else if (Peek() == close) {
          ++pos_;
          break;
        } else {
          return Fail(Expected(fmt::format("\",\" or \"{}\"", close)));
        }
      }
    }
    size_t want = tuple ? t.components.size() : t.size;
    if (t.kind != Kind::kArray && items.size() != want) {
      return Fail(
          AtPath(Errorf("want {} {}, got {}", want, tuple ? "members" : "elements", items.size())));
    }
    if (tuple) return Value::Tuple(std::move(items));
    return t.kind == Kind::kArray ? Value::Array(std::move(items))
                                  : Value::FixedArray(std::move(items));
  }

  // Whether nothing but spaces is left.
  bool Done() {
    SkipSpaces();
    return pos_ == text_.size();
  }
  size_t pos() const { return pos_; }

 private:
  Result<Value> Element(const Type& t) {
    SkipSpaces();
    if (IsComposite(t)) return Composite(t);
    std::string token;
    // Quotes work for every scalar type, so a quoted "5" is read as a number for a uint. Inside
    // brackets they are the one way to write an empty string, since an empty bare token is
    // refused.
    if (Peek() == '"') {
      auto quoted = Quoted();
      if (!quoted) return Fail(quoted.error());
      token = std::move(*quoted);
    } else {
      size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ']' &&
             text_[pos_] != ')') {
        ++pos_;
      }
      token = std::string(Trim(text_.substr(start, pos_ - start)));
      if (token.empty()) return Fail(Expected("a value"));
    }
    auto v = ParseScalar(t, token);
    if (!v) return Fail(AtPath(v.error()));
    return v;
  }

  // A JSON string literal, unescaped.
  Result<std::string> Quoted() {
    // A backslash skips the character after it, so an escaped quote doesn't end the literal. A
    // backslash at the very end moves pos_ past the text, which is why the test below is >=.
    size_t start = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    if (pos_ >= text_.size()) {
      return Fail(Errorf("unterminated string at position {}", start));
    }
    ++pos_;
    auto parsed = nlohmann::json::parse(text_.substr(start, pos_ - start), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_string()) {
      return Fail(Errorf("invalid quoted string at position {}", start));
    }
    return parsed.get<std::string>();
  }

  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void SkipSpaces() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  Error AtPath(const Error& err) const { return path_.empty() ? err : Wrapf(err, "at {}", path_); }
  Error Expected(std::string_view what) const {
    if (pos_ >= text_.size()) return Errorf("want {} at the end", what);
    return Errorf("want {} at position {}, got \"{}\"", what, pos_, text_[pos_]);
  }

  // A view: the text must outlive the Reader.
  std::string_view text_;
  size_t pos_ = 0;
  std::string path_;
};

}  // namespace

Result<Value> ParseValue(const Type& t, std::string_view text) {
  if (auto err = CheckType(t)) return Fail(err);
  // A string on its own is taken whole, with its spaces and quotes; trimming and unquoting apply
  // elsewhere.
  if (t.kind == Kind::kString) return Value::String(text);
  if (!IsComposite(t)) return ParseScalar(t, Trim(text));
  Reader reader(text);
  auto v = reader.Composite(t);
  if (!v) return v;
  // Catches a tail such as the last "]" in "[1]]", which Composite leaves unread after its own
  // closing bracket.
  if (!reader.Done()) {
    return Fail(Errorf("unexpected text after the value at position {}", reader.pos()));
  }
  return v;
}

Result<std::vector<Value>> ParseArguments(const std::vector<Param>& params,
                                          std::span<const std::string> texts) {
  if (texts.size() != params.size()) {
    return Fail(Errorf("want {} argument{} {}, got {}", params.size(),
                       params.size() == 1 ? "" : "s", ListText(params), texts.size()));
  }
  std::vector<Value> values;
  values.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    auto v = ParseValue(p.type, texts[i]);
    if (!v) {
      std::string named = p.name.empty() ? p.type.Text() : p.type.Text() + " " + p.name;
      return Fail(Wrapf(v.error(), "argument {} ({})", i + 1, named));
    }
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace orvane::abi
