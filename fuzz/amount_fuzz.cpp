// Arbitrary text into the wallet's amount parser. An accepted amount is below 2^256 wei, not
// negative, formats back without failing, and its exact decimal form reads back to the same
// wei; a refused one carries one of the parser's reasons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/wallet/amount.hpp"

namespace {

// wei as TAVIK with all 18 decimals: 1500000000000000000 is "1.500000000000000000".
std::string ExactTavik(const orvane::BigInt& wei) {
  std::string digits = wei.ToDecimal();
  if (digits.size() < 19) digits.insert(0, 19 - digits.size(), '0');
  digits.insert(digits.size() - 18, ".");
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::wallet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto wei = ParseAmount(text);
  if (!wei) {
    const orvane::Error& e = wei.error();
    if (!Is(e, ErrInvalidAmount) && !Is(e, ErrTooManyDecimals) && !Is(e, ErrBelowOneWei) &&
        !Is(e, ErrNegativeAmount) && !Is(e, ErrAmountTooLarge)) {
      std::abort();
    }
    return 0;
  }
  if (wei->Sign() < 0 || wei->BitLen() > 256) std::abort();
  if (FormatTavik(*wei).empty()) std::abort();
  auto again = ParseAmount(ExactTavik(*wei));
  if (!again || *again != *wei) std::abort();
  return 0;
}
