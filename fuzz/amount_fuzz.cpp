// Arbitrary text into the wallet's amount parser. An accepted amount is below 2^256 wei and
// not negative, and formats back without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/wallet/amount.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto wei = orvane::wallet::ParseAmount(text);
  if (!wei) return 0;
  if (wei->Sign() < 0 || wei->BitLen() > 256) std::abort();
  if (orvane::wallet::FormatTavik(*wei).empty()) std::abort();
  return 0;
}
