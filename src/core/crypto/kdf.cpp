#include "core/crypto/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstdlib>

namespace orvane::crypto {

namespace {

// OpenSSL reads an empty buffer given as a null pointer as "no value"; this is never null.
const uint8_t* NonNull(std::span<const uint8_t> s) {
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

// Memory scrypt needs for its working blocks: 128·r·p bytes for B and 128·r·(N+2) for V, as
// OpenSSL counts it. Called only once r·p < 2^30 and 128·r·N ≤ kScryptMaxMemory are known.
uint64_t ScryptMemory(uint64_t n, uint64_t r, uint64_t p) { return 128 * r * p + 128 * r * (n + 2); }

}  // namespace

Mac512 HmacSha512(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac512 out;
  unsigned int len = 0;
  // A key longer than INT_MAX is hashed first by HMAC anyway; none of ours comes near it.
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha512(), NonNull(key), static_cast<int>(key.size()), NonNull(data), data.size(),
           out.data(), &len) == nullptr) {
    // HMAC fails only when it cannot allocate, which the program treats like a failed new.
    std::abort();
  }
  return out;
}

Result<std::vector<uint8_t>> Pbkdf2HmacSha512(std::span<const uint8_t> password,
                                              std::span<const uint8_t> salt, uint32_t iterations,
                                              size_t length) {
  if (iterations == 0) return Fail(Error::New("iteration count must be positive"));
  if (length == 0 || length > INT_MAX) return Fail(Errorf("invalid output length: {}", length));
  if (password.size() > INT_MAX || salt.size() > INT_MAX) {
    return Fail(Error::New("password or salt too long"));
  }
  std::vector<uint8_t> out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(NonNull(password)),
                        static_cast<int>(password.size()), NonNull(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(length), out.data()) != 1) {
    return Fail(Error::New("pbkdf2 failed"));
  }
  return out;
}

Result<std::vector<uint8_t>> Scrypt(std::span<const uint8_t> password,
                                    std::span<const uint8_t> salt, uint64_t n, uint32_t r,
                                    uint32_t p, size_t length) {
  if (n < 2 || (n & (n - 1)) != 0) return Fail(Error::New("N must be > 1 and a power of 2"));
  if (r == 0 || p == 0) return Fail(Error::New("r and p must be positive"));
  if (length == 0) return Fail(Errorf("invalid output length: {}", length));
  // r·p < 2^30 is scrypt's own bound; the rest keeps the memory sum below from overflowing
  // and a hostile file from exhausting memory.
  if (uint64_t{r} * p >= (uint64_t{1} << 30) || n > kScryptMaxMemory / (128 * uint64_t{r}) ||
      ScryptMemory(n, r, p) > kScryptMaxMemory) {
    return Fail(Error::New("parameters are too large"));
  }

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_SCRYPT, nullptr);
  if (kdf == nullptr) return Fail(Error::New("scrypt unavailable"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail(Error::New("scrypt unavailable"));

  uint64_t maxmem = kScryptMaxMemory;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<uint8_t*>(NonNull(password)), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(NonNull(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  std::vector<uint8_t> out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  // What is left for OpenSSL to refuse are the rarer bounds, such as N ≥ 2^(16·r).
  if (ok != 1) return Fail(Error::New("parameters are too large"));
  return out;
}

}  // namespace orvane::crypto
