#include "core/crypto/digest.hpp"

#include <openssl/sha.h>

namespace orvane::crypto {

Digest Sha256(std::span<const uint8_t> data) {
  Digest out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace orvane::crypto
