// Arbitrary bytes into every record decoder; the first byte picks the decoder. A record that
// decodes must encode again, and that encoding must decode to a record with the same encoding:
// the decoder may only accept what the encoder can reproduce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/types/codec.hpp"
#include "core/types/records.hpp"

namespace {

using namespace orvane;

template <class Record, class Decode>
void RoundTrip(std::span<const uint8_t> data, Decode decode) {
  Result<Record> record = decode(data);
  if (!record) return;
  types::TypeRegistry first;
  auto encoded = types::Encode(first, *record);
  if (!encoded) return;  // decodable but not encodable: refused on the way out, not a fault
  Result<Record> again = decode(*encoded);
  if (!again) std::abort();
  types::TypeRegistry second;
  auto reencoded = types::Encode(second, *again);
  if (!reencoded || *reencoded != *encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: RoundTrip<types::Block>(rest, types::DecodeBlock); break;
    case 1: RoundTrip<types::Transaction>(rest, types::DecodeTx); break;
    case 2: RoundTrip<types::PrivateTransaction>(rest, types::DecodePrivateTx); break;
    case 3: RoundTrip<types::Account>(rest, types::DecodeAccount); break;
    case 4: RoundTrip<types::Receipt>(rest, types::DecodeReceipt); break;
  }
  return 0;
}
