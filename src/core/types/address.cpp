/*
 * Converts between fixed-size byte values and hex text or raw bytes, with one template behind each
 * pair of Address and Hash functions.
 */
#include "core/types/address.hpp"

#include <algorithm>

#include "core/common/hex.hpp"

namespace orvane::types {

template <size_t N>
std::string FixedBytes<N>::Hex() const {
  return "0x" + HexEncode(bytes);
}
// Hex is defined in this source file, so each size in use needs an instantiation here; another
// size would fail to link.
template struct FixedBytes<20>;
template struct FixedBytes<32>;

namespace {
template <class T>
Result<T> ParseFixed(std::string_view text, const char* what) {
  auto decoded = HexDecode(StripHexPrefix(text));
  if (!decoded) return Fail(Wrap(decoded.error(), "invalid hex"));
  // Must precede the copy, which would otherwise write past out.
  if (decoded->size() != T::kSize) {
    return Fail(Errorf("invalid {} length: got {}, want {}", what, decoded->size(), T::kSize));
  }
  T out;
  std::copy(decoded->begin(), decoded->end(), out.bytes.begin());
  return out;
}

template <class T>
T FromBytes(std::span<const uint8_t> bytes) {
  T out;
  // Three input bytes fill positions 0 to 2 and leave zeros after them.
  std::copy_n(bytes.begin(), std::min(bytes.size(), T::kSize), out.bytes.begin());
  return out;
}
}  // namespace

Result<Address> HexToAddress(std::string_view text) { return ParseFixed<Address>(text, "address"); }
Result<Hash> HexToHash(std::string_view text) { return ParseFixed<Hash>(text, "hash"); }
Address BytesToAddress(std::span<const uint8_t> bytes) { return FromBytes<Address>(bytes); }
Hash BytesToHash(std::span<const uint8_t> bytes) { return FromBytes<Hash>(bytes); }

}  // namespace orvane::types
