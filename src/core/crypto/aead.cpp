/*
 * Seals and opens single messages with AES-256-GCM through OpenSSL's EVP interface. Both
 * directions check the sizes, set up a fresh context for the one message, run the text through it
 * and finalize, which produces the tag when sealing and compares it when opening. No state is kept
 * between calls, so the caller must never seal two messages with the same key and nonce: GCM loses
 * its secrecy and authenticity then.
 */
#include "core/crypto/aead.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/crypto/secure.hpp"

namespace orvane::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL gets the key and nonce as bare pointers without lengths, so a short span must be refused
// before Init or it would be read past its end.
Error CheckSizes(std::span<const uint8_t> key, std::span<const uint8_t> nonce, size_t text) {
  if (key.size() != kAesKeySize) {
    return Errorf("invalid key length: got {}, want {}", key.size(), kAesKeySize);
  }
  if (nonce.size() != kGcmNonceSize) {
    return Errorf("invalid nonce length: got {}, want {}", nonce.size(), kGcmNonceSize);
  }
  // EVP lengths are ints; the limit keeps text plus tag within INT_MAX, so the later casts cannot
  // overflow.
  if (text > INT_MAX - kGcmTagSize) return Error::New("message too long");
  return {};
}

// Sets up ctx for one message; encrypt is 1 to seal, 0 to open.
Error Init(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
           int encrypt) {
  // The nonce size is the cipher's default of 12, so it needs no extra control call.
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return Error::New("aes-gcm: cipher setup failed");
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> AesGcmSeal(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> plaintext) {
  if (auto err = CheckSizes(key, nonce, plaintext.size())) return Fail(err);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // A failed context allocation is caught here too, since Init refuses null.
  if (auto err = Init(ctx.get(), key, nonce, 1)) return Fail(err);

  std::vector<uint8_t> out(plaintext.size() + kGcmTagSize);
  int len = 0;
  // An empty plaintext skips the update and yields the 16-byte tag alone; 5 bytes yield 21.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1) {
    return Fail(Error::New("aes-gcm: encrypt failed"));
  }
  int tail = 0;
  // The tag exists only after finalizing, so the order of these two calls matters. GCM has no
  // padding, so finalizing adds no ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          out.data() + plaintext.size()) != 1) {
    return Fail(Error::New("aes-gcm: encrypt failed"));
  }
  return out;
}

Result<std::vector<uint8_t>> AesGcmOpen(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> sealed) {
  if (auto err = CheckSizes(key, nonce, sealed.size())) return Fail(err);
  // Must come before the subtraction, which would wrap around for a shorter input.
  if (sealed.size() < kGcmTagSize) return Fail(ErrAuthFailed);
  size_t text = sealed.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (auto err = Init(ctx.get(), key, nonce, 0)) return Fail(err);

  // The tag is copied because OpenSSL's control call takes a mutable pointer.
  uint8_t tag[kGcmTagSize];
  std::copy(sealed.begin() + static_cast<ptrdiff_t>(text), sealed.end(), tag);
  std::vector<uint8_t> out(text);
  int len = 0;
  if (text > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                                    static_cast<int>(text)) != 1) {
    return Fail(Error::New("aes-gcm: decrypt failed"));
  }
  // The expected tag has to be in place before finalizing, which compares it with the computed
  // one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1) {
    return Fail(Error::New("aes-gcm: decrypt failed"));
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    Wipe(out);
    return Fail(ErrAuthFailed);
  }
  return out;
}

}  // namespace orvane::crypto
