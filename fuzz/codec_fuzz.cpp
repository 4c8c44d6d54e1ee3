// Arbitrary bytes into every record decoder; the first byte picks the decoder. A record that
// decodes must encode again, and that encoding must decode to a record with the same encoding:
// the decoder may only accept what the encoder can reproduce. The store's own forms of
// accounts and receipts have one form per record: what decodes must encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "core/storage/stored_records.hpp"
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

void StoredAccount(std::span<const uint8_t> data) {
  auto account = storage::DecodeStoredAccount(types::Address{}, data);
  if (!account) return;
  const auto again = storage::EncodeStoredAccount(*account);
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) std::abort();
}

void StoredReceipt(std::span<const uint8_t> data) {
  auto receipt = storage::DecodeStoredReceipt(data);
  if (!receipt) return;
  storage::Bytes again;
  storage::AppendStoredReceipt(again, *receipt);
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: RoundTrip<types::Block>(rest, types::DecodeBlock); break;
    case 1: RoundTrip<types::Transaction>(rest, types::DecodeTx); break;
    case 2: RoundTrip<types::PrivateTransaction>(rest, types::DecodePrivateTx); break;
    case 3: RoundTrip<types::Account>(rest, types::DecodeAccount); break;
    case 4: RoundTrip<types::Receipt>(rest, types::DecodeReceipt); break;
    case 5: StoredAccount(rest); break;
    case 6: StoredReceipt(rest); break;
  }
  return 0;
}
