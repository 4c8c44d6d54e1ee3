/*
 * Turns UTF-8 bytes into code points and back; the decoder takes the length from the lead byte,
 * then checks the rest.
 */
#include "core/common/utf8.hpp"

#include <cstdint>

namespace orvane {

size_t DecodeUtf8(std::string_view text, size_t i, char32_t* code) {
  auto b0 = static_cast<uint8_t>(text[i]);
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  }
  size_t n;
  char32_t c;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    c = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return 0;  // a continuation byte, an overlong two-byte lead, or past U+10FFFF
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3f);
  }
  // The lead byte alone cannot rule out E0 80 80, which would be zero in three bytes, or F4 90 80
  // 80, which would be 0x110000.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10ffff))) return 0;
  if (c >= 0xd800 && c <= 0xdfff) return 0;
  *code = c;
  return n;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    // The lead byte keeps the top four bits: U+20AC gives E2, then 82 and AC.
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace orvane
