#include "rpc/plain_request.hpp"

#include <cstdint>

namespace orvane::rpc {

namespace {

// Digits of an integer id a double holds exactly, whatever they are.
constexpr size_t kMaxIdDigits = 15;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() {
    skipSpace();
    return pos_ == text_.size();
  }

  // The next character past white space, taken when it is c.
  bool Take(char c) {
    skipSpace();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool TakeWord(std::string_view word) {
    skipSpace();
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A quoted text of printable ASCII without escapes, which reads the same in every JSON reader.
  std::optional<std::string_view> PlainText() {
    if (!Take('"')) return std::nullopt;
    const size_t start = pos_;
    for (; pos_ < text_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') return text_.substr(start, pos_++ - start);
      if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  // An integer in JSON's own form (no leading zeros) short enough to be held exactly.
  std::optional<double> SmallInteger() {
    skipSpace();
    size_t p = pos_;
    const bool negative = p < text_.size() && text_[p] == '-';
    if (negative) ++p;
    const size_t first = p;
    int64_t value = 0;
    while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
      value = value * 10 + (text_[p] - '0');
      if (++p - first > kMaxIdDigits) return std::nullopt;
    }
    if (p == first || (text_[first] == '0' && p - first > 1)) return std::nullopt;
    // A fraction or exponent is the general reader's.
    if (p < text_.size() && (text_[p] == '.' || text_[p] == 'e' || text_[p] == 'E')) {
      return std::nullopt;
    }
    pos_ = p;
    return static_cast<double>(negative ? -value : value);
  }

  // A list of plain texts, appended to out as canonical JSON text when canonical is given.
  bool PlainTexts(std::vector<std::string>* texts, std::string* canonical) {
    if (!Take('[')) return false;
    if (canonical != nullptr) canonical->push_back('[');
    if (Take(']')) {
      if (canonical != nullptr) canonical->push_back(']');
      return true;
    }
    do {
      auto t = PlainText();
      if (!t) return false;
      if (texts != nullptr) texts->emplace_back(*t);
      if (canonical != nullptr) {
        if (canonical->size() > 1) canonical->push_back(',');
        canonical->push_back('"');
        canonical->append(t->data(), t->size());
        canonical->push_back('"');
      }
    } while (Take(','));
    if (!Take(']')) return false;
    if (canonical != nullptr) canonical->push_back(']');
    return true;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// A "jsonrpc" or "method" member: a plain text or null (left empty).
bool readTextOrNull(Cursor& in, std::string* out) {
  if (in.TakeWord("null")) return true;
  auto t = in.PlainText();
  if (!t) return false;
  out->assign(*t);
  return true;
}

bool readId(Cursor& in, json* out) {
  if (in.TakeWord("null")) return true;
  if (auto t = in.PlainText()) {
    *out = std::string(*t);
    return true;
  }
  auto n = in.SmallInteger();
  if (!n) return false;
  *out = *n;
  return true;
}

}  // namespace

std::optional<Request> ReadPlainRequest(std::string_view text) {
  Cursor in(text);
  if (!in.Take('{')) return std::nullopt;
  Request req;
  if (in.Take('}')) return in.AtEnd() ? std::optional(std::move(req)) : std::nullopt;
  unsigned seen = 0;  // a member given twice is the general reader's to settle
  do {
    auto key = in.PlainText();
    if (!key || !in.Take(':')) return std::nullopt;
    unsigned bit = 0;
    bool ok = false;
    if (*key == "jsonrpc") {
      bit = 1;
      ok = readTextOrNull(in, &req.JSONRPC);
    } else if (*key == "method") {
      bit = 2;
      ok = readTextOrNull(in, &req.Method);
    } else if (*key == "params") {
      bit = 4;
      ok = in.PlainTexts(nullptr, &req.Params);
    } else if (*key == "id") {
      bit = 8;
      ok = readId(in, &req.ID);
    }
    if (!ok || (seen & bit) != 0) return std::nullopt;
    seen |= bit;
  } while (in.Take(','));
  if (!in.Take('}') || !in.AtEnd()) return std::nullopt;
  return req;
}

std::optional<std::vector<std::string>> ReadPlainTexts(std::string_view params) {
  Cursor in(params);
  std::vector<std::string> texts;
  if (!in.PlainTexts(&texts, nullptr) || !in.AtEnd() || texts.empty()) return std::nullopt;
  return texts;
}

}  // namespace orvane::rpc
