// The English BIP-39 word list (2048 words in their standard order), embedded at build time
// from english.txt. Read-only after first use; safe for concurrent use.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvane::wallet {

// The list file exactly as shipped: one word per line, each line ending in '\n'.
std::string_view EnglishWordListText();

// The 2048 words, indexed by their 11-bit value.
const std::array<std::string_view, 2048>& EnglishWords();

// The 11-bit value of a word (exact, lower case), or nullopt when it is not in the list.
std::optional<int> EnglishWordIndex(std::string_view word);

}  // namespace orvane::wallet
