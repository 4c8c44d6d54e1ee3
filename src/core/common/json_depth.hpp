// A bound on how deeply JSON text nests, checked before the text is parsed. The JSON library
// parses without recursion but writes, copies and compares values recursively, so one request
// of nested brackets would otherwise run a thread out of stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane {

// Deeper than any request or reply this system exchanges, and far from what a thread's stack
// can take in any build.
inline constexpr size_t kMaxJsonDepth = 1000;

// Whether no array or object in text lies more than limit levels deep. Brackets inside strings
// do not count; malformed text is left for the parser to refuse.
bool JsonDepthWithin(std::string_view text, size_t limit = kMaxJsonDepth);

}  // namespace orvane
