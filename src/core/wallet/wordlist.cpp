/*
 * Splits the embedded word list into an array on first use and finds a word's index in it by
 * binary search; the views point into the list's text, which must outlive them.
 */
#include "core/wallet/wordlist.hpp"

#include <algorithm>

namespace orvane::wallet {

namespace {

std::array<std::string_view, 2048> SplitWords() {
  std::array<std::string_view, 2048> words{};
  std::string_view text = EnglishWordListText();
  for (auto& word : words) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    word = text.substr(0, end);
    // The min covers a last word without '\n', where end + 1 would pass the end of text.
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return words;
}

}  // namespace

const std::array<std::string_view, 2048>& EnglishWords() {
  static const std::array<std::string_view, 2048> words = SplitWords();
  return words;
}

std::optional<int> EnglishWordIndex(std::string_view word) {
  // The list is sorted, which lets a binary search stand in for a map.
  const auto& words = EnglishWords();
  auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return std::nullopt;
  return static_cast<int>(it - words.begin());
}

}  // namespace orvane::wallet
