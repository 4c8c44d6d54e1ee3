/*
 * Turns type text into a Type tree by recursive descent, checks such trees and writes them back as
 * canonical text. Parse reads one type at a shared cursor and leaves the cursor just past it;
 * ParseTypeAt then puts the result through the same Check that CheckType applies to types built in
 * code, and ParseType also demands that the whole text was used. Total sizes are left to Check,
 * because HeadSize needs finished element types. IsDynamic and HeadSize walk the tree anew on each
 * call and rely on the component counts that Check enforces.
 */
#include "core/abi/type.hpp"

namespace orvane::abi {

namespace {

bool IsWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A pos at or past the end is reported as an unexpected end, so callers may pass text.size() to
// say that something is missing.
Error Unexpected(std::string_view text, size_t pos) {
  if (pos >= text.size()) return Errorf("invalid type \"{}\": unexpected end", text);
  return Errorf("invalid type \"{}\": unexpected \"{}\" at position {}", text, text[pos], pos);
}

// Digits without a leading zero, at most max_digits of them; -1 otherwise.
int64_t ParseCount(std::string_view digits, size_t max_digits) {
  // The length cap also keeps n far from overflowing, since callers allow 10 digits at most. "0"
  // gives 0, while "08" and "" give -1.
  if (digits.empty() || digits.size() > max_digits || (digits[0] == '0' && digits.size() > 1)) {
    return -1;
  }
  int64_t n = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An elementary type from its name: "uint256", "bytes", "bytes4", "address", ...
Result<Type> ParseElementary(std::string_view word) {
  if (word == "address") return Type::Address();
  if (word == "bool") return Type::Bool();
  if (word == "string") return Type::String();
  if (word == "bytes") return Type::Bytes();
  // The short names become 256 bits wide here, so Text() writes "uint256" and a selector hashes
  // the same text for both spellings.
  if (word == "uint" || word == "int") return word == "uint" ? Type::Uint() : Type::Int();
  for (std::string_view prefix : {"uint", "int"}) {
    // The bare "uint" and "int" have returned already, so a word with this prefix has at least one
    // more character to index. A letter there, as in "integer", falls through to the unknown type
    // error.
    if (!word.starts_with(prefix) || !IsDigit(word[prefix.size()])) continue;
    int64_t bits = ParseCount(word.substr(prefix.size()), 3);
    // A failed ParseCount gives -1, which the lower bound catches: "uint08" and "uint2560" get the
    // same error as "uint7".
    if (bits < 8 || bits > 256 || bits % 8 != 0) {
      return Fail(
          Errorf("invalid type \"{}\": the width must be a multiple of 8 from 8 to 256", word));
    }
    auto n = static_cast<size_t>(bits);
    return prefix == "uint" ? Type::Uint(n) : Type::Int(n);
  }
  // Plain "bytes" returned above, so index 5 exists.
  if (word.starts_with("bytes") && IsDigit(word[5])) {
    int64_t n = ParseCount(word.substr(5), 2);
    if (n < 1 || n > 32) {
      return Fail(Errorf("invalid type \"{}\": the size must be from 1 to 32", word));
    }
    return Type::FixedBytes(static_cast<size_t>(n));
  }
  return Fail(Errorf("unknown type \"{}\"", word));
}

// Tuples recurse here; array suffixes loop. Both are bounded so that even a type refused
// later by CheckType stays shallow enough to build and destroy.
Result<Type> Parse(std::string_view text, size_t* pos, size_t depth) {
  if (depth > kMaxTypeDepth) return Fail(Errorf("type nests deeper than {} levels", kMaxTypeDepth));
  // An alias of the caller's cursor: members parsed by the recursive calls advance the same
  // position.
  size_t& i = *pos;
  Type type;
  if (i < text.size() && text[i] == '(') {
    ++i;
    std::vector<Type> members;
    if (i < text.size() && text[i] == ')') {
      return Fail(Errorf("invalid type \"{}\": empty tuple at position {}", text, i - 1));
    }
    // A comma always leads to another member, so "(uint8,)" fails inside the next Parse call, at
    // the closing parenthesis.
    for (;;) {
      auto member = Parse(text, pos, depth + 1);
      if (!member) return member;
      members.push_back(std::move(*member));
      if (i < text.size() && text[i] == ',') {
        ++i;
      } else if (i < text.size() && text[i] == ')') {
        ++i;
        break;
      } else {
        return Fail(Unexpected(text, i));
      }
    }
    type = Type::Tuple(std::move(members));
  } else {
    // The word ends at the first character that is not a lower-case letter or digit. In "uint256
    // amount" that is the space, which is left for the caller to handle.
    size_t start = i;
    while (i < text.size() && IsWordChar(text[i])) ++i;
    if (i == start) return Fail(Unexpected(text, i));
    auto elementary = ParseElementary(text.substr(start, i - start));
    if (!elementary) return elementary;
    type = std::move(*elementary);
  }
  // Suffixes wrap from left to right: "uint8[2][]" first becomes a fixed array of two uint8, then
  // a dynamic array of those.
  for (size_t levels = 0; i < text.size() && text[i] == '['; ++levels) {
    // At depth 0 this admits 32 suffixes and refuses the 33rd. It does not count nesting inside a
    // tuple that the suffixes wrap; Check measures the full depth.
    if (depth + levels >= kMaxTypeDepth) {
      return Fail(Errorf("type nests deeper than {} levels", kMaxTypeDepth));
    }
    size_t close = text.find(']', i);
    if (close == std::string_view::npos) return Fail(Unexpected(text, text.size()));
    std::string_view digits = text.substr(i + 1, close - i - 1);
    if (digits.empty()) {
      type = Type::Array(std::move(type));
    } else {
      // Ten digits admit lengths up to 9,999,999,999; the real limit depends on the element's size
      // and is applied in Check.
      int64_t k = ParseCount(digits, 10);
      if (k < 0) {
        return Fail(Errorf("invalid type \"{}\": bad array length \"{}\"", text, digits));
      }
      if (k == 0) {
        return Fail(
            Errorf("invalid type \"{}\": an array of fixed length needs at least one "
                   "element",
                   text));
      }
      type = Type::FixedArray(std::move(type), static_cast<size_t>(k));
    }
    i = close + 1;
  }
  return type;
}

// Works from the leaves up: a child has passed before its HeadSize is used, which keeps the
// arithmetic in the parent bounded.
Error Check(const Type& t, size_t depth) {
  if (depth > kMaxTypeDepth) return Errorf("type nests deeper than {} levels", kMaxTypeDepth);
  switch (t.kind) {
    case Kind::kUint:
    case Kind::kInt:
      if (t.size < 8 || t.size > 256 || t.size % 8 != 0) {
        return Errorf("invalid type \"{}\": the width must be a multiple of 8 from 8 to 256",
                      t.Text());
      }
      return {};
    case Kind::kFixedBytes:
      if (t.size < 1 || t.size > 32) {
        return Errorf("invalid type \"{}\": the size must be from 1 to 32", t.Text());
      }
      return {};
    case Kind::kAddress:
    case Kind::kBool:
    case Kind::kBytes:
    case Kind::kString: return {};
    case Kind::kArray:
    case Kind::kFixedArray: {
      // Must come before any use of element(), which reads the first component and is undefined
      // when there is none.
      if (t.components.size() != 1)
        return Error::New("invalid type: an array needs one element type");
      if (auto err = Check(t.element(), depth + 1)) return err;
      if (t.kind == Kind::kArray) return {};
      if (t.size == 0) {
        return Errorf("invalid type \"{}\": an array of fixed length needs at least one element",
                      t.Text());
      }
      // Dividing avoids the overflow that multiplying a huge k could cause. A checked element has
      // a head of at least 32 bytes, so the divisor is not zero. For uint8 the quotient is 2^32 /
      // 32 = 134,217,728: that length passes and one more fails.
      if (t.size > kMaxStaticSize / t.element().HeadSize()) {
        return Errorf("invalid type \"{}\": too large", t.Text());
      }
      return {};
    }
    case Kind::kTuple: {
      if (t.components.empty()) return Error::New("invalid type \"()\": empty tuple");
      // Sums what the members take in the head, where a dynamic member counts 32 bytes however
      // long its contents are. Testing after each addition stops the sum soon after it passes the
      // limit.
      uint64_t head = 0;
      for (const Type& m : t.components) {
        if (auto err = Check(m, depth + 1)) return err;
        head += m.HeadSize();  // each at most kMaxStaticSize: no overflow for any real count
        if (head > kMaxStaticSize) return Errorf("invalid type \"{}\": too large", t.Text());
      }
      return {};
    }
  }
  return Error::New("invalid type: unknown kind");
}

}  // namespace

// The "?" stands in for a missing element type, so an array that was built wrongly can still be
// printed.
std::string Type::Text() const {
  switch (kind) {
    case Kind::kUint: return fmt::format("uint{}", size);
    case Kind::kInt: return fmt::format("int{}", size);
    case Kind::kAddress: return "address";
    case Kind::kBool: return "bool";
    case Kind::kFixedBytes: return fmt::format("bytes{}", size);
    case Kind::kBytes: return "bytes";
    case Kind::kString: return "string";
    case Kind::kArray: return components.empty() ? "?[]" : element().Text() + "[]";
    case Kind::kFixedArray:
      return fmt::format("{}[{}]", components.empty() ? "?" : element().Text(), size);
    case Kind::kTuple: {
      std::string out = "(";
      for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) out += ',';
        out += components[i].Text();
      }
      return out + ")";
    }
  }
  return "?";
}

