/*
 * Converts entropy to word phrases and phrases to seeds. A phrase is a bit string cut into 11-bit
 * word indexes, its last bits a SHA-256 checksum; EntropyToMnemonic builds that string, and
 * CheckWords rebuilds it from the words to compare. ValidateMnemonic applies CheckWords to the
 * text as given, NormalizeMnemonic only after folding case, spacing and Unicode forms.
 * MnemonicToSeed demands the strict form, so free user input has to pass through NormalizeMnemonic
 * first.
 */
#include "core/wallet/mnemonic.hpp"

#include <array>

#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/secure.hpp"
#include "core/wallet/nfkd.hpp"
#include "core/wallet/wordlist.hpp"

namespace orvane::wallet {

namespace {

constexpr size_t kGeneratedEntropyBytes = 16;
constexpr uint32_t kSeedRounds = 2048;

// Unlike the standard isspace, independent of the locale and defined for negative char values,
// which bytes of UTF-8 can be.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the ASCII white space at text[i], 0 when there is none.
size_t AsciiSpaceAt(std::string_view text, size_t i) { return IsSpace(text[i]) ? 1 : 0; }

// White space that NFKD leaves as it is: the rest of Unicode's becomes U+0020.
constexpr std::string_view kOtherSpaces[] = {"\u0085", "\u1680", "\u2028", "\u2029"};

// Length of the white space (ASCII or Unicode) at text[i], 0 when there is none.
size_t SpaceAt(std::string_view text, size_t i) {
  if (IsSpace(text[i])) return 1;
  for (std::string_view space : kOtherSpaces) {
    // Near the end substr returns fewer bytes, which then simply fail to match.
    if (text.substr(i, space.size()) == space) return space.size();
  }
  return 0;
}

// The words of text between runs of white space as space_at finds it.
std::vector<std::string_view> SplitFields(std::string_view text,
                                          size_t (*space_at)(std::string_view, size_t)) {
  // The fields are views into text, so text must outlive them unchanged.
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < text.size();) {
    if (size_t space = space_at(text, i); space > 0) {
      i += space;
      continue;
    }
    size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) ++i;
    fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Bit i of a big-endian bit string.
bool BitAt(std::span<const uint8_t> bytes, size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

// Every word listed exactly, a count of 12 to 24 by threes, and the checksum bits.
Error CheckWords(const std::vector<std::string_view>& words) {
  std::vector<int> indexes;
  for (std::string_view word : words) {
    auto index = EnglishWordIndex(word);
    // Words are looked up before they are counted, so a short phrase with a typo is refused for
    // the typo.
    if (!index) return Errorf("unknown word '{}'", word);
    indexes.push_back(*index);
  }
  size_t count = words.size();
  if (count < 12 || count > 24 || count % 3 != 0) {
    return Errorf("got {} words, want 12, 15, 18, 21 or 24", count);
  }
  // For 12 words: 132 bits, of which 4 are checksum, so 17 bytes of buffer and 16 bytes of
  // entropy.
  size_t total_bits = count * 11;
  size_t checksum_bits = count / 3;
  std::vector<uint8_t> bits((total_bits + 7) / 8, 0);
  for (size_t w = 0; w < count; ++w) {
    for (size_t b = 0; b < 11; ++b) {
      if ((indexes[w] >> (10 - b)) & 1) {
        size_t i = w * 11 + b;
        // Word 1, bit 0 is i = 11: byte 1, mask 0x10.
        bits[i / 8] |= static_cast<uint8_t>(1 << (7 - i % 8));
      }
    }
  }
  size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  crypto::Digest sum = crypto::Sha256(std::span<const uint8_t>(bits).first(entropy_bytes));
  bool ok = true;
  for (size_t i = 0; i < checksum_bits; ++i) {
    ok &= BitAt(bits, entropy_bytes * 8 + i) == BitAt(sum, i);
  }
  crypto::Wipe(bits);
  crypto::Wipe({reinterpret_cast<uint8_t*>(indexes.data()), indexes.size() * sizeof(int)});
  return ok ? Error() : ErrMnemonicChecksum;
}

}  // namespace

Result<std::string> GenerateMnemonic() {
  std::array<uint8_t, kGeneratedEntropyBytes> entropy{};
  if (auto err = crypto::RandomBytes(entropy)) return Fail(Wrap(err, "generate entropy"));
  auto words = EntropyToMnemonic(entropy);
  crypto::Wipe(entropy);
  return words;
}

Result<std::string> EntropyToMnemonic(std::span<const uint8_t> entropy) {
  size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) return Fail(Errorf("invalid entropy length: {}", n));
  // The checksum is the first n/4 bits of SHA-256(entropy), appended to the entropy bits.
  crypto::Digest sum = crypto::Sha256(entropy);
  // 16 bytes give 128 + 4 = 132 bits, 12 words; 32 bytes give 256 + 8 = 264 bits, 24 words. Each 4
  // bytes add 33 bits, three words exactly, so no bits are left over.
  size_t total_bits = n * 8 + n / 4;
  auto bit = [&](size_t i) { return i < n * 8 ? BitAt(entropy, i) : BitAt(sum, i - n * 8); };
  const auto& list = EnglishWords();
  std::string out;
  for (size_t w = 0; w < total_bits / 11; ++w) {
    int index = 0;
    // The first bit read ends up highest: bits 00000000011 give index 3.
    for (size_t b = 0; b < 11; ++b) index = index << 1 | (bit(w * 11 + b) ? 1 : 0);
    if (w > 0) out += ' ';
    out += list[static_cast<size_t>(index)];
  }
  return out;
}

bool ValidateMnemonic(std::string_view mnemonic) {
  // Only ASCII white space splits here, so a no-break space stays inside its word and makes it
  // unknown.
  return !CheckWords(SplitFields(mnemonic, AsciiSpaceAt));
}

Result<std::string> NormalizeMnemonic(std::string_view phrase) {
  std::string text = Nfkd(phrase);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string_view> words = SplitFields(text, SpaceAt);
  // words points into text, so the check and the joining must both finish before the wipe below.
  Error err = CheckWords(words);
  std::string joined;
  if (!err) {
    for (std::string_view word : words) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
  }
  crypto::Wipe(text);
  if (err) return Fail(err);
  return joined;
}

Result<std::vector<uint8_t>> MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase) {
  if (!ValidateMnemonic(mnemonic)) return Fail(Error::New("invalid mnemonic"));
  std::string salt = "mnemonic";
  salt.append(passphrase);
  auto seed = crypto::Pbkdf2HmacSha512(crypto::AsBytes(mnemonic), crypto::AsBytes(salt),
                                       kSeedRounds, kSeedSize);
  crypto::Wipe(salt);
  return seed;
}

}  // namespace orvane::wallet
