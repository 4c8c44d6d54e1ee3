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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  fs::path target(path);
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Hidden, and unique to this write: mkostemp opens it with O_EXCL and permission 0600.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-XXXXXX";
  std::string temp = (folder / name).string();
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create", temp);
  Error err = WriteAll(fd, temp, text);
  if (!err && fsync(fd) != 0) err = ErrnoError("sync", temp);
  if (close(fd) != 0 && !err) err = ErrnoError("close", temp);
  if (!err && rename(temp.c_str(), path.c_str()) != 0) err = ErrnoError("rename", path);
  if (err) {
    unlink(temp.c_str());  // nothing else to do if it fails; the name is ours alone
    return err;
  }
  // The rename itself reaches the disk with the folder. A failure here leaves the new file in
  // place, only less sure to survive a power cut, which is no reason to fail the write.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return Error();
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    struct stat st {};
    if (errno == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Errorf("open {}: is a symbolic link", path));
    }
    return Fail(ErrnoError("open", path));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }  // read-only: nothing to report
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));
  auto too_large = [&] { return Fail(Errorf("read {}: larger than {} bytes", path, max_bytes)); };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return too_large();  // it grew after the stat
  }
  return out;
}

Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path);
  return Error();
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
