// How the store keeps accounts and receipts: compact binary forms of our own, without the
// type descriptions a record's network encoding carries (about 200 bytes each time, more than
// the record itself). Pure functions; safe for concurrent use.
//
// Integers are unsigned LEB128 varints (at most 10 bytes, the shortest form only); byte
// strings are a varint length and the bytes.
//
// Account (its address is the key's):
//   flags     1 byte: 1 balance present, 2 balance negative, 4 code hash, 8 storage root
//   nonce     varint
//   balance   byte string of the magnitude, big-endian without leading zeros (when present)
//   code hash, storage root: 32 bytes each (when flagged; zero hashes are left out)
//
// Receipt (its transaction hash, block hash and height are kept beside it by the caller):
//   flags     1 byte: 1 success, 2 error text, 4 contract address, 8 return data, 16 logs
//   gas used  varint
//   error text (byte string), contract address (20 bytes), return data (byte string) when
//   flagged; logs when flagged: a varint count, then each log's address (20 bytes), a varint
//   topic count, its topics (32 bytes each) and its data (byte string).
//
// Decoding is strict: unknown flags, a form that is not the shortest, anything short or left
// over is "stored account: malformed" / "stored receipt: malformed".
#pragma once

#include <span>

#include "core/common/error.hpp"
#include "core/storage/kv_store.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"

namespace orvane::storage {

void AppendStoredAccount(Bytes& out, const types::Account& account);
Bytes EncodeStoredAccount(const types::Account& account);
Result<types::Account> DecodeStoredAccount(const types::Address& address, ByteView in);

// The account's network encoding (what the state holds and hashes) in its stored form, and
// back: the state hands the store encodings, and is loaded from them.
Result<Bytes> StoredFromEncodedAccount(ByteView encoded);
Result<Bytes> EncodedFromStoredAccount(const types::Address& address, ByteView stored);

// TxHash, BlockHash and Height are not written, and are left zero by decoding.
void AppendStoredReceipt(Bytes& out, const types::Receipt& receipt);
Result<types::Receipt> DecodeStoredReceipt(ByteView in);

}  // namespace orvane::storage
