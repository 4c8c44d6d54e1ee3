/*
 * Decodes UTF-8 to code points, replaces each by its decomposition, sorts the combining marks and
 * encodes the result again. Decompose appends to one shared buffer, and Reorder runs only once
 * that is complete, since marks from neighbouring characters can fall into one run. The table
 * lookups are binary searches and rely on ascending order.
 */
#include "core/wallet/nfkd.hpp"

#include <algorithm>

#include "core/common/utf8.hpp"
#include "core/crypto/secure.hpp"

namespace orvane::wallet {

namespace {

constexpr char32_t kReplacement = 0xfffd;
// The first code point with a decomposition, and the first with a combining class.
constexpr char32_t kFirstDecomposable = 0xa0;
constexpr char32_t kFirstCombining = 0x300;

// Hangul syllables decompose by formula into two or three conjoining jamo.
constexpr char32_t kSBase = 0xac00;
constexpr char32_t kLBase = 0x1100;
constexpr char32_t kVBase = 0x1161;
constexpr char32_t kTBase = 0x11a7;
constexpr char32_t kVCount = 21;
constexpr char32_t kTCount = 28;
// 588 syllables per leading consonant, so 11172 in all, U+AC00 to U+D7A3.
constexpr char32_t kNCount = kVCount * kTCount;
constexpr char32_t kSCount = 19 * kNCount;

uint8_t CombiningClass(char32_t c) {
  if (c < kFirstCombining) return 0;
  auto ranges = CombiningClasses();
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CombiningClassRange& r) { return v < r.first; });
  // upper_bound gives the first range starting after c, so only the one before it can contain c.
  if (it == ranges.begin()) return 0;
  --it;
  return c <= it->last ? it->ccc : 0;
}

void Decompose(char32_t c, std::u32string& out) {
  if (c < kFirstDecomposable) {
    out += c;
    return;
  }
  if (c >= kSBase && c < kSBase + kSCount) {
    // U+D55C gives s = 10588, which splits into lead 18, vowel 0 and trail 4: U+1112, U+1161,
    // U+11AB. kTBase lies one below the first trailing jamo, so a remainder of 0 means there is
    // none.
    char32_t s = c - kSBase;
    out += kLBase + s / kNCount;
    out += kVBase + (s % kNCount) / kTCount;
    if (s % kTCount != 0) out += kTBase + s % kTCount;
    return;
  }
  auto table = NfkdDecompositions();
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const NfkdDecomposition& d, char32_t v) { return d.code < v; });
  if (it == table.end() || it->code != c) {
    out += c;
    return;
  }
  // Appended without a second lookup, so the pool must hold complete decompositions.
  auto pool = NfkdPool().subspan(it->offset, it->length);
  out.append(pool.begin(), pool.end());
}

// Canonical ordering: each run of combining marks sorted by class, keeping the order of
// marks of one class.
void Reorder(std::u32string& text) {
  for (size_t i = 0; i < text.size();) {
    if (CombiningClass(text[i]) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && CombiningClass(text[end]) != 0) ++end;
    // U+0301 (class 230) followed by U+0323 (class 220) comes out swapped.
    std::stable_sort(text.begin() + static_cast<ptrdiff_t>(i),
                     text.begin() + static_cast<ptrdiff_t>(end),
                     [](char32_t a, char32_t b) { return CombiningClass(a) < CombiningClass(b); });
    i = end;
  }
}

}  // namespace

std::string Nfkd(std::string_view utf8) {
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(utf8.begin(), utf8.end(), ascii)) return std::string(utf8);  // its own NFKD
  std::u32string decomposed;
  for (size_t i = 0; i < utf8.size();) {
    char32_t code = kReplacement;
    size_t len = DecodeUtf8(utf8, i, &code);
    if (len == 0) {
      code = kReplacement;
      // Skips a single byte, so decoding can resume at the next valid sequence.
      len = 1;
    }
    Decompose(code, decomposed);
    i += len;
  }
  Reorder(decomposed);
  std::string out;
  out.reserve(utf8.size());
  for (char32_t c : decomposed) AppendUtf8(out, c);
  // Seed phrases pass through here.
  crypto::Wipe({reinterpret_cast<uint8_t*>(decomposed.data()),
                decomposed.size() * sizeof(char32_t)});
  return out;
}

}  // namespace orvane::wallet
