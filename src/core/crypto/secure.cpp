#include "core/crypto/secure.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace orvane::crypto {

Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom blocks only until the kernel pool is first seeded, then never fails short
    // of a signal; larger requests may come back partly filled, hence the loop.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read random source: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void Wipe(std::span<uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace orvane::crypto
