/*
 * Splits one HMAC of the seed into two 32-byte secrets, then computes child keys from them on
 * request. Nothing derived is stored, so the same wallet and index give the same key, and indexes
 * can be asked for in any order.
 */
#include "core/wallet/hd_wallet.hpp"

#include <algorithm>
#include <string_view>

#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/secure.hpp"

namespace orvane::wallet {

namespace {
constexpr size_t kMinSeedSize = 16;
constexpr std::string_view kSeedDomain = "ORVANE seed";
}  // namespace

HDWallet::~HDWallet() {
  crypto::Wipe(master_key_);
  crypto::Wipe(chain_code_);
}

Result<HDWallet> NewHDWallet(std::span<const uint8_t> seed) {
  if (seed.size() < kMinSeedSize) {
    return Fail(Errorf("seed too short: got {} bytes, need at least {}", seed.size(), kMinSeedSize));
  }
  crypto::Mac512 i = crypto::HmacSha512(crypto::AsBytes(kSeedDomain), seed);
  HDWallet w;
  std::copy_n(i.begin(), 32, w.master_key_.begin());
  std::copy_n(i.begin() + 32, 32, w.chain_code_.begin());
  // Both halves now live in w, whose destructor wipes them.
  crypto::Wipe(i);
  return w;
}

Result<crypto::KeyPair> HDWallet::DeriveKey(uint32_t index) const {
  std::array<uint8_t, 36> data{};
  std::copy(master_key_.begin(), master_key_.end(), data.begin());
  // Big-endian, so index 258 (0x00000102) fills data[32..35] with 0, 0, 1, 2.
  for (int b = 0; b < 4; ++b) data[32 + b] = static_cast<uint8_t>(index >> (24 - 8 * b));
  crypto::Mac512 j = crypto::HmacSha512(chain_code_, data);
  crypto::PrivateKey key = crypto::ReduceModN(std::span<const uint8_t, 32>(j.data(), 32));
  auto pair = crypto::KeyPairFromPrivateKey(key);
  // Wiped before pair is tested, so the failure return clears these buffers too.
  crypto::Wipe(data);
  crypto::Wipe(j);
  crypto::Wipe(key);
  if (!pair) return Fail(Wrapf(pair.error(), "derive key {}", index));
  return *pair;
}

Result<types::Address> HDWallet::DeriveAddress(uint32_t index) const {
  auto key = DeriveKey(index);
  if (!key) return Fail(key.error());
  return key->Address();
}

}  // namespace orvane::wallet
