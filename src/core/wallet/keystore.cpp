/*
 * Seals a text under a password into a JSON record and opens such records again. Creation draws a
 * salt, runs scrypt, draws a nonce, encrypts, and touches the file system last. Opening goes the
 * other way: file text, parsed record, version and cost checks, scrypt, then authenticated
 * decryption. The salt, nonce and scrypt parameters travel in the record, so a file opens with its
 * own stored costs even if the constants for new files change.
 */
#include "core/wallet/keystore.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/aead.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/secure.hpp"
#include "core/wallet/files.hpp"

namespace orvane::wallet {

namespace {

namespace fs = std::filesystem;

constexpr size_t kSaltSize = 32;
constexpr size_t kKeySize = 32;

// Reads an integer member; absent or null leaves zero.
Error ReadInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) return Errorf("\"{}\" must be an integer", key);
  // The JSON library keeps parsed non-negative integers as unsigned, and get<int64_t> would turn
  // 9223372036854775808 (2^63) into a negative number.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return Errorf("\"{}\" is out of range", key);
  }
  out = it->get<int64_t>();
  return Error();
}

// Reads a text member; absent or null leaves it empty.
Error ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return Errorf("\"{}\" must be a string", key);
  out = it->get<std::string>();
  return Error();
}

Result<KeystoreData> ParseKeystore(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drops the library's bracketed exception tag, up to and including "] ", and keeps the
    // readable rest.
    if (size_t close = what.find("] "); !what.empty() && what[0] == '[' && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return Fail(Error::New(std::string(what)));
  }
  KeystoreData d;
  if (doc.is_null()) return d;  // an empty record: refused below for its version
  if (!doc.is_object()) return Fail(Error::New("not a JSON object"));
  // The braced list runs all seven readers, left to right, before the loop looks at a result; the
  // first error in this order is the one reported.
  for (Error err : {ReadInt(doc, "version", d.Version), ReadText(doc, "encrypted_seed", d.EncryptedSeed),
                    ReadText(doc, "salt", d.Salt), ReadText(doc, "nonce", d.Nonce),
                    ReadInt(doc, "scrypt_n", d.ScryptN), ReadInt(doc, "scrypt_r", d.ScryptR),
                    ReadInt(doc, "scrypt_p", d.ScryptP)}) {
    if (err) return Fail(err);
  }
  return d;
}

// Bounds parameters before scrypt sees them, so a hostile file cannot exhaust memory.
Error CheckScryptParams(int64_t n, int64_t r, int64_t p, int64_t maxMemory) {
  // A power of two shares no bit with its predecessor: 32768 & 32767 is 0, but 24 & 23 is 16.
  if (n <= 1 || n > kMaxScryptN || (n & (n - 1)) != 0) {
    return Errorf("N must be a power of two from 2 to {}, got {}", kMaxScryptN, n);
  }
  if (r <= 0 || p <= 0) return Errorf("r and p must be positive, got r={} p={}", r, p);
  if (p > kMaxScryptP) return Errorf("p must be at most {}, got {}", kMaxScryptP, p);
  // 128·r·(N + p) without overflow: r is compared before multiplying.
  int64_t limit = maxMemory / 128;
  // With 1 GiB the limit is 8388608, so for N=32768 and p=1 the quotient is 255: r=8 passes and
  // r=256 is refused.
  if (r > limit || r > limit / (n + p)) {
    return Errorf("parameters need more than {} bytes of memory (N={}, r={}, p={})", maxMemory, n,
                  r, p);
  }
  // N·r·p: below 2^63, as N ≤ 2^20, p ≤ 16 and r is below 2^30 / 128 / N here.
  if (n * r * p > kMaxScryptWork) {
    // Reached through a larger p, which the memory sum hardly counts: N=262144 and r=8 with p=4 is
    // exactly 2^23 and passes, while p=5 is refused here.
    return Errorf("parameters need more work than N·r·p = {} (N={}, r={}, p={})", kMaxScryptWork,
                  n, r, p);
  }
  return Error();
}

// Wipes a byte vector when the scope ends.
struct WipeOnExit {
  // Held by reference, so the vector must outlive this guard; declaring the guard after the vector
  // ensures it, as locals are destroyed in reverse order.
  std::vector<uint8_t>& bytes;
  ~WipeOnExit() { crypto::Wipe(bytes); }
};

}  // namespace

