// The lab of separate hosts: hosts meet on the data network and the test reaches each on the
// control network; a split or a link set down loses packets without refusing them, and healing
// delivers them; programs run inside their host; nothing of a lab outlives it or a dead run.

#include "testutil/netns_lab.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orvane::testutil {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 7000;
constexpr auto kReach = 10s;      // a path that works answers well within this
constexpr auto kSilence = 500ms;  // how long a cut path must stay silent

Result<UniqueFd> Listen(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd.get(), 16) != 0) {
    return Fail(Errorf("listen on port {}: {}", port, std::strerror(errno)));
  }
  return fd;
}

Error Send(const UniqueFd& fd, const std::string& text) {
  if (send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return Errorf("send: {}", std::strerror(errno));
  }
  return {};
}

// What arrives on fd within wait; an error wrapping ErrTimedOut when nothing does, another
// when the connection ends or is reset.
Result<std::string> Receive(const UniqueFd& fd, std::chrono::milliseconds wait) {
  pollfd p{fd.get(), POLLIN, 0};
  int n = poll(&p, 1, static_cast<int>(wait.count()));
  if (n == 0) return Fail(Wrapf(ErrTimedOut, "nothing received within {} ms", wait.count()));
  char buf[256];
  ssize_t got = recv(fd.get(), buf, sizeof buf, 0);
  if (got < 0) return Fail(Errorf("recv: {}", std::strerror(errno)));
  if (got == 0) return Fail(Error::New("connection closed"));
  return std::string(buf, static_cast<size_t>(got));
}

// Answers whatever each connection sends with "<name>: " and the same bytes, on a thread of
// its own that is stopped and joined on destruction.
class EchoServer {
 public:
  EchoServer(UniqueFd listener, std::string name)
      : listener_(std::move(listener)),
        stop_(eventfd(0, EFD_CLOEXEC)),
        name_(std::move(name)),
        thread_([this] { run(); }) {}
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer() {
    uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);  // the thread's poll wakes on it
    thread_.join();
  }

 private:
  void run() {
    std::vector<UniqueFd> conns;
    for (;;) {
      std::vector<pollfd> fds = {{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const UniqueFd& c : conns) fds.push_back({c.get(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN)
        conns.emplace_back(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[256];
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          conns[i - 2] = UniqueFd();
          continue;
        }
        std::string reply = name_ + ": " + std::string(buf, static_cast<size_t>(n));
        (void)!send(fds[i].fd, reply.data(), reply.size(),
                    MSG_NOSIGNAL);  // a lost reply fails the asker
      }
      std::erase_if(conns, [](const UniqueFd& c) { return !c; });
    }
  }

  UniqueFd listener_;
  UniqueFd stop_;
  std::string name_;
  std::thread thread_;
};

// A pid that has ended, or that is a zombie waiting for a parent other than this process.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

bool EndsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class NetnsLabTest : public ::testing::Test {
 protected:
  static constexpr int kHosts = 3;

  void SetUp() override {
    auto lab = NetnsLab::Create(kHosts);
    if (!lab && Is(lab.error(), ErrNetnsUnavailable)) GTEST_SKIP() << lab.error().message();
    ASSERT_OK(lab);
    lab_ = std::move(*lab);
    for (int h = 1; h <= kHosts; ++h) {
      auto listener = lab_->InHost(h, [] { return Listen(kPort); });
      ASSERT_OK(listener);
      servers_.push_back(
          std::make_unique<EchoServer>(std::move(*listener), "host" + std::to_string(h)));
    }
  }

  // Connects from the namespace ns to ip (at kPort) and asks once; the reply.
  Result<std::string> Ask(const std::string& ns, const std::string& ip,
                          std::chrono::milliseconds timeout = kReach) {
    auto fd = InNetns(ns, [&] { return ConnectTcp(ip, kPort, timeout); });
    if (!fd) return Fail(fd.error());
    if (Error err = Send(*fd, "ping")) return Fail(err);
    return Receive(*fd, timeout);
  }
  std::string Host(int h) const { return lab_->HostNamespace(h); }
  std::string Control() const { return lab_->ControlNamespace(); }

  std::unique_ptr<NetnsLab> lab_;
  std::vector<std::unique_ptr<EchoServer>> servers_;  // destroyed before the lab
};

TEST_F(NetnsLabTest, HostsMeetOnTheDataNetworkAndTheTestReachesEachOnTheControlNetwork) {
  for (int from = 1; from <= kHosts; ++from) {
    for (int to = 1; to <= kHosts; ++to) {
      if (from == to) continue;
      auto reply = Ask(Host(from), lab_->DataAddress(to));
      ASSERT_OK(reply);
      EXPECT_EQ(*reply, "host" + std::to_string(to) + ": ping") << "from host " << from;
    }
    auto reply = Ask(Control(), lab_->ControlAddress(from));
    ASSERT_OK(reply);
    EXPECT_EQ(*reply, "host" + std::to_string(from) + ": ping");
  }
  EXPECT_NE(lab_->DataAddress(1), lab_->ControlAddress(1));
  // The control network joins the test to each host, never hosts to each other, and the test
  // has no way onto the data network.
  EXPECT_FALSE(Ask(Host(2), lab_->ControlAddress(1), kSilence).has_value());
  EXPECT_FALSE(Ask(Control(), lab_->DataAddress(1), kSilence).has_value());
}

TEST_F(NetnsLabTest, SplitLosesPacketsWithoutAResetAndHealDeliversThem) {
  auto held = lab_->InHost(2, [&] { return ConnectTcp(lab_->DataAddress(1), kPort, kReach); });
  ASSERT_OK(held);
  ASSERT_OK(Send(*held, "before"));
  auto reply = Receive(*held, kReach);
  ASSERT_OK(reply);
  EXPECT_EQ(*reply, "host1: before");

  ASSERT_OK(lab_->Split({1}));
  auto cut = Ask(Host(2), lab_->DataAddress(1), kSilence);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), ErrTimedOut))
      << "want a time-out, not a refusal: " << cut.error().message();
  EXPECT_FALSE(Ask(Host(1), lab_->DataAddress(3), kSilence).has_value());
  // Each side still works within itself, and the test still reaches both sides.
  EXPECT_OK(Ask(Host(2), lab_->DataAddress(3)));
  EXPECT_OK(Ask(Host(3), lab_->DataAddress(2)));
  EXPECT_OK(Ask(Control(), lab_->ControlAddress(1)));
  EXPECT_OK(Ask(Control(), lab_->ControlAddress(2)));

  // A connection open across the split is neither answered nor reset while it lasts.
  ASSERT_OK(Send(*held, "during"));
  auto during = Receive(*held, kSilence);
  ASSERT_FALSE(during.has_value());
  EXPECT_TRUE(Is(during.error(), ErrTimedOut)) << during.error().message();

  ASSERT_OK(lab_->Heal());
  auto late = Receive(*held, kReach);
  ASSERT_OK(late);
  EXPECT_EQ(*late, "host1: during");
  EXPECT_OK(Ask(Host(2), lab_->DataAddress(1)));
  EXPECT_OK(Ask(Host(1), lab_->DataAddress(3)));
}

