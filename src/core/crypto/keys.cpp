#include "core/crypto/keys.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstdlib>

#include "core/crypto/digest.hpp"
#include "core/crypto/secure.hpp"

namespace orvane::crypto {

namespace {

// The group order n and n/2, big-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
constexpr std::array<uint8_t, 32> kHalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

constexpr uint8_t kRecoveryBase = 27;

// One context for the process. It is only ever passed as const, which libsecp256k1 documents
// as safe for concurrent use.
const secp256k1_context* Context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) std::abort();  // only on allocation failure
    // Blinding hardens signing against side channels; results are the same without it, so a
    // failing random source only loses the hardening.
    uint8_t seed[32];
    if (!RandomBytes(seed)) {
      [[maybe_unused]] int ok = secp256k1_context_randomize(c, seed);
    }
    Wipe(seed);
    return c;
  }();
  return ctx;
}

// Compares two 32-byte big-endian integers.
int Compare(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b) {
  auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin());
  if (pa == a.end()) return 0;
  return *pa < *pb ? -1 : 1;
}

PublicKey Serialize(const secp256k1_pubkey& pub, unsigned flags) {
  PublicKey out{};
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(Context(), out.data(), &len, &pub, flags);
  return out;
}

CompressedPublicKey Compress(const PublicKey& pub) {
  CompressedPublicKey out;
  out[0] = (pub[64] & 1) ? 0x03 : 0x02;
  std::copy(pub.begin() + 1, pub.begin() + 33, out.begin() + 1);
  return out;
}

Error CheckPrivateKey(std::span<const uint8_t> key) {
  if (key.size() != 32) return Errorf("invalid private key length: got {}, want 32", key.size());
  if (secp256k1_ec_seckey_verify(Context(), key.data()) != 1) {
    return Error::New("invalid private key: out of range");
  }
  return {};
}

// Signs with a scalar already known to be valid.
types::Signature SignValid(const uint8_t* private_key, const types::Hash& hash) {
  // libsecp256k1 uses the RFC 6979 nonce by default and always returns s in the lower half,
  // with the recovery id already matched to it.
  secp256k1_ecdsa_recoverable_signature rs;
  if (secp256k1_ecdsa_sign_recoverable(Context(), &rs, hash.data(), private_key, nullptr,
                                       nullptr) != 1) {
    // The RFC 6979 nonce loop cannot run dry for a valid scalar.
    std::abort();
  }
  types::Signature sig{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Context(), sig.data() + 1, &recid, &rs);
  sig[0] = static_cast<uint8_t>(kRecoveryBase + recid);
  return sig;
}

}  // namespace

KeyPair::~KeyPair() { Wipe(private_key_); }

CompressedPublicKey KeyPair::CompressedPublicKeyBytes() const { return Compress(public_key_); }

Result<KeyPair> GenerateKeyPair() {
  PrivateKey scalar;
  // Rejection sampling keeps the draw uniform over [1, n-1]; a retry has odds of about 2^-128.
  do {
    if (auto err = RandomBytes(scalar)) return Fail(err);
  } while (!IsValidPrivateKey(scalar));
  auto pair = KeyPairFromPrivateKey(scalar);
  Wipe(scalar);
  return pair;
}

Result<KeyPair> KeyPairFromPrivateKey(std::span<const uint8_t> private_key) {
  if (auto err = CheckPrivateKey(private_key)) return Fail(err);
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(Context(), &pub, private_key.data()) != 1) {
    return Fail(Error::New("invalid private key: out of range"));
  }
  KeyPair pair;
  std::copy(private_key.begin(), private_key.end(), pair.private_key_.begin());
  pair.public_key_ = Serialize(pub, SECP256K1_EC_UNCOMPRESSED);
  pair.address_ = PubKeyToAddress(std::span(pair.public_key_).subspan(1));
  return pair;
}

types::Hash Keccak256(std::span<const uint8_t> data) {
  Digest d = Keccak256Digest(data);
  return types::BytesToHash(d);
}

types::Address PubKeyToAddress(std::span<const uint8_t> public_key) {
  Digest d = Keccak256Digest(public_key);
  return types::BytesToAddress(std::span(d).subspan(12));
}

types::Signature Sign(const KeyPair& key, const types::Hash& hash) {
  return SignValid(key.PrivateKeyBytes().data(), hash);
}

Result<types::Signature> Sign(std::span<const uint8_t> private_key, const types::Hash& hash) {
  if (auto err = CheckPrivateKey(private_key)) return Fail(err);
  return SignValid(private_key.data(), hash);
}