// The strings go in without JSON escaping, so they must hold nothing that needs it, as is true of
// the hex from CreateKeystore. Doubled braces are fmt's way to print one.
std::string FormatKeystore(const KeystoreData& d) {
  return fmt::format(
      "{{\n"
      "  \"version\": {},\n"
      "  \"encrypted_seed\": \"{}\",\n"
      "  \"salt\": \"{}\",\n"
      "  \"nonce\": \"{}\",\n"
      "  \"scrypt_n\": {},\n"
      "  \"scrypt_r\": {},\n"
      "  \"scrypt_p\": {}\n"
      "}}",
      d.Version, d.EncryptedSeed, d.Salt, d.Nonce, d.ScryptN, d.ScryptR, d.ScryptP);
}

Error CreateKeystore(const std::string& path, std::string_view secret, std::string_view password) {
  std::array<uint8_t, kSaltSize> salt{};
  if (auto err = crypto::RandomBytes(salt)) return Wrap(err, "generate salt");
  auto key = crypto::Scrypt(crypto::AsBytes(password), salt, kScryptN, kScryptR, kScryptP, kKeySize);
  if (!key) return Wrap(key.error(), "scrypt");
  WipeOnExit wipe_key{*key};
  std::array<uint8_t, crypto::kGcmNonceSize> nonce{};
  if (auto err = crypto::RandomBytes(nonce)) return Wrap(err, "generate nonce");
  auto sealed = crypto::AesGcmSeal(*key, nonce, crypto::AsBytes(secret));
  if (!sealed) return Wrap(sealed.error(), "encrypt");

  KeystoreData d;
  d.Version = kKeystoreVersion;
  d.EncryptedSeed = HexEncode(*sealed);
  d.Salt = HexEncode(salt);
  d.Nonce = HexEncode(nonce);
  d.ScryptN = kScryptN;
  d.ScryptR = kScryptR;
  d.ScryptP = kScryptP;

  // Done only once the record is complete, so a failure in the random source, scrypt or encryption
  // leaves no folder behind.
  if (auto err = MakePrivateFolders(fs::path(path).parent_path().string())) {
    return Wrap(err, "create keystore dir");
  }
  return WritePrivateFile(path, FormatKeystore(d));
}

Result<std::string> OpenKeystore(const std::string& path, std::string_view password) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(Wrap(text.error(), "read keystore"));
  return DecryptKeystore(*text, password);
}

Result<std::string> DecryptKeystore(const std::string& text, std::string_view password,
                                    int64_t maxScryptMemory) {
  auto d = ParseKeystore(text);
  if (!d) return Fail(Wrap(d.error(), "parse keystore"));
  if (d->Version != kKeystoreVersion) {
    return Fail(Errorf("unsupported keystore version: {}", d->Version));
  }
  auto salt = HexDecode(d->Salt);
  if (!salt) return Fail(Wrap(salt.error(), "invalid salt"));
  if (auto err = CheckScryptParams(d->ScryptN, d->ScryptR, d->ScryptP, maxScryptMemory)) {
    return Fail(Wrap(err, "scrypt"));
  }
  // The parameter checks have to come first because these casts narrow: a negative or huge r would
  // otherwise wrap into another value.
  auto key = crypto::Scrypt(crypto::AsBytes(password), *salt, static_cast<uint64_t>(d->ScryptN),
                            static_cast<uint32_t>(d->ScryptR), static_cast<uint32_t>(d->ScryptP),
                            kKeySize);
  if (!key) return Fail(Wrap(key.error(), "scrypt"));
  WipeOnExit wipe_key{*key};
  auto nonce = HexDecode(d->Nonce);
  if (!nonce) return Fail(Wrap(nonce.error(), "invalid nonce"));
  // Checked here, before any decryption is tried with it.
  if (nonce->size() != crypto::kGcmNonceSize) {
    return Fail(Wrap(Errorf("got {} bytes, want {}", nonce->size(), crypto::kGcmNonceSize),
                     "invalid nonce"));
  }
  auto sealed = HexDecode(d->EncryptedSeed);
  if (!sealed) return Fail(Wrap(sealed.error(), "invalid ciphertext"));
  auto plain = crypto::AesGcmOpen(*key, *nonce, *sealed);
  // A failed tag check looks the same for a wrong password and for altered data, so one error
  // stands for both.
  if (!plain) return Fail(ErrWrongPassword);
  std::string secret(plain->begin(), plain->end());
  crypto::Wipe(*plain);
  return secret;
}

}  // namespace orvane::wallet
