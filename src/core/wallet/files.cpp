#include "core/wallet/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvane::wallet {

namespace {

namespace fs = std::filesystem;

Error ErrnoError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Error WriteAll(int fd, const std::string& path, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Writes a new file that must not exist yet.
Error WriteNewPrivateFile(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", path);
  Error err = WriteAll(fd, path, text);
  if (close(fd) != 0 && !err) err = ErrnoError("close", path);
  return err;
}

}  // namespace

Error MakePrivateFolders(const std::string& path) {
  if (path.empty()) return Error();
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Error();
  std::string parent = fs::path(path).parent_path().string();
  if (parent != path) {
    if (auto err = MakePrivateFolders(parent)) return err;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", path);
  if (!fs::is_directory(path, ec)) return Errorf("mkdir {}: not a directory", path);
  return Error();
}

Error WritePrivateFile(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", path);
  // O_CREAT keeps an existing file's mode; a secret must not stay readable by others.
  Error err;
  if (fchmod(fd, 0600) != 0) err = ErrnoError("chmod", path);
  if (!err) err = WriteAll(fd, path, text);
  if (close(fd) != 0 && !err) err = ErrnoError("close", path);
  return err;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = ErrnoError("read", path);
      close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Result<std::string> KeepCopies(const std::vector<std::string>& paths, int64_t unix_time) {
  std::vector<std::string> existing;
  for (const auto& p : paths) {
    if (Exists(p)) existing.push_back(p);
  }
  if (existing.empty()) return std::string();
  std::string suffix = fmt::format(".bak-{}", unix_time);
  for (int n = 2;; ++n) {
    bool free = true;
    for (const auto& p : existing) free = free && !Exists(p + suffix);
    if (free) break;
    suffix = fmt::format(".bak-{}-{}", unix_time, n);
  }
  for (const auto& p : existing) {
    auto text = ReadWholeFile(p);
    if (!text) return Fail(text.error());
    if (auto err = WriteNewPrivateFile(p + suffix, *text)) return Fail(err);
  }
  return suffix;
}

}  // namespace orvane::wallet
