#include "core/crypto/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace orvane::crypto {
namespace {

// OpenSSL 3 looks the algorithm up on every one-shot SHA256() call, which costs three times
// the hashing of a short input; fetch it once and keep one context per thread instead.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Without SHA-256 the process can verify nothing; there is no way to go on.
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return md;
}

struct ThreadContext {
  ThreadContext() : md(EVP_MD_CTX_new()) {
    if (md == nullptr) std::abort();  // allocation only
  }
  ~ThreadContext() { EVP_MD_CTX_free(md); }
  EVP_MD_CTX* md;
};

}  // namespace

Digest Sha256(std::span<const uint8_t> data) {
  thread_local ThreadContext ctx;
  Digest out;
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx.md, Sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.md, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.md, out.data(), &n) != 1) {
    std::abort();  // cannot fail for a fetched SHA-256 and an allocated context
  }
  return out;
}

struct Sha256Stream::Ctx {
  EVP_MD_CTX* md;
};

Sha256Stream::Sha256Stream() : ctx_(new Ctx{EVP_MD_CTX_new()}) {
  // Only allocation can fail here; a process out of memory cannot go on hashing anyway.
  if (ctx_->md == nullptr || EVP_DigestInit_ex2(ctx_->md, Sha256Md(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Sha256Stream::Update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

Digest Sha256Stream::Final() {
  Digest out;
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &n);
  return out;
}

}  // namespace orvane::crypto
