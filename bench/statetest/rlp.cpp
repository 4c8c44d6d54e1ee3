/*
 * Encodes byte strings, integers and lists as RLP, each as a length header followed by the
 * payload.
 */
#include "statetest/rlp.hpp"

namespace orvane::statetest::rlp {

namespace {

void AppendHeader(Bytes& out, size_t length, uint8_t short_base, uint8_t long_base) {
  if (length < 56) {
    out.push_back(static_cast<uint8_t>(short_base + length));
    return;
  }
  // The length bytes are gathered lowest first and written out in reverse, big-endian without
  // leading zeros. A 1024-byte string gives n = 2 and the header b9 04 00.
  uint8_t len_bytes[8];
  int n = 0;
  for (size_t v = length; v != 0; v >>= 8) len_bytes[n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(long_base + n));
  for (int i = n - 1; i >= 0; --i) out.push_back(len_bytes[i]);
}

}  // namespace

Bytes EncodeBytes(std::span<const uint8_t> data) {
  // A single byte below 0x80 is its own encoding and takes no header.
  if (data.size() == 1 && data[0] < 0x80) return {data[0]};
  Bytes out;
  out.reserve(data.size() + 9);
  AppendHeader(out, data.size(), 0x80, 0xb7);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes EncodeUint(const evm::Uint256& value) {
  const auto be = value.Bytes();
  const size_t skip = 32 - value.ByteLen();
  return EncodeBytes(std::span<const uint8_t>(be).subspan(skip));
}

// The items must already be encoded, since they are joined unchanged behind the header.
Bytes EncodeList(const std::vector<Bytes>& items) {
  size_t payload = 0;
  for (const Bytes& item : items) payload += item.size();
  Bytes out;
  out.reserve(payload + 9);
  AppendHeader(out, payload, 0xc0, 0xf7);
  for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

}  // namespace orvane::statetest::rlp
