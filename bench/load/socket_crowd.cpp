#include "load/socket_crowd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::load {

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { kSilent, kSubscriber };
enum class Phase { kConnecting, kHandshake, kHeld };

struct Conn {
  Kind kind;
  Phase phase = Phase::kConnecting;
};

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One masked text frame (mask key 0) holding a subscription to new blocks.
std::string SubscribeFrame() {
  const std::string_view text =
      R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newBlocks"],"id":1})";
  std::string f = {'\x81', static_cast<char>(0x80 | text.size())};
  f.append(4, '\0');
  f.append(text);
  return f;
}

bool SendAll(int fd, std::string_view data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

}  // namespace

struct SocketCrowd::State {
  Options opt;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> opened{0}, closed{0}, upgraded{0}, refused{0}, silentOpen{0},
      subscribersOpen{0};
  int epoll = -1;
  std::unordered_map<int, Conn> conns;  // the crowd's thread only
  unsigned nextSource = 0;
  const std::string frame = SubscribeFrame();

  void open(Kind kind) {
    if (opened.load() >= opt.maxOpened) return;
    ++opened;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + nextSource++ % opt.sources);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(opt.port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    conns[fd] = Conn{kind};
  }

  void watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
  }

  // Closes fd and opens another of its kind in its place.
  void replace(int fd) {
    Conn c = conns[fd];
    if (c.phase == Phase::kHeld) --(c.kind == Kind::kSilent ? silentOpen : subscribersOpen);
    conns.erase(fd);
    ::close(fd);
    ++closed;
    if (!stop) open(c.kind);
  }

  void onEvent(int fd, uint32_t events) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.phase == Phase::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) return replace(fd);
      if (c.kind == Kind::kSilent) {
        c.phase = Phase::kHeld;
        ++silentOpen;
        return watch(fd, EPOLLRDHUP);
      }
      if (!SendAll(fd, kUpgrade)) return replace(fd);
      c.phase = Phase::kHandshake;
      return watch(fd, EPOLLIN | EPOLLRDHUP);
    }
    if (c.phase == Phase::kHandshake) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 101", 0) != 0) {
        if (n > 0) ++refused;
        return replace(fd);
      }
      ++upgraded;
      if (!SendAll(fd, frame)) return replace(fd);
      c.phase = Phase::kHeld;
      ++subscribersOpen;
      return watch(fd, EPOLLRDHUP);  // never reads again
    }
    replace(fd);  // a held connection the node closed
  }

  void run() {
    for (size_t i = 0; i < opt.silent; ++i) open(Kind::kSilent);
    for (size_t i = 0; i < opt.subscribers; ++i) open(Kind::kSubscriber);
    const auto end = Clock::now() + opt.longest;
    epoll_event events[256];
    while (!stop && Clock::now() < end) {
      int n = epoll_wait(epoll, events, 256, 50);
      for (int i = 0; i < n; ++i) onEvent(events[i].data.fd, events[i].events);
    }
    for (auto& [fd, c] : conns) ::close(fd);
    conns.clear();
    silentOpen = subscribersOpen = 0;
  }
};

Result<std::unique_ptr<SocketCrowd>> SocketCrowd::Start(const Options& options) {
  auto state = std::make_unique<State>();
  state->opt = options;
  if (state->opt.sources == 0) state->opt.sources = 1;
  state->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll < 0) return Fail(Errorf("epoll: {}", std::strerror(errno)));
  return std::unique_ptr<SocketCrowd>(new SocketCrowd(std::move(state)));
}

SocketCrowd::SocketCrowd(std::unique_ptr<State> state) : state_(std::move(state)) {
  thread_ = std::thread([s = state_.get()] { s->run(); });
}

SocketCrowd::~SocketCrowd() {
  Stop();
  ::close(state_->epoll);
}

void SocketCrowd::Stop() {
  state_->stop = true;
  if (thread_.joinable()) thread_.join();
}

SocketCrowd::Counts SocketCrowd::Now() const {
  const State& s = *state_;
  return Counts{s.opened.load(),  s.closed.load(),     s.upgraded.load(),
                s.refused.load(), s.silentOpen.load(), s.subscribersOpen.load()};
}

uint64_t RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &r);  // the limit below is read back either way
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur;
}

}  // namespace orvane::load
