/*
 * Parses function and event signatures written as text and uses them to build calldata and read
 * results. SignatureReader moves one position through the text; ParseFunction and ParseEvent call
 * its methods in the order of the grammar, and the public wrappers add the whole text to their
 * errors. Selectors and topics are Keccak-256 hashes of the signature text. EncodeCall and
 * DecodeOutputs leave the values to the codec and add the function's signature to its errors.
 */
#include "core/abi/signature.hpp"

#include <algorithm>

#include "core/abi/codec.hpp"
#include "core/crypto/digest.hpp"

namespace orvane::abi {

namespace {

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Reads one signature text: a name, a parameter list, and optionally a second list.
class SignatureReader {
 public:
  explicit SignatureReader(std::string_view text) : text_(text) {}

  Result<std::string> Name() {
    SkipSpaces();
    std::string_view word = Word();
    if (word.empty()) return Fail(Here("a name"));
    return std::string(word);
  }

  // "(T1 name, T2 indexed name)"; allow_indexed for events.
  Result<std::vector<Param>> List(bool allow_indexed) {
    SkipSpaces();
    if (Peek() != '(') return Fail(Here("\"(\""));
    ++pos_;
    std::vector<Param> params;
    SkipSpaces();
    // An empty list is settled here because the loop below expects a type first.
    if (Peek() == ')') {
      ++pos_;
      return params;
    }
    for (;;) {
      SkipSpaces();
      Param p;
      // Reads from the shared position and moves it past the type, so the words that follow can be
      // read from there.
      auto type = ParseTypeAt(text_, &pos_);
      if (!type) return Fail(type.error());
      p.type = std::move(*type);
      for (;;) {
        SkipSpaces();
        std::string_view word = Word();
        if (word.empty()) break;
        // "indexed" counts once and before the name: "address indexed from" passes, "address from
        // indexed" is refused. In a function's list the word is refused everywhere, even as a
        // name.
        if (word == "indexed" && allow_indexed && !p.indexed && p.name.empty()) {
          p.indexed = true;
        } else if (word == "indexed") {
          return Fail(Errorf("unexpected \"{}\" after parameter {}", word, params.size() + 1));
        } else if ((word == "memory" || word == "calldata") && p.name.empty()) {
          // A data location, as copied from source code: it does not change the type.
        } else if (p.name.empty()) {
          p.name = std::string(word);
        } else {
          return Fail(Errorf("unexpected \"{}\" after parameter {}", word, params.size() + 1));
        }
      }
      params.push_back(std::move(p));
      SkipSpaces();
      if (Peek() == ',') {
        ++pos_;
      } else if (Peek() == ')') {
        ++pos_;
        return params;
      } else {
        return Fail(Here("\",\" or \")\""));
      }
    }
  }

  // Moves past the word "returns" when it comes next.
  void SkipReturns() {
    SkipSpaces();
    // Any other word is given back, so that the next List call reports it: "f() view returns
    // (bool)" fails with: want "(" at position 4, got "v".
    size_t mark = pos_;
    if (Word() != "returns") pos_ = mark;
  }

  bool Done() {
    SkipSpaces();
    return pos_ == text_.size();
  }

  Error Here(std::string_view want) const {
    if (pos_ >= text_.size()) return Errorf("want {} at the end", want);
    return Errorf("want {} at position {}, got \"{}\"", want, pos_, text_[pos_]);
  }

 private:
  // Returns an empty view and stays in place when no identifier starts here, which the callers
  // take as "no word". A digit cannot start one.
  std::string_view Word() {
    size_t start = pos_;
    if (pos_ < text_.size() && IsIdentStart(text_[pos_])) {
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  // The '\0' at the end matches none of the expected characters, so a text cut short ends in an
  // error from Here.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void SkipSpaces() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // A view, so the text must outlive the reader; names are copied out of it.
  std::string_view text_;
  size_t pos_ = 0;
};

Result<Function> ParseFunction(std::string_view text) {
  SignatureReader reader(text);
  Function f;
  auto name = reader.Name();
  if (!name) return Fail(name.error());
  f.name = std::move(*name);
  auto inputs = reader.List(false);
  if (!inputs) return Fail(inputs.error());
  f.inputs = std::move(*inputs);
  // Without a second list this returns before outputs_known is set. "f()()" does set it, with no
  // outputs, so a function known to return nothing differs from one whose results are unknown.
  if (reader.Done()) return f;
  reader.SkipReturns();
  auto outputs = reader.List(false);
  if (!outputs) return Fail(outputs.error());
  f.outputs = std::move(*outputs);
  f.outputs_known = true;
  if (!reader.Done()) return Fail(reader.Here("the end"));
  return f;
}

Result<Event> ParseEvent(std::string_view text) {
  SignatureReader reader(text);
  Event e;
  auto name = reader.Name();
  if (!name) return Fail(name.error());
  e.name = std::move(*name);
  auto inputs = reader.List(true);
  if (!inputs) return Fail(inputs.error());
  e.inputs = std::move(*inputs);
  if (!reader.Done()) return Fail(reader.Here("the end"));
  // With no input marked the flags count as unknown, and DecodeLog then infers them from the
  // number of topics.
  e.indexed_known =
      std::any_of(e.inputs.begin(), e.inputs.end(), [](const Param& p) { return p.indexed; });
  return e;
}

}  // namespace

Selector SelectorOf(std::string_view signature) {
  // The text is hashed as it stands, so a space or a parameter name would change the result.
  // "transfer(address,uint256)" gives a9 05 9c bb.
  crypto::Digest d = crypto::Keccak256Digest(crypto::AsBytes(signature));
  return {d[0], d[1], d[2], d[3]};
}

types::Hash Event::Topic() const {
  std::string signature = Signature();
  return types::Hash{crypto::Keccak256Digest(crypto::AsBytes(signature))};
}

Result<Function> ParseFunctionSignature(std::string_view text) {
  auto f = ParseFunction(text);
  if (!f) return Fail(Wrapf(f.error(), "invalid signature \"{}\"", text));
  return f;
}

Result<Event> ParseEventSignature(std::string_view text) {
  auto e = ParseEvent(text);
  if (!e) return Fail(Wrapf(e.error(), "invalid event signature \"{}\"", text));
  return e;
}

Result<std::vector<uint8_t>> EncodeCall(const Function& f, std::span<const Value> args) {
  auto encoded = Encode(TypesOf(f.inputs), args);
  if (!encoded) return Fail(Wrapf(encoded.error(), "encode {}", f.Signature()));
  Selector sel = f.selector();
  // Put in front after encoding, because offsets inside the arguments count from the byte after
  // the selector. A single bool argument makes 4 + 32 = 36 bytes.
  encoded->insert(encoded->begin(), sel.begin(), sel.end());
  return encoded;
}

Result<std::vector<Value>> DecodeOutputs(const Function& f, std::span<const uint8_t> data) {
  if (!f.outputs_known) {
    return Fail(Errorf("the return types of {} are not known", f.Signature()));
  }
  auto values = Decode(TypesOf(f.outputs), data);
  if (!values) return Fail(Wrapf(values.error(), "decode the result of {}", f.Signature()));
  return values;
}

}  // namespace orvane::abi