bool Type::IsDynamic() const {
  switch (kind) {
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kArray: return true;
    // A fixed array is dynamic only through its element: string[2] is, uint8[2] is not.
    case Kind::kFixedArray: return element().IsDynamic();
    case Kind::kTuple:
      for (const Type& m : components) {
        if (m.IsDynamic()) return true;
      }
      return false;
    default: return false;
  }
}

// The dynamic test comes first, so string[3] gives 32 and not 3 * 32. A static type adds up its
// parts: (uint8,bool[3]) takes 32 + 96 = 128. The product and sums are unchecked, so they are
// bounded only for types that pass CheckType.
uint64_t Type::HeadSize() const {
  if (IsDynamic()) return 32;
  if (kind == Kind::kFixedArray) return size * element().HeadSize();
  if (kind == Kind::kTuple) {
    uint64_t sum = 0;
    for (const Type& m : components) sum += m.HeadSize();
    return sum;
  }
  return 32;
}

// On an error *pos may already have moved, so a caller that wants to try again must keep its own
// copy of the start.
Result<Type> ParseTypeAt(std::string_view text, size_t* pos) {
  auto type = Parse(text, pos, 0);
  if (!type) return type;
  if (auto err = CheckType(*type)) return Fail(err);
  return type;
}

Result<Type> ParseType(std::string_view text) {
  size_t pos = 0;
  auto type = ParseTypeAt(text, &pos);
  if (!type) return type;
  // Text left after a complete type is an error: "uint8 " fails at position 5.
  if (pos != text.size()) return Fail(Unexpected(text, pos));
  return type;
}

Error CheckType(const Type& type) { return Check(type, 0); }

std::vector<Type> TypesOf(const std::vector<Param>& params) {
  std::vector<Type> types;
  types.reserve(params.size());
  for (const Param& p : params) types.push_back(p.type);
  return types;
}

// Leaves out names and indexed flags, which are not part of a signature. An empty list gives "()",
// so a function without inputs still reads "f()".
std::string ListText(const std::vector<Param>& params) {
  std::string out = "(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ',';
    out += params[i].type.Text();
  }
  return out + ")";
}

}  // namespace orvane::abi
