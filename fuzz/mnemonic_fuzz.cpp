// Arbitrary bytes as a typed seed phrase. NFKD gives valid UTF-8 and is its own fixed point;
// a phrase the normaliser accepts is lower-case ASCII words joined by single spaces that the
// strict check accepts too, and normalising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/common/utf8.hpp"
#include "core/wallet/mnemonic.hpp"
#include "core/wallet/nfkd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::wallet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string nfkd = Nfkd(text);
  for (size_t i = 0; i < nfkd.size();) {
    char32_t code = 0;
    size_t len = orvane::DecodeUtf8(nfkd, i, &code);
    if (len == 0) std::abort();
    i += len;
  }
  if (Nfkd(nfkd) != nfkd) std::abort();

  auto phrase = NormalizeMnemonic(text);
  if (!phrase) return 0;
  for (size_t i = 0; i < phrase->size(); ++i) {
    char c = (*phrase)[i];
    bool space = c == ' ' && i > 0 && i + 1 < phrase->size() && (*phrase)[i - 1] != ' ';
    if (!space && !(c >= 'a' && c <= 'z')) std::abort();
  }
  if (!ValidateMnemonic(*phrase)) std::abort();
  auto again = NormalizeMnemonic(*phrase);
  if (!again || *again != *phrase) std::abort();
  return 0;
}
