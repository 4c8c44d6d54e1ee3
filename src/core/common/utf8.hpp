// UTF-8 decoding and encoding, one code point at a time. Pure functions, safe anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// The length (1 to 4) of the valid UTF-8 sequence that starts at text[i], its code point in
// *code; 0 when the bytes there are not one (overlong forms, surrogates and code points past
// U+10FFFF included). i must be below text.size().
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* code);

// Appends the UTF-8 form of code, a code point up to U+10FFFF that is not a surrogate.
void AppendUtf8(std::string& out, char32_t code);

}  // namespace orvane
