/*
 * Turns the messages peers exchange into bytes and back: handshakes, block ranges, block lists and
 * peer lists travel as JSON, transaction batches as big-endian binary. JSON input passes a depth
 * check before it is parsed, and objects are then read through a table that ties each key to a
 * reader writing into the caller's struct. Block lists first try a scanner that builds no document
 * and fall back to the full parser. Decoders report malformed input as an error result, and
 * nothing mutable is shared between calls. A decoded transaction batch is a set of views into the
 * payload, so the payload must outlive it.
 */
#include "core/p2p/payload.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/common/json_depth.hpp"
#include "core/common/json_text.hpp"

namespace orvane::p2p {

namespace {

// Keeps the peer's key order, so that of two keys naming one field the later one wins.
using Json = nlohmann::ordered_json;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: 'A' maps to 0, '/' to 63 and every other byte to -1.
// Indexes go through uint8_t because a plain char may be negative.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64Table = MakeBase64Table();

// A view, not a copy: valid only while the payload is.
std::string_view AsText(std::span<const uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Most significant byte first, so 258 is written as 00 00 01 02.
void PutU32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The caller must have checked that four bytes are readable at p.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Exceptions are off, so malformed text comes back as a discarded value, which becomes an error
// here.
Result<Json> ParseJSON(std::span<const uint8_t> payload) {
  auto text = AsText(payload);
  // Each level costs the parser a value of its own: 5 million in 10 MiB would take gigabytes.
  if (!JsonDepthWithin(text)) return Fail(Errorf("JSON nested deeper than {} levels", kMaxJsonDepth));
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail(Error::New("invalid JSON"));
  return v;
}

// A JSON string literal with "<", ">", "&", U+2028 and U+2029 escaped, so the text is
// safe to embed in HTML; invalid UTF-8 becomes U+FFFD, as the peers' JSON library writes it.
std::string JSONString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s, JsonStyle{.escapeReplacement = false});
  return out;
}

// Folds ASCII letters only; other bytes must match exactly.
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// On an error out keeps its earlier value. An integer too large for 64 bits is parsed as floating
// point, so 18446744073709551616 is refused rather than wrapped.
Error ReadUint(const Json& v, std::string_view key, uint64_t& out) {
  if (v.is_null()) return {};  // null leaves the field as it is
  if (!v.is_number_unsigned()) {
    return Errorf("cannot read \"{}\": want an unsigned 64-bit integer, got {}", key,
                  v.is_number() ? "a negative or fractional number" : v.type_name());
  }
  out = v.get<uint64_t>();
  return {};
}

Error ReadString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Errorf("cannot read \"{}\": want a string, got {}", key, v.type_name());
  out = v.get<std::string>();
  return {};
}

// Binds one JSON key to the code that stores its value. The readers in this file capture a local
// result by reference, so a table must not outlive the decoder that built it.
struct Field {
  std::string_view key;
  std::function<Error(const Json&)> read;
};

// Reads a JSON object into fields: each key of the object, in order, goes to the field
// whose key matches it exactly or else without regard to case; other keys are ignored.
Error ReadObject(const Json& v, std::string_view what, std::span<const Field> fields) {
  // A bare null counts as an object without keys: every field keeps its default.
  if (v.is_null()) return {};
  if (!v.is_object()) return Errorf("cannot read {}: want a JSON object, got {}", what, v.type_name());
  // With {"height":5,"HEIGHT":7} both keys reach the same field in the order sent, and 7 stays.
  for (const auto& [key, value] : v.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    // The caseless pass runs only after every field failed the exact one, so an exact match wins
    // whatever the table's order.
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (FoldEqual(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto err = match->read(value)) return err;
  }
  return {};
}

// Writes the base64 form of data, (size + 2) / 3 * 4 characters, to out.
void Base64EncodeTo(std::span<const uint8_t> data, char* out) {
  // Each three bytes become four 6-bit digits: "Man" is 4D 61 6E, digits 19, 22, 5, 46, written
  // "TWFu".
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  // One or two bytes may be left; they are padded to a full quartet: "M" gives "TQ==", "Ma" gives
  // "TWE=".
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The usual block list — an array of plain base64 strings — read without building a JSON
// document (answers run to 10 MiB). Returns nullopt for any other form, which the full
// JSON reader then handles.
std::optional<Result<std::vector<Bytes>>> DecodePlainBlockList(std::string_view text) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && IsJSONSpace(text[i])) ++i;
  };
  skip();
  if (i == text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<Bytes> out;
  skip();
  // The empty array is taken here because the loop below demands a string after "[" and after each
  // comma; a trailing comma therefore goes to the full reader.
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    while (true) {
      skip();
      if (i == text.size() || text[i] != '"') return std::nullopt;
      const size_t start = ++i;
      // The first quote found may be an escaped one, but then the body ends in a backslash and the
      // check below gives the text up.
      const size_t end = text.find('"', start);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view body = text.substr(start, end - start);
      // Escapes need the full reader, which can decode them. Raw control characters are not
      // allowed in JSON strings, yet Base64Decode skips line breaks, so without this test the two
      // paths would disagree on them.
      for (char c : body) {
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      }
      auto bytes = Base64Decode(body);
      // Bad base64 is a final answer, not a nullopt: the full reader could not accept this text
      // either.
      if (!bytes) return Result<std::vector<Bytes>>(Fail(bytes.error()));
      out.push_back(std::move(*bytes));
      i = end + 1;
      skip();
      if (i == text.size()) return std::nullopt;
      if (text[i] == ']') {
        ++i;
        break;
      }
      if (text[i] != ',') return std::nullopt;
      ++i;
    }
  }
  skip();
  if (i != text.size()) return std::nullopt;
  return Result<std::vector<Bytes>>(std::move(out));
}

}  // namespace

