#include "testutil/testutil.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvane::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort; a leftover temp dir harms nothing
}

SmallDisk::SmallDisk(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.str().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = std::strerror(errno);
  } else {
    mounted_ = true;
  }
}

SmallDisk::~SmallDisk() {
  if (mounted_ && ::umount(dir_.str().c_str()) != 0) {
    (void)::umount2(dir_.str().c_str(), MNT_DETACH);  // nothing more to try on the way out
  }
}

size_t Fill(const std::filesystem::path& path, size_t limit) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return 0;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string chunk(4096, 'x');
  size_t written = 0;
  while (written < limit) {
    const size_t n = std::fwrite(chunk.data(), 1, std::min(chunk.size(), limit - written), f);
    written += n;
    if (n == 0 || std::ferror(f)) break;
  }
  std::fclose(f);
  return written;
}

std::filesystem::path TestDataDir() {
  if (const char* dir = std::getenv("ORVANE_TESTDATA")) return dir;
  return std::filesystem::path(ORVANE_SOURCE_DIR) / "tests" / "testdata";
}

namespace {
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return ntohs(a.sin_port);
}

Result<std::string> HttpPost(uint16_t port, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Error err = Errorf("connect: {}", std::strerror(errno));
    close(fd);
    return Fail(err);
  }
  std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Connection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return Fail(Error::New("send failed"));
    }
    off += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t split = resp.find("\r\n\r\n");
  if (split == std::string::npos) return Fail(Errorf("no HTTP response: {}", resp));
  return resp.substr(split + 4);
}

}  // namespace orvane::testutil
