/*
 * Walks the text one code point at a time, copying what decodes and is no control character and
 * substituting the rest.
 */
#include "core/wallet/printable.hpp"

#include "core/common/utf8.hpp"

namespace orvane::wallet {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t code = 0;
    size_t len = DecodeUtf8(text, i, &code);
    if (len == 0 || IsControl(code)) {
      out += kReplacement;
      // An undecodable byte is skipped alone, so three of them in a row give three marks.
      i += len == 0 ? 1 : len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace orvane::wallet