// Optional fields are left out rather than sent empty. The genesis test comes first, so a listen
// port is never sent without a genesis.
Bytes EncodeHandshake(const HandshakeData& data) {
  if (data.Genesis.empty()) {
    return AsBytes(fmt::format(R"({{"chainId":{},"version":{},"height":{}}})", data.ChainID,
                               JSONString(data.Version), data.Height));
  }
  if (data.ListenPort == 0) {
    return AsBytes(fmt::format(R"({{"chainId":{},"version":{},"height":{},"genesis":{}}})",
                               data.ChainID, JSONString(data.Version), data.Height,
                               JSONString(data.Genesis)));
  }
  return AsBytes(fmt::format(
      R"({{"chainId":{},"version":{},"height":{},"genesis":{},"listenPort":{}}})", data.ChainID,
      JSONString(data.Version), data.Height, JSONString(data.Genesis), data.ListenPort));
}

// Keys the peer leaves out keep the defaults of HandshakeData; a field of the wrong type fails the
// whole handshake.
Result<HandshakeData> DecodeHandshake(std::span<const uint8_t> payload) {
  auto v = ParseJSON(payload);
  if (!v) return Fail(v.error());
  HandshakeData out;
  const Field fields[] = {
      {"chainId", [&](const Json& j) { return ReadUint(j, "chainId", out.ChainID); }},
      {"version", [&](const Json& j) { return ReadString(j, "version", out.Version); }},
      {"height", [&](const Json& j) { return ReadUint(j, "height", out.Height); }},
      {"genesis", [&](const Json& j) { return ReadString(j, "genesis", out.Genesis); }},
      {"listenPort", [&](const Json& j) { return ReadUint(j, "listenPort", out.ListenPort); }},
  };
  if (auto err = ReadObject(*v, "handshake", fields)) return Fail(err);
  return out;
}

Bytes EncodeBlockRange(const BlockRange& range) {
  return AsBytes(fmt::format(R"({{"from":{},"to":{}}})", range.From, range.To));
}

// The two ends are returned as sent; their order is not compared here.
Result<BlockRange> DecodeBlockRange(std::span<const uint8_t> payload) {
  auto v = ParseJSON(payload);
  if (!v) return Fail(v.error());
  BlockRange out;
  const Field fields[] = {
      {"from", [&](const Json& j) { return ReadUint(j, "from", out.From); }},
      {"to", [&](const Json& j) { return ReadUint(j, "to", out.To); }},
  };
  if (auto err = ReadObject(*v, "block range", fields)) return Fail(err);
  return out;
}

Bytes EncodeBlockList(const std::vector<Bytes>& blocks) {
  // This must equal what the loop below writes, since out never grows. Blocks of 1 and 3 bytes
  // take 4 characters and 2 quotes each, plus one comma and the brackets. The empty case is split
  // off because size() - 1 would wrap.
  size_t size = kEmptyBlockListSize + (blocks.empty() ? 0 : blocks.size() - 1);
  for (const auto& b : blocks) size += (b.size() + 2) / 3 * 4 + 2;
  Bytes out(size);
  char* p = reinterpret_cast<char*>(out.data());
  *p++ = '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) *p++ = ',';
    *p++ = '"';
    Base64EncodeTo(blocks[i], p);
    // Base64EncodeTo advances only its own copy of the pointer, so p moves by the same formula
    // that sized the buffer.
    p += (blocks[i].size() + 2) / 3 * 4;
    *p++ = '"';
  }
  *p++ = ']';
  return out;
}

