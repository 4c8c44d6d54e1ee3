#include "core/storage/state_store.hpp"

#include <cstring>
#include <string_view>

#include "core/common/hex.hpp"

namespace orvane::storage {
namespace {

template <size_t N>
std::array<uint8_t, 2 + N> Prefixed(char tag, const std::array<uint8_t, N>& body) {
  std::array<uint8_t, 2 + N> key{static_cast<uint8_t>(tag), ':'};
  std::memcpy(key.data() + 2, body.data(), N);
  return key;
}

ByteView Prefix(std::string_view p) { return {reinterpret_cast<const uint8_t*>(p.data()), p.size()}; }

// Calls fn with the N-byte body of every key under prefix and its value.
template <size_t N, class Fn>
Error ScanFixed(const KVStore& store, std::string_view prefix, Fn&& fn) {
  return store.Scan(Prefix(prefix), [&](ByteView key, ByteView value) -> Error {
    if (key.size() != prefix.size() + N) return Errorf("state key {}: want {} bytes", HexEncode(key), prefix.size() + N);
    std::array<uint8_t, N> body;
    std::memcpy(body.data(), key.data() + prefix.size(), N);
    fn(body, value);
    return {};
  });
}

}  // namespace

std::array<uint8_t, 22> AccountKey(const types::Address& addr) { return Prefixed('a', addr.bytes); }
std::array<uint8_t, 34> CodeKey(const types::Hash& codeHash) { return Prefixed('c', codeHash.bytes); }
std::array<uint8_t, 34> KeyImageKey(const types::Hash& image) { return Prefixed('k', image.bytes); }

void PutStateChanges(Batch& batch, const state::StateChanges& changes) {
  for (const auto& a : changes.Accounts) {
    if (a.value) {
      batch.Set(AccountKey(a.address), *a.value);
    } else {
      batch.Delete(AccountKey(a.address));
    }
  }
  for (const auto& [hash, code] : changes.Codes) batch.Set(CodeKey(hash), code);
  for (const auto& image : changes.KeyImages) batch.Set(KeyImageKey(image), ByteView{});
}

Error LoadState(const KVStore& store, state::StateDB& sdb) {
  if (auto err = ScanFixed<20>(store, "a:", [&](const auto& body, ByteView value) {
        types::Address addr;
        addr.bytes = body;
        sdb.LoadAccount(addr, value);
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
  return ScanFixed<32>(store, "k:", [&](const auto& body, ByteView) {
    types::Hash image;
    image.bytes = body;
    sdb.LoadKeyImage(image);
  });
}

}  // namespace orvane::storage
