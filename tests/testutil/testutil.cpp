/*
 * Gives tests temporary folders, small mounted disks, disk filling and simple TCP and HTTP
 * clients. Folders, mounts and connected sockets belong to objects that release them on
 * destruction, so an early return needs no clean-up code. HttpPost builds on ConnectTcp, which
 * connects in non-blocking mode to bound the wait and then hands over a blocking descriptor.
 * TempDir and FreeLoopbackPort throw on failure, whereas the clients return a Result.
 */
#include "testutil/testutil.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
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
  // mkdtemp replaces the XXXXXX inside tmpl itself, so the string holds the real path only after
  // this call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw for a failed removal; an exception leaving a
  // destructor would end the test program.
  std::filesystem::remove_all(path_, ec);  // best effort; a leftover temp dir harms nothing
}

// A failed mount does not throw: mounted_ stays false, error_ holds the reason, and the destructor
// has nothing to unmount.
SmallDisk::SmallDisk(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.str().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = std::strerror(errno);
  } else {
    mounted_ = true;
  }
}

// Unmounting happens here in the body because dir_ is destroyed after it, and a folder cannot be
// removed while it is a mount point.
SmallDisk::~SmallDisk() {
  if (mounted_ && ::umount(dir_.str().c_str()) != 0) {
    (void)::umount2(dir_.str().c_str(), MNT_DETACH);  // nothing more to try on the way out
  }
}

size_t Fill(const std::filesystem::path& path, size_t limit) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return 0;
  // Without buffering the count reflects what the file accepted; otherwise a full disk might show
  // up only at fclose, after the bytes had been counted.
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string chunk(4096, 'x');
  size_t written = 0;
  while (written < limit) {
    // The last write is cut to what is left: a limit of 5000 gives writes of 4096 and 904 bytes.
    const size_t n = std::fwrite(chunk.data(), 1, std::min(chunk.size(), limit - written), f);
    written += n;
    if (n == 0 || std::ferror(f)) break;
  }
  std::fclose(f);
  return written;
}

std::filesystem::path TestDataDir() {
  // The variable wins whenever it is set; the source tree is only the fallback.
  if (const char* dir = std::getenv("ORVANE_TESTDATA")) return dir;
  return std::filesystem::path(ORVANE_SOURCE_DIR) / "tests" / "testdata";
}

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(60);

Result<sockaddr_in> Ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    return Fail(Errorf("not an IPv4 address: {}", ip));
  }
  return a;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = *Ipv4("127.0.0.1", 0);
  socklen_t len = sizeof a;
  // bind makes the kernel choose the port, and getsockname writes that choice back into a, in
  // network byte order.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return ntohs(a.sin_port);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    // Leaving -1 in other keeps its destructor from closing the descriptor that has just moved
    // here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

Result<UniqueFd> ConnectTcp(const std::string& ip, uint16_t port,
                            std::chrono::milliseconds timeout) {
  auto addr = Ipv4(ip, port);
  if (!addr) return Fail(addr.error());
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Errorf("socket: {}", std::strerror(errno)));
  const std::string where = fmt::format("connect {}:{}", ip, port);
  // A non-blocking connect normally reports EINPROGRESS and finishes later, which is what poll
  // waits for. If it succeeds at once the whole block is skipped.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS) return Fail(Errorf("{}: {}", where, std::strerror(errno)));
    pollfd p{fd.get(), POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0) return Fail(Errorf("{}: poll: {}", where, std::strerror(errno)));
    if (n == 0) return Fail(Wrapf(ErrTimedOut, "{}: no answer within {} ms", where, timeout.count()));
    int err = 0;
    socklen_t len = sizeof err;
    // poll also wakes up when the attempt has failed, so SO_ERROR is needed to tell a refusal from
    // a connection.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(Errorf("{}: {}", where, std::strerror(err)));
  }
  // Callers get a blocking socket: HttpPost relies on send and recv waiting, bounded by the socket
  // time-outs it sets.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Errorf("fcntl: {}", std::strerror(errno)));
  }
  return fd;
}

Result<std::string> HttpPost(const std::string& ip, uint16_t port, const std::string& body) {
  auto fd = ConnectTcp(ip, port, kHttpTimeout);
  if (!fd) return Fail(fd.error());
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kHttpTimeout).count(), 0};
  // These limits apply to each recv or send call, not to the exchange as a whole.
  setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req = "POST / HTTP/1.1\r\nHost: " + ip +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // send may take only part of the request, so off records how far it got. MSG_NOSIGNAL makes a
    // closed connection an error here instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd->get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return Fail(Errorf("send: {}", std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  // Because the request asks for "Connection: close", the end of the stream marks the end of the
  // response, and no Content-Length has to be parsed.
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd->get(), buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  if (n < 0) return Fail(Errorf("recv: {}", std::strerror(errno)));
  // The first blank line ends the headers, and the 4 skips its "\r\n\r\n". The status line is not
  // examined, so the body of an HTTP error response is returned like any other.
  size_t split = resp.find("\r\n\r\n");
  if (split == std::string::npos) return Fail(Errorf("no HTTP response: {}", resp));
  return resp.substr(split + 4);
}

Result<std::string> HttpPost(uint16_t port, const std::string& body) {
  return HttpPost("127.0.0.1", port, body);
}

}  // namespace orvane::testutil