Result<std::vector<Bytes>> DecodeBlockList(std::span<const uint8_t> payload) {
  // An engaged result ends the matter even when it holds an error; only nullopt falls through to
  // the parser.
  if (auto plain = DecodePlainBlockList(AsText(payload))) return std::move(*plain);
  auto v = ParseJSON(payload);
  if (!v) return Fail(v.error());
  std::vector<Bytes> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(Errorf("cannot read block list: want a JSON array, got {}", v->type_name()));
  out.reserve(v->size());
  for (const auto& entry : *v) {
    // A null entry becomes an empty block, so later entries keep their positions.
    if (entry.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!entry.is_string()) {
      return Fail(Errorf("cannot read block list: want base64 strings, got {}", entry.type_name()));
    }
    auto bytes = Base64Decode(entry.get_ref<const std::string&>());
    if (!bytes) return Fail(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

Bytes EncodePeerList(const std::vector<std::string>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ',';
    out += JSONString(addrs[i]);
  }
  out += ']';
  return AsBytes(out);
}

Result<std::vector<std::string>> DecodePeerList(std::span<const uint8_t> payload) {
  auto v = ParseJSON(payload);
  if (!v) return Fail(v.error());
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (!v->is_array())
    return Fail(Errorf("cannot read peer list: want a JSON array, got {}", v->type_name()));
  // Checked before any address is copied out.
  if (v->size() > kMaxPeerList) return Fail(Errorf("too many addresses: {}", v->size()));
  for (const auto& entry : *v) {
    // Unlike in a block list, a null entry is refused.
    if (!entry.is_string())
      return Fail(Errorf("cannot read peer list: want texts, got {}", entry.type_name()));
    out.push_back(entry.get<std::string>());
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out((data.size() + 2) / 3 * 4, '\0');
  Base64EncodeTo(data, out.data());
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  // An upper bound: each full quartet yields at most three bytes, and line breaks yield none. The
  // writes below therefore stay inside, and the end trims the rest.
  Bytes out(text.size() / 4 * 3);
  size_t n = 0;
  auto illegal = [](size_t pos) { return Fail(Errorf("illegal base64 data at input byte {}", pos)); };
  uint32_t acc = 0;
  int count = 0;     // characters of the current quartet, padding included
  int padding = 0;   // "=" seen in the current quartet
  bool done = false;  // a padded quartet ends the data
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // After a padded quartet only line breaks may follow.
    if (done) return illegal(i);
    if (c == '=') {
      // One digit carries 6 bits, less than a byte, so padding can start only at the third place.
      if (count < 2) return illegal(i);
      ++padding;
      // Padding shifts in zero bits so the bytes land where a full quartet puts them: "TQ==" gives
      // 4D0000, and the top byte 4D is the output.
      acc <<= 6;
      if (++count == 4) {
        out[n++] = static_cast<uint8_t>(acc >> 16);
        if (padding == 1) out[n++] = static_cast<uint8_t>(acc >> 8);
        done = true;
        count = 0;
      }
      continue;
    }
    const int8_t d = kBase64Table[static_cast<uint8_t>(c)];
    // Also refuses a digit after "=" within a quartet, as in "TQ=a".
    if (d < 0 || padding > 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(d);
    if (++count == 4) {
      out[n++] = static_cast<uint8_t>(acc >> 16);
      out[n++] = static_cast<uint8_t>(acc >> 8);
      out[n++] = static_cast<uint8_t>(acc);
      acc = 0;
      count = 0;
    }
  }
  // Padding is required: "TQ" alone stops with two characters counted and is refused.
  if (count != 0) return illegal(text.size());
  out.resize(n);
  return out;
}

// Layout: the count, then each transaction's length and bytes. One transaction of 3 bytes makes 11
// bytes: 4 for the count, 4 for the length, 3 of data. The limits DecodeTxBatch enforces are not
// checked here, so the caller must keep to them.
Bytes EncodeTxBatch(std::span<const std::span<const uint8_t>> txs) {
  size_t size = kBatchCountSize;
  for (const auto& tx : txs) size += kBatchEntryOverhead + tx.size();
  Bytes out;
  out.reserve(size);
  PutU32(out, static_cast<uint32_t>(txs.size()));
  for (const auto& tx : txs) {
    PutU32(out, static_cast<uint32_t>(tx.size()));
    out.insert(out.end(), tx.begin(), tx.end());
  }
  return out;
}

Result<std::vector<std::span<const uint8_t>>> DecodeTxBatch(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxBatchBytes) {
    return Fail(Errorf("tx batch too large: {} bytes", payload.size()));
  }
  if (payload.size() < kBatchCountSize) {
    return Fail(Errorf("tx batch too short: {} bytes", payload.size()));
  }
  const uint32_t count = GetU32(payload.data());
  // Bounds the count before it sizes the reserve below.
  if (count == 0 || count > kMaxBatchTxs) {
    return Fail(Errorf("tx batch of {} transactions: want 1 to {}", count, kMaxBatchTxs));
  }
  std::vector<std::span<const uint8_t>> txs;
  txs.reserve(count);
  size_t at = kBatchCountSize;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes the payload's end, so the subtraction cannot wrap. Comparing n with what
    // remains also avoids an overflow that at + n could have.
    if (payload.size() - at < kBatchEntryOverhead) return Fail(Errorf("tx batch entry {} cut short", i));
    const uint32_t n = GetU32(payload.data() + at);
    at += kBatchEntryOverhead;
    if (payload.size() - at < n) return Fail(Errorf("tx batch entry {} cut short", i));
    txs.push_back(payload.subspan(at, n));
    at += n;
  }
  // The entries must fill the payload exactly. In the 11-byte example at goes 4, 8, 11 and
  // matches; a twelfth byte would be refused.
  if (at != payload.size()) {
    return Fail(Errorf("tx batch: {} bytes after the last entry", payload.size() - at));
  }
  return txs;
}

}  // namespace orvane::p2p
