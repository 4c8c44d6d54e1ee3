#include "core/wallet/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/aead.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/secure.hpp"

namespace orvane::wallet {

namespace {

namespace fs = std::filesystem;

constexpr size_t kSaltSize = 32;
constexpr size_t kKeySize = 32;

Error ErrnoError(const std::string& what) {
  return Errorf("{}: {}", what, std::strerror(errno));
}

// Creates path and its missing parents; folders made here get permission 0700.
Error MakeFolders(const fs::path& path) {
  if (path.empty()) return Error();
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Error();
  if (auto err = MakeFolders(path.parent_path())) return err;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir " + path.string());
  if (!fs::is_directory(path, ec)) return Errorf("mkdir {}: not a directory", path.string());
  return Error();
}

// Writes text to path with permission 0600, creating the file or truncating it.
Error WriteFile(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path);
  // An existing file keeps its old mode through O_CREAT; a secret must not stay readable.
  if (fchmod(fd, 0600) != 0) {
    Error err = ErrnoError("chmod " + path);
    close(fd);
    return err;
  }
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = ErrnoError("write " + path);
      close(fd);
      return err;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return ErrnoError("close " + path);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = ErrnoError("read " + path);
      close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Reads an integer member; absent or null leaves zero.
Error ReadInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) return Errorf("\"{}\" must be an integer", key);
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
    if (size_t close = what.find("] "); !what.empty() && what[0] == '[' && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return Fail(Error::New(std::string(what)));
  }
  KeystoreData d;
  if (doc.is_null()) return d;  // an empty record: refused below for its version
  if (!doc.is_object()) return Fail(Error::New("not a JSON object"));
  for (Error err : {ReadInt(doc, "version", d.Version), ReadText(doc, "encrypted_seed", d.EncryptedSeed),
                    ReadText(doc, "salt", d.Salt), ReadText(doc, "nonce", d.Nonce),
                    ReadInt(doc, "scrypt_n", d.ScryptN), ReadInt(doc, "scrypt_r", d.ScryptR),
                    ReadInt(doc, "scrypt_p", d.ScryptP)}) {
    if (err) return Fail(err);
  }
  return d;
}

// Bounds parameters before scrypt sees them, so a hostile file cannot exhaust memory.
Error CheckScryptParams(int64_t n, int64_t r, int64_t p) {
  if (n <= 1 || n > kMaxScryptN || (n & (n - 1)) != 0) {
    return Errorf("N must be a power of two from 2 to {}, got {}", kMaxScryptN, n);
  }
  if (r <= 0 || p <= 0) return Errorf("r and p must be positive, got r={} p={}", r, p);
  // 128·r·(N + p) without overflow: r and p are compared before multiplying.
  int64_t limit = kMaxScryptMemory / 128;
  if (r > limit || p > limit || r > limit / (n + p)) {
    return Errorf("parameters need more than {} bytes of memory (N={}, r={}, p={})",
                  kMaxScryptMemory, n, r, p);
  }
  return Error();
}

// Wipes a byte vector when the scope ends.
struct WipeOnExit {
  std::vector<uint8_t>& bytes;
  ~WipeOnExit() { crypto::Wipe(bytes); }
};

}  // namespace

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

  if (auto err = MakeFolders(fs::path(path).parent_path())) {
    return Wrap(err, "create keystore dir");
  }
  return WriteFile(path, FormatKeystore(d));
}

Result<std::string> OpenKeystore(const std::string& path, std::string_view password) {
  auto text = ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), "read keystore"));
  auto d = ParseKeystore(*text);
  if (!d) return Fail(Wrap(d.error(), "parse keystore"));
  if (d->Version != kKeystoreVersion) {
    return Fail(Errorf("unsupported keystore version: {}", d->Version));
  }
  auto salt = HexDecode(d->Salt);
  if (!salt) return Fail(Wrap(salt.error(), "invalid salt"));
  if (auto err = CheckScryptParams(d->ScryptN, d->ScryptR, d->ScryptP)) {
    return Fail(Wrap(err, "scrypt"));
  }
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
  if (!plain) return Fail(ErrWrongPassword);
  std::string secret(plain->begin(), plain->end());
  crypto::Wipe(*plain);
  return secret;
}

}  // namespace orvane::wallet
