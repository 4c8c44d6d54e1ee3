/*
 * Lays the world state and the per-block undo records out as prefixed keys of a KVStore and reads
 * them back. The writing functions queue sets and deletes on the Batch they are given and leave
 * committing it to the caller. Accounts change form at this boundary: the state holds their
 * network encoding, the store the compact one. PutUndo and DecodeUndo share one byte layout and
 * have to change together, as do the key builders and the prefixes and body widths that LoadState
 * scans with.
 */
#include "core/storage/state_store.hpp"

#include <cstring>
#include <string_view>
#include <type_traits>

#include "core/common/hex.hpp"
#include "core/storage/stored_records.hpp"

namespace orvane::storage {
namespace {

template <size_t N>
std::array<uint8_t, 2 + N> Prefixed(char tag, const std::array<uint8_t, N>& body) {
  std::array<uint8_t, 2 + N> key{static_cast<uint8_t>(tag), ':'};
  std::memcpy(key.data() + 2, body.data(), N);
  return key;
}

// The view borrows p's characters, so p has to outlive it; the callers here pass string literals.
ByteView Prefix(std::string_view p) { return {reinterpret_cast<const uint8_t*>(p.data()), p.size()}; }

// Calls fn with the N-byte body of every key under prefix and its value; fn returns an Error
// or nothing.
template <size_t N, class Fn>
Error ScanFixed(const KVStore& store, std::string_view prefix, Fn&& fn) {
  return store.Scan(Prefix(prefix), [&](ByteView key, ByteView value) -> Error {
    // Checked before the copy below, which reads N bytes after the prefix: "ac:" with N = 20 wants
    // exactly 23 bytes.
    if (key.size() != prefix.size() + N) return Errorf("state key {}: want {} bytes", HexEncode(key), prefix.size() + N);
    std::array<uint8_t, N> body;
    std::memcpy(body.data(), key.data() + prefix.size(), N);
    // Decided at compile time, so a callback that cannot fail may simply return void.
    if constexpr (std::is_same_v<decltype(fn(body, value)), Error>) {
      return fn(body, value);
    } else {
      fn(body, value);
      return {};
    }
  });
}

}  // namespace

// The prefix starts with 'a', so a scan of "c:" for codes does not pick up accounts.
std::array<uint8_t, 23> AccountKey(const types::Address& addr) {
  std::array<uint8_t, 23> key{'a', 'c', ':'};
  std::memcpy(key.data() + 3, addr.bytes.data(), addr.bytes.size());
  return key;
}
std::array<uint8_t, 34> CodeKey(const types::Hash& codeHash) { return Prefixed('c', codeHash.bytes); }
std::array<uint8_t, 34> KeyImageKey(const types::Hash& image) { return Prefixed('k', image.bytes); }

// 2 + 20 + 32 = 54 bytes. With the address first, the slots of one contract share their leading 22
// bytes.
std::array<uint8_t, 54> StorageKey(const types::Address& addr, const types::Hash& slot) {
  std::array<uint8_t, 54> key{'s', ':'};
  std::memcpy(key.data() + 2, addr.bytes.data(), addr.bytes.size());
  std::memcpy(key.data() + 22, slot.bytes.data(), slot.bytes.size());
  return key;
}

// Stops at the first account that does not decode; the batch then already holds the entries queued
// before it, so it should be dropped, not committed.
Error PutStateChanges(Batch& batch, const state::StateChanges& changes) {
  for (const auto& a : changes.Accounts) {
    if (a.value) {
      auto stored = StoredFromEncodedAccount(*a.value);
      if (!stored) return Wrapf(stored.error(), "account {}", a.address.Hex());
      batch.Set(AccountKey(a.address), *stored);
    } else {
      batch.Delete(AccountKey(a.address));
    }
  }
  for (const auto& s : changes.Storage) {
    if (s.value) {
      batch.Set(StorageKey(s.address, s.slot), s.value->bytes);
    } else {
      batch.Delete(StorageKey(s.address, s.slot));
    }
  }
  // Removals are queued ahead of the additions, so a code or key image found in both lists ends up
  // present once the batch is applied in order.
  for (const auto& hash : changes.RemovedCodes) batch.Delete(CodeKey(hash));
  for (const auto& image : changes.RemovedKeyImages) batch.Delete(KeyImageKey(image));
  for (const auto& [hash, code] : changes.Codes) batch.Set(CodeKey(hash), code);
  // The key alone records that the image is spent; LoadState ignores the value.
  for (const auto& image : changes.KeyImages) batch.Set(KeyImageKey(image), ByteView{});
  return {};
}

// Big-endian digits make byte order agree with height order: height 258 ends in 01 02, after 255,
// which ends in 00 FF.
std::array<uint8_t, 11> UndoKey(uint64_t height) {
  std::array<uint8_t, 11> key{'u', 'd', ':'};
  for (int i = 0; i < 8; ++i) key[3 + i] = static_cast<uint8_t>(height >> (56 - 8 * i));
  return key;
}

namespace {

// Writes the low 32 bits, high byte first, so 300 becomes 00 00 01 2C; v has to be below 2^32.
void PutU32(std::vector<uint8_t>& out, size_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads what PutUndo wrote, failing on anything short or left over.
class UndoReader {
 public:
  explicit UndoReader(ByteView in) : in_(in) {}
  bool U32(size_t& v) {
    // pos_ never passes the end, so the subtraction cannot wrap. The reads below compare with the
    // bytes left for the same reason, where pos_ + n could overflow.
    if (in_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_++];
    return true;
  }
  template <size_t N>
  bool Fixed(std::array<uint8_t, N>& out) {
    if (in_.size() - pos_ < N) return false;
    std::memcpy(out.data(), in_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  bool Bytes(size_t n, std::vector<uint8_t>& out) {
    if (in_.size() - pos_ < n) return false;
    out.assign(in_.begin() + static_cast<ptrdiff_t>(pos_), in_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool Byte(uint8_t& b) {
    if (pos_ == in_.size()) return false;
    b = in_[pos_++];
    return true;
  }
  bool Done() const { return pos_ == in_.size(); }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace

// The record is built in a local buffer and set in one go at the end, so a failing account leaves
// the batch as it was.
Error PutUndo(Batch& batch, uint64_t height, const state::BlockUndo& undo) {
  std::vector<uint8_t> out;
  PutU32(out, undo.Accounts.size());
  for (const auto& [addr, before] : undo.Accounts) {
    out.insert(out.end(), addr.bytes.begin(), addr.bytes.end());
    out.push_back(before ? 1 : 0);
    if (before) {
      auto stored = StoredFromEncodedAccount(*before);
      if (!stored) return Wrapf(stored.error(), "undo of block #{}: account {}", height, addr.Hex());
      PutU32(out, stored->size());
      out.insert(out.end(), stored->begin(), stored->end());
    }
  }
  PutU32(out, undo.Codes.size());
  for (const auto& h : undo.Codes) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  PutU32(out, undo.KeyImages.size());
  for (const auto& h : undo.KeyImages) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  // Only when there is any, so that records without storage keep their earlier bytes.
  if (!undo.Storage.empty()) {
    // DecodeUndo takes whatever follows the key images as this section, there being no flag for
    // it.
    PutU32(out, undo.Storage.size());
    for (const auto& s : undo.Storage) {
      out.insert(out.end(), s.address.bytes.begin(), s.address.bytes.end());
      out.insert(out.end(), s.slot.bytes.begin(), s.slot.bytes.end());
      out.push_back(s.previous ? 1 : 0);
      if (s.previous) out.insert(out.end(), s.previous->bytes.begin(), s.previous->bytes.end());
    }
  }
  batch.Set(UndoKey(height), out);
  return {};
}

void DeleteUndo(Batch& batch, uint64_t height) { batch.Delete(UndoKey(height)); }

// Reads the sections in the order PutUndo writes them. Whichever form the record has, the accounts
// come out in network encoding: kStored ones are converted, kEncoded ones are taken as they stand.
Result<state::BlockUndo> DecodeUndo(ByteView value, UndoAccounts form) {
  UndoReader r(value);
  state::BlockUndo undo;
  const Error malformed = Error::New("malformed");
  size_t n = 0;
  if (!r.U32(n)) return Fail(malformed);
  for (size_t i = 0; i < n; ++i) {
    types::Address addr;
    uint8_t present = 0;
    if (!r.Fixed(addr.bytes) || !r.Byte(present)) return Fail(malformed);
    std::optional<std::vector<uint8_t>> before;
    if (present) {
      size_t len = 0;
      std::vector<uint8_t> stored;
      if (!r.U32(len) || !r.Bytes(len, stored)) return Fail(malformed);
      if (form == UndoAccounts::kEncoded) {
        before = std::move(stored);
      } else {
        auto encoded = EncodedFromStoredAccount(addr, stored);
        if (!encoded) return Fail(malformed);
        before = std::move(*encoded);
      }
    }
    undo.Accounts.emplace_back(addr, std::move(before));
  }
  // Codes and key images have the same layout, a count and then 32-byte hashes, so one loop reads
  // both; the order of the pointers is the order on disk.
  for (auto* list : {&undo.Codes, &undo.KeyImages}) {
    if (!r.U32(n)) return Fail(malformed);
    for (size_t i = 0; i < n; ++i) {
      types::Hash h;
      if (!r.Fixed(h.bytes)) return Fail(malformed);
      list->push_back(h);
    }
  }
  if (!r.Done()) {
    // One to three stray bytes fail here, being too short for a count.
    if (!r.U32(n)) return Fail(malformed);
    for (size_t i = 0; i < n; ++i) {
      state::BlockUndo::Slot s;
      uint8_t present = 0;
      if (!r.Fixed(s.address.bytes) || !r.Fixed(s.slot.bytes) || !r.Byte(present)) return Fail(malformed);
      if (present) {
        s.previous.emplace();
        if (!r.Fixed(s.previous->bytes)) return Fail(malformed);
      }
      undo.Storage.push_back(s);
    }
  }
  if (!r.Done()) return Fail(malformed);
  return undo;
}

Result<state::BlockUndo> GetUndo(const KVStore& store, uint64_t height) {
  auto value = store.Get(UndoKey(height));
  // The store's error is wrapped, whereas a decoding failure below is carried over as text only.
  if (!value) return Fail(Wrapf(value.error(), "undo of block #{}", height));
  auto undo = DecodeUndo(*value, UndoAccounts::kStored);
  if (!undo) return Fail(Errorf("undo of block #{}: {}", height, undo.error().message()));
  return undo;
}

// Loads accounts, codes, key images and slots in turn and returns at the first error, leaving in
// sdb what was loaded before it.
Error LoadState(const KVStore& store, state::StateDB& sdb) {
  if (auto err = ScanFixed<20>(store, "ac:", [&](const auto& body, ByteView value) -> Error {
        types::Address addr;
        addr.bytes = body;
        // The stored form leaves the address out, so it has to come from the key.
        auto encoded = EncodedFromStoredAccount(addr, value);
        if (!encoded) return Wrapf(encoded.error(), "state key {}", HexEncode(AccountKey(addr)));
        sdb.LoadAccount(addr, *encoded);
        return {};
      })) {
    return err;
  }
  if (auto err = ScanFixed<32>(store, "c:", [&](const auto& body, ByteView value) {
        types::Hash hash;
        hash.bytes = body;
        sdb.LoadCode(hash, value);
      })) {
    return err;
  }
  if (auto err = ScanFixed<32>(store, "k:", [&](const auto& body, ByteView) {
        types::Hash image;
        image.bytes = body;
        sdb.LoadKeyImage(image);
      })) {
    return err;
  }
  return ScanFixed<52>(store, "s:", [&](const auto& body, ByteView value) -> Error {
    if (value.size() != 32) {
      // ScanFixed hands over the body without its prefix; the full key is rebuilt for the message.
      std::array<uint8_t, 54> key{'s', ':'};
      std::memcpy(key.data() + 2, body.data(), body.size());
      return Errorf("state key {}: value of {} bytes", HexEncode(key), value.size());
    }
    types::Address addr;
    types::Hash slot, v;
    // The body is the 20 address bytes followed by the 32 slot bytes, as StorageKey joins them.
    std::memcpy(addr.bytes.data(), body.data(), 20);
    std::memcpy(slot.bytes.data(), body.data() + 20, 32);
    std::memcpy(v.bytes.data(), value.data(), 32);
    sdb.LoadStorage(addr, slot, v);
    return {};
  });
}

}  // namespace orvane::storage
