#include "core/crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace orvane::crypto {

Digest Sha256(std::span<const uint8_t> data) {
  Digest out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

struct Sha256Stream::Ctx {
  EVP_MD_CTX* md;
};

Sha256Stream::Sha256Stream() : ctx_(new Ctx{EVP_MD_CTX_new()}) {
  // Only allocation can fail here; a process out of memory cannot go on hashing anyway.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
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
