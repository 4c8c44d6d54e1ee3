// Arbitrary text into the keystore reader, as if read from a keystore file. scrypt's memory
// is held to 256 KiB (N·r up to about 2048) so that inputs reaching decryption stay fast;
// the parameter checks in front of it are the same as for real files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/wallet/keystore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)orvane::wallet::DecryptKeystore(text, "fuzz password", int64_t{256} << 10);
  return 0;
}
