/*
 * Scans the text once, counting open brackets and skipping strings, without building any values.
 */
#include "core/common/json_depth.hpp"

#include <cstring>

namespace orvane {

bool JsonDepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '"':
        // Skip to the closing quote, stepping over escaped characters.
        while (p < end) {
          const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
          // An unclosed string swallows the rest of the text, so no further bracket can count.
          if (q == nullptr) return true;
          size_t backslashes = 0;
          for (const char* b = q; b > p && b[-1] == '\\'; --b) ++backslashes;
          p = q + 1;
          // Backslashes pair up from the left: after two of them the quote closes the string,
          // after one or three it is escaped.
          if (backslashes % 2 == 0) break;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace orvane