Result<PublicKey> RecoverPublicKey(const types::Hash& hash, const types::Signature& signature) {
  uint8_t code = signature[0];
  if (code < kRecoveryBase || code > kRecoveryBase + 3) {
    return Fail(Errorf("invalid signature: recovery byte {}", code));
  }
  std::span<const uint8_t, 32> r(signature.data() + 1, 32);
  std::span<const uint8_t, 32> s(signature.data() + 33, 32);
  constexpr std::array<uint8_t, 32> kZero{};
  if (Compare(r, kZero) == 0 || Compare(s, kZero) == 0 || Compare(r, kOrder) >= 0 ||
      Compare(s, kOrder) >= 0) {
    return Fail(Error::New("invalid signature: r or s out of range"));
  }
  // Both s and n - s verify; only the lower one is accepted so that a signature has one form.
  if (Compare(s, kHalfOrder) > 0) return Fail(Error::New("invalid signature: s in upper half"));

  secp256k1_ecdsa_recoverable_signature rs;
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(Context(), &rs, signature.data() + 1,
                                                          code - kRecoveryBase) != 1 ||
      secp256k1_ecdsa_recover(Context(), &pub, &rs, hash.data()) != 1) {
    return Fail(Error::New("invalid signature: no public key recovers"));
  }
  return Serialize(pub, SECP256K1_EC_UNCOMPRESSED);
}

Result<types::Address> RecoverAddress(const types::Hash& hash, const types::Signature& signature) {
  auto pub = RecoverPublicKey(hash, signature);
  if (!pub) return Fail(pub.error());
  return PubKeyToAddress(std::span(*pub).subspan(1));
}

std::optional<types::Address> RecoverAddressAnyS(const types::Hash& hash, int recovery_id,
                                                 std::span<const uint8_t, 32> r,
                                                 std::span<const uint8_t, 32> s) {
  constexpr std::array<uint8_t, 32> kZero{};
  if (recovery_id < 0 || recovery_id > 1 || Compare(r, kZero) == 0 || Compare(s, kZero) == 0 ||
      Compare(r, kOrder) >= 0 || Compare(s, kOrder) >= 0) {
    return std::nullopt;
  }
  uint8_t compact[64];
  std::copy(r.begin(), r.end(), compact);
  std::copy(s.begin(), s.end(), compact + 32);
  secp256k1_ecdsa_recoverable_signature rs;
  secp256k1_pubkey pub;
  // Recovery does not ask for a normalized s, so the upper half recovers as well.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(Context(), &rs, compact, recovery_id) !=
          1 ||
      secp256k1_ecdsa_recover(Context(), &pub, &rs, hash.data()) != 1) {
    return std::nullopt;
  }
  PublicKey key = Serialize(pub, SECP256K1_EC_UNCOMPRESSED);
  return PubKeyToAddress(std::span(key).subspan(1));
}

bool IsValidPrivateKey(std::span<const uint8_t> key) { return !CheckPrivateKey(key); }

PrivateKey ReduceModN(std::span<const uint8_t, 32> value) {
  PrivateKey out;
  std::copy(value.begin(), value.end(), out.begin());
  // 2^256 < 2n, so one subtraction brings any 256-bit value below n.
  if (Compare(out, kOrder) >= 0) {
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int d = out[i] - kOrder[i] - borrow;
      borrow = d < 0;
      out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
  }
  return out;
}

Result<PrivateKey> PrivateKeyTweakAdd(std::span<const uint8_t> key,
                                      std::span<const uint8_t, 32> tweak) {
  if (auto err = CheckPrivateKey(key)) return Fail(err);
  if (Compare(tweak, kOrder) >= 0) return Fail(Error::New("invalid tweak: not below n"));
  PrivateKey out;
  std::copy(key.begin(), key.end(), out.begin());
  if (secp256k1_ec_seckey_tweak_add(Context(), out.data(), tweak.data()) != 1) {
    Wipe(out);
    return Fail(Error::New("invalid tweak: sum is zero"));
  }
  return out;
}

Result<PublicKey> ParsePublicKey(std::span<const uint8_t> bytes) {
  // libsecp256k1 also takes the "hybrid" 65-byte forms 0x06/0x07; only the two standard
  // forms are public keys here.
  bool standard = (bytes.size() == 33 && (bytes[0] == 0x02 || bytes[0] == 0x03)) ||
                  (bytes.size() == 65 && bytes[0] == 0x04);
  secp256k1_pubkey pub;
  if (!standard || secp256k1_ec_pubkey_parse(Context(), &pub, bytes.data(), bytes.size()) != 1) {
    return Fail(Error::New("invalid public key"));
  }
  return Serialize(pub, SECP256K1_EC_UNCOMPRESSED);
}

Result<CompressedPublicKey> CompressPublicKey(std::span<const uint8_t> bytes) {
  auto pub = ParsePublicKey(bytes);
  if (!pub) return Fail(pub.error());
  return Compress(*pub);
}

}  // namespace orvane::crypto
