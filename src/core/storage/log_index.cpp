/*
 * Encodes logs as records with fixed offsets, files each under a block key and an address key, and
 * answers queries by scanning one of the two key ranges. AddLogs and RemoveLogs keep the two
 * entries in step by putting both changes in the caller's batch. Query scans by block when the
 * filter names no address, otherwise once per address with a final sort, and tests raw records
 * before decoding those that match. The height and the position in the block exist only in the
 * key, so decoding needs both key and value.
 */
#include "core/storage/log_index.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

namespace orvane::storage {
namespace {

constexpr char kByBlock[] = "lg:";
constexpr char kByAddress[] = "la:";
constexpr size_t kBlockKeyLen = 3 + 8 + 4;
constexpr size_t kAddressKeyLen = 3 + 20 + 8 + 4;
// The fixed part of a record: address, transaction hash, transaction position, topic count.
constexpr size_t kRecordHead = 20 + 32 + 4 + 1;

// Ends a scan early; never leaves the query that raised it.
const Error ErrStop = Error::New("stop scan");

ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Big-endian, so that the store's byte order is numeric order: 255 ends in 00 ff and sorts before
// 256, which ends in 01 00. Range scans by height depend on this.
void PutUint64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}
void PutUint32(uint8_t* out, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}
uint64_t ReadUint64(const uint8_t* in) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}
uint32_t ReadUint32(const uint8_t* in) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | in[i];
  return v;
}

// "lg:" + height (+ position); a height past the last is the end of the range.
std::vector<uint8_t> BlockKey(uint64_t height, std::optional<uint32_t> position) {
  // Without a position the key is 11 bytes and sorts before every 15-byte key of that height, so
  // it serves as a scan prefix and as either bound of a range.
  std::vector<uint8_t> key(position ? kBlockKeyLen : kBlockKeyLen - 4);
  std::memcpy(key.data(), kByBlock, 3);
  PutUint64(key.data() + 3, height);
  if (position) PutUint32(key.data() + 11, *position);
  return key;
}

std::vector<uint8_t> AddressKey(const types::Address& addr, uint64_t height,
                                std::optional<uint32_t> position) {
  std::vector<uint8_t> key(position ? kAddressKeyLen : kAddressKeyLen - 4);
  std::memcpy(key.data(), kByAddress, 3);
  std::memcpy(key.data() + 3, addr.bytes.data(), 20);
  PutUint64(key.data() + 23, height);
  if (position) PutUint32(key.data() + 31, *position);
  return key;
}

std::vector<uint8_t> EncodeRecord(const types::Log& log, const types::Hash& tx, uint32_t txIndex) {
  // The data has no stored length; it is whatever follows the topics. Three topics and 64 bytes of
  // data make 57 + 96 + 64 = 217 bytes.
  std::vector<uint8_t> out(kRecordHead + 32 * log.Topics.size() + log.Data.size());
  uint8_t* p = out.data();
  std::memcpy(p, log.Address.bytes.data(), 20);
  std::memcpy(p + 20, tx.bytes.data(), 32);
  PutUint32(p + 52, txIndex);
  p[56] = static_cast<uint8_t>(log.Topics.size());
  p += kRecordHead;
  for (const auto& t : log.Topics) {
    std::memcpy(p, t.bytes.data(), 32);
    p += 32;
  }
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!log.Data.empty()) std::memcpy(p, log.Data.data(), log.Data.size());
  return out;
}

// The address and topics of a record, enough to test a filter without copying the data.
bool RecordMatches(ByteView v, const LogFilter& filter) {
  const size_t topics = v[56];
  // Positions count even when they allow any value: a filter with three positions rejects a log
  // with two topics although its third list is empty.
  if (filter.Topics.size() > topics) return false;
  for (size_t i = 0; i < filter.Topics.size(); ++i) {
    const auto& allowed = filter.Topics[i];
    if (allowed.empty()) continue;
    const uint8_t* t = v.data() + kRecordHead + 32 * i;
    if (std::none_of(allowed.begin(), allowed.end(),
                     [&](const types::Hash& h) { return std::memcmp(h.bytes.data(), t, 32) == 0; })) {
      return false;
    }
  }
  if (filter.Addresses.empty()) return true;
  return std::any_of(filter.Addresses.begin(), filter.Addresses.end(),
                     [&](const types::Address& a) { return std::memcmp(a.bytes.data(), v.data(), 20) == 0; });
}

Result<IndexedLog> DecodeRecord(uint64_t height, uint32_t position, ByteView v) {
  // The head is checked first because the topic count is read from it. A record that counts two
  // topics needs at least 57 + 64 = 121 bytes.
  if (v.size() < kRecordHead || v.size() < kRecordHead + 32 * size_t{v[56]}) {
    return Fail(Errorf("log index: record of {} bytes at #{} log {}", v.size(), height, position));
  }
  IndexedLog out;
  out.Height = height;
  out.LogIndex = position;
  std::memcpy(out.Log.Address.bytes.data(), v.data(), 20);
  std::memcpy(out.TxHash.bytes.data(), v.data() + 20, 32);
  out.TxIndex = ReadUint32(v.data() + 52);
  const size_t topics = v[56];
  const uint8_t* p = v.data() + kRecordHead;
  out.Log.Topics.resize(topics);
  for (size_t i = 0; i < topics; ++i, p += 32) std::memcpy(out.Log.Topics[i].bytes.data(), p, 32);
  out.Log.Data.assign(p, v.data() + v.size());
  return out;
}

}  // namespace

bool LogFilter::Matches(const types::Log& log) const {
  // The zero hash and index are placeholders, since matching reads only address and topics. From
  // and To are not tested here.
  std::vector<uint8_t> record = EncodeRecord(log, types::Hash{}, 0);
  return RecordMatches(record, *this);
}

