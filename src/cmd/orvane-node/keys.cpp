#include "cmd/orvane-node/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/common/hex.hpp"

namespace orvane::node {
namespace {

constexpr size_t kKeyFileSize = 65;  // 64 hex digits and a newline

Error Errno(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// The file's bytes, read without following a link and only from a regular file of a key's
// size, so a key file replaced by something else is noticed rather than read.
Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Errno("read", path));
  }
  struct stat st {};
  std::string text(kKeyFileSize + 1, '\0');
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, text.data(), text.size());
  const int saved = errno;
  close(fd);
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));
  errno = saved;
  if (n < 0) return Fail(Errno("read", path));
  text.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(text));
}

// Writes text to a new file with permission 0600: a temporary file in the same folder,
// synced and renamed over path, so a crash leaves either no key or the whole key.
Error WriteKeyFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("write", path);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) errno = saved;
    Error err = Errno("write", path);
    unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace

Result<std::optional<crypto::KeyPair>> LoadKey(const std::string& path, bool create) {
  auto text = ReadKeyFile(path);
  if (!text) return Fail(text.error());
  if (*text) {
    std::string_view hex = **text;
    if (!hex.empty() && hex.back() == '\n') hex.remove_suffix(1);
    auto bytes = HexDecode(hex);
    if (!bytes || bytes->size() != 32) return Fail(Errorf("{}: not a key (want 64 hex digits)", path));
    auto key = crypto::KeyPairFromPrivateKey(*bytes);
    if (!key) return Fail(Wrapf(key.error(), "{}: not a key", path));
    return std::optional<crypto::KeyPair>(std::move(*key));
  }
  if (!create) return std::optional<crypto::KeyPair>();
  auto key = crypto::GenerateKeyPair();
  if (!key) return Fail(Wrap(key.error(), "generate key"));
  if (auto err = WriteKeyFile(path, HexEncode(key->PrivateKeyBytes()) + "\n")) return Fail(err);
  return std::optional<crypto::KeyPair>(std::move(*key));
}

Result<NodeKeys> LoadOrCreateKeys(const std::string& dataDir, bool makeFaucet) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(dataDir) / "keys";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("mkdir {}: {}", dir.string(), ec.message()));
  for (const fs::path& p : {fs::path(dataDir), dir}) {
    fs::permissions(p, fs::perms::owner_all, ec);
    if (ec) return Fail(Errorf("chmod {}: {}", p.string(), ec.message()));
  }
  auto validator = LoadKey((dir / "validator.key").string(), /*create=*/true);
  if (!validator) return Fail(validator.error());
  auto faucet = LoadKey((dir / "faucet.key").string(), makeFaucet);
  if (!faucet) return Fail(faucet.error());
  return NodeKeys{std::move(**validator), std::move(*faucet)};
}

}  // namespace orvane::node
