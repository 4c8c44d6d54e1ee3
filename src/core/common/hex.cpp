/*
 * Converts bytes to hex text and back, one nibble per character, with decoding errors that name
 * the offending character.
 */
#include "core/common/hex.hpp"

namespace orvane {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) {
  auto u = static_cast<unsigned char>(c);
  // Only printable ASCII is shown as itself; a line feed, for example, gives just U+000A.
  if (u >= 0x20 && u < 0x7f) return Errorf("invalid byte: U+{:04X} '{}'", u, c);
  return Errorf("invalid byte: U+{:04X}", u);
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view digits) {
  // The first invalid character wins over an odd length, as it is met first while reading.
  std::vector<uint8_t> out(digits.size() / 2);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = Nibble(digits[i]);
    if (hi < 0) return Fail(InvalidByte(digits[i]));
    int lo = Nibble(digits[i + 1]);
    if (lo < 0) return Fail(InvalidByte(digits[i + 1]));
    // For "4F", hi is 4 and lo is 15, so the byte is 4 * 16 + 15 = 79.
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The loop leaves the last character of an odd-length text unread, so "abG" reports the 'G' here
  // and "abc" the odd length.
  if (digits.size() % 2 != 0) {
    if (Nibble(digits.back()) < 0) return Fail(InvalidByte(digits.back()));
    return Fail(Error::New("odd length hex string"));
  }
  return out;
}

std::string_view StripHexPrefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  return text;
}

}  // namespace orvane
