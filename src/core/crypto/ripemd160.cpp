#include "core/crypto/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace orvane::crypto {

std::array<uint8_t, 20> Ripemd160(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned int n = 0;
  // OpenSSL 3 serves RIPEMD-160 from its default provider; a failure here means a broken
  // installation, not bad input.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_ripemd160(), nullptr) != 1 ||
      n != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace orvane::crypto