TEST_F(NetnsLabTest, DataLinkDownLosesPacketsUntilItIsUp) {
  ASSERT_OK(Ask(Host(2), lab_->DataAddress(1)));
  ASSERT_OK(lab_->SetDataLink(1, false));
  auto cut = Ask(Host(2), lab_->DataAddress(1), kSilence);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), ErrTimedOut)) << cut.error().message();
  EXPECT_OK(Ask(Control(), lab_->ControlAddress(1)));
  EXPECT_OK(Ask(Host(2), lab_->DataAddress(3)));

  ASSERT_OK(lab_->SetDataLink(1, true));
  EXPECT_OK(Ask(Host(2), lab_->DataAddress(1)));
  EXPECT_FALSE(lab_->SetDataLink(kHosts + 1, false).ok());
}

TEST_F(NetnsLabTest, ProgramsRunInsideTheirHost) {
  // bash's /dev/tcp: a program in host 3 asks host 1 over the data network.
  const std::string script = "exec 3<>/dev/tcp/" + lab_->DataAddress(1) + "/" +
                             std::to_string(kPort) + "; printf from-$ORVANE_PROBE >&3; " +
                             "head -c 17 <&3";
  auto p = lab_->Start(3, "/bin/bash", {"-c", script}, {"ORVANE_PROBE=three"});
  ASSERT_OK(p);
  auto status = (*p)->Wait(kReach);
  ASSERT_OK(status);
  EXPECT_TRUE(status->Success()) << status->String() << "\n" << (*p)->Stderr();
  EXPECT_EQ((*p)->Stdout(), "host1: from-three");

  EXPECT_FALSE(lab_->Start(kHosts + 1, "/bin/true", {}).has_value());
}

TEST_F(NetnsLabTest, DestroyingTheLabKillsItsProgramsAndLeavesNoName) {
  auto sleeper = lab_->Start(1, "/bin/sleep", {"300"});
  ASSERT_OK(sleeper);
  const pid_t direct = (*sleeper)->pid();
  // A program that left the process group of the one the lab started.
  auto escaper = lab_->Start(2, "/bin/sh", {"-c", "setsid sleep 300 & echo $!"});
  ASSERT_OK(escaper);
  ASSERT_OK((*escaper)->Wait(kReach));
  const pid_t escaped = static_cast<pid_t>(std::stol((*escaper)->Stdout()));
  ASSERT_FALSE(Ended(escaped));

  const std::string prefix = lab_->prefix();
  EXPECT_LE(prefix.size(), 12u);
  servers_.clear();
  lab_.reset();

  EXPECT_TRUE(EndsWithin(direct, kReach));
  EXPECT_TRUE(EndsWithin(escaped, kReach));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();
  }
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* n = names; n->if_name != nullptr; ++n) {
      EXPECT_NE(std::string(n->if_name).rfind(prefix, 0), 0u) << n->if_name;
    }
    if_freenameindex(names);
  }
}

TEST_F(NetnsLabTest, ANewLabRemovesWhatADeadRunLeft) {
  // A namespace named as a lab of a process that has ended, with a program still in it.
  auto ended = Process::Start("/bin/true", {});
  ASSERT_OK(ended);
  ASSERT_OK((*ended)->Wait(kReach));
  const std::string stale = "ol" + std::to_string((*ended)->pid()) + "-0h1";
  auto left = Process::Start("/bin/sh", {"-c", "ip netns add " + stale + " && exec ip netns exec " +
                                                   stale + " sh -c 'echo ready; exec sleep 300'"});
  ASSERT_OK(left);
  ASSERT_TRUE((*left)->WaitForStdout("ready", kReach)) << (*left)->Stderr();

  auto lab = NetnsLab::Create(1);
  ASSERT_OK(lab);
  EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + stale));
  auto status = (*left)->Wait(kReach);
  ASSERT_OK(status);
  EXPECT_EQ(status->signal, SIGKILL) << status->String();
}

}  // namespace
}  // namespace orvane::testutil