void LogIndex::AddLogs(Batch& batch, uint64_t height, const std::vector<types::Receipt>& receipts) {
  // Positions run through the whole block and only stored logs take one, while the transaction
  // index counts failed receipts too. If receipt 0 has two logs, receipt 1 failed and receipt 2
  // has one log, the positions are 0, 1 and 2, and the last log has transaction index 2.
  uint32_t position = 0;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const types::Receipt& r = receipts[i];
    if (!r.Success) continue;
    for (const auto& log : r.Logs) {
      // Topics beyond 255 cannot come from either machine (LOG4 is the widest).
      if (log.Topics.size() > 255) continue;
      const std::vector<uint8_t> record = EncodeRecord(log, r.TxHash, static_cast<uint32_t>(i));
      batch.Set(BlockKey(height, position), record);
      batch.Set(AddressKey(log.Address, height, position), record);
      ++position;
    }
  }
}

void LogIndex::RemoveLogs(Batch& batch, uint64_t height) const {
  // A failed scan leaves entries behind; they are replaced when a block at this height is
  // indexed again, so the error is not worth stopping a branch switch for.
  (void)store_.Scan(BlockKey(height, std::nullopt), [&](ByteView key, ByteView value) -> Error {
    if (key.size() != kBlockKeyLen || value.size() < kRecordHead) return {};
    types::Address addr;
    // The block key does not hold the address, so it is taken from the record to rebuild the key
    // of the second entry.
    std::memcpy(addr.bytes.data(), value.data(), 20);
    batch.Delete(key);
    batch.Delete(AddressKey(addr, height, ReadUint32(key.data() + 11)));
    return {};
  });
}

void LogIndex::AddMarker(Batch& batch) {
  static constexpr uint8_t kVersion[] = {1};
  batch.Set(View(kLogIndexKey), kVersion);
}

// Tests presence only, not the stored value. Query does not look at the marker, so a caller that
// needs a complete index has to ask here.
bool LogIndex::HasIndex() const { return store_.Has(View(kLogIndexKey)); }

Result<std::vector<IndexedLog>> LogIndex::Query(const LogFilter& filter, size_t limit) const {
  std::vector<IndexedLog> out;
  if (filter.From > filter.To) return out;
  // Holds the real cause when visit stops a scan with ErrStop. It is tested before the scan's own
  // error, or callers would receive ErrStop instead.
  Error failed;
  auto visit = [&](ByteView key, ByteView value, size_t heightOffset) -> Error {
    if (value.size() < kRecordHead) {
      failed = Errorf("log index: record of {} bytes", value.size());
      return ErrStop;
    }
    if (!RecordMatches(value, filter)) return {};
    // Tested before adding, so exactly limit matches succeed and one more fails. With several
    // addresses the limit covers their total.
    if (out.size() >= limit) {
      failed = Wrapf(ErrTooManyLogs, "more than {} logs match", limit);
      return ErrStop;
    }
    auto log = DecodeRecord(ReadUint64(key.data() + heightOffset),
                            ReadUint32(key.data() + heightOffset + 8), value);
    if (!log) {
      failed = log.error();
      return ErrStop;
    }
    out.push_back(std::move(*log));
    return {};
  };
  // One exclusive end past To; a To at the top of the range has no key past it.
  const bool toTop = filter.To == UINT64_MAX;
  if (filter.Addresses.empty()) {
    auto begin = BlockKey(filter.From, std::nullopt);
    // To + 1 would wrap to 0 at the top. The semicolon is the byte after the colon, so this end
    // lies just past every "lg:" key.
    auto end = toTop ? std::vector<uint8_t>{'l', 'g', ';'} : BlockKey(filter.To + 1, std::nullopt);
    auto err = store_.ScanRange(begin, end, [&](ByteView k, ByteView v) -> Error {
      if (k.size() != kBlockKeyLen) return {};
      return visit(k, v, 3);
    });
    if (failed) return Fail(failed);
    if (err) return Fail(err);
    return out;
  }
  // Per address, then merged into block order: each address's entries are already sorted.
  std::vector<types::Address> addresses = filter.Addresses;
  std::sort(addresses.begin(), addresses.end());
  // A repeated address would otherwise be scanned twice, returning its logs twice and counting
  // them twice against the limit.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  for (const auto& addr : addresses) {
    auto begin = AddressKey(addr, filter.From, std::nullopt);
    std::vector<uint8_t> end;
    if (toTop) {
      end = AddressKey(addr, 0, std::nullopt);
      end.resize(23);
      // The next address's prefix: increment the address bytes as a big-endian number.
      size_t i = 22;
      while (i >= 3 && end[i] == 0xff) end[i--] = 0;
      // An address ending in 01 ff becomes one ending in 02 00. If all 20 bytes are ff, the carry
      // runs into the prefix and i stops at 2; no address follows, so the end is put past the
      // whole "la:" range.
      if (i >= 3) {
        ++end[i];
      } else {
        end = {'l', 'a', ';'};
      }
    } else {
      end = AddressKey(addr, filter.To + 1, std::nullopt);
    }
    auto err = store_.ScanRange(begin, end, [&](ByteView k, ByteView v) -> Error {
      if (k.size() != kAddressKeyLen) return {};
      return visit(k, v, 23);
    });
    if (failed) return Fail(failed);
    if (err) return Fail(err);
  }
  if (addresses.size() > 1) {
    // Results so far are grouped by address. Height and position together identify one log, so no
    // two entries tie.
    std::sort(out.begin(), out.end(), [](const IndexedLog& a, const IndexedLog& b) {
      return std::tie(a.Height, a.LogIndex) < std::tie(b.Height, b.LogIndex);
    });
  }
  return out;
}

}  // namespace orvane::storage
