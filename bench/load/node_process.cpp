/*
 * Forks and execs a child process with its output going to a log file, then follows it until it is
 * reaped. Running, Stop and the destructor share ended_: once waitpid has collected the child, the
 * kernel may give its pid to another process, so none of them signals or waits on it again.
 */
#include "load/node_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::load {

namespace {

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

Result<std::unique_ptr<NodeProcess>> NodeProcess::Start(const std::string& binary,
                                                        const std::vector<std::string>& args,
                                                        const std::string& logPath) {
  // Everything the child needs is prepared before fork: after it only system calls run.
  std::vector<std::string> strings{binary};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into strings, which must not change from here until execv.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return Fail(Errorf("open {}: {}", logPath, std::strerror(errno)));
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(log);
    return Fail(Errorf("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    // A driver that dies without cleaning up (SIGKILL, a crash) takes its node with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, its death signal would never arrive; a changed
    // parent pid reveals that.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 ||
        dup2(log, STDERR_FILENO) < 0) {
      _exit(127);
    }
    // With standard input closed in the driver, open can return 0 here; dup2 then changes nothing,
    // and closing it would take away the child's input.
    if (null > STDERR_FILENO) close(null);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails. Start does not wait for that, so it shows up later as "exit
    // status 127" from Running and ExitText.
    _exit(127);
  }
  close(log);
  return std::unique_ptr<NodeProcess>(new NodeProcess(pid));
}

NodeProcess::~NodeProcess() {
  if (ended_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void NodeProcess::reaped(int status) {
  ended_ = true;
  exitText_ = StatusText(status);
}

bool NodeProcess::Running() {
  if (ended_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, which leaves ended_ false.
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped(status);
  return !ended_;
}

std::string NodeProcess::Stop(std::chrono::milliseconds grace, bool* killed) {
  *killed = false;
  if (!Running()) return exitText_;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop's last Running call may have reaped the child even at the deadline, so ended_
  // decides, not the clock.
  if (!ended_) {
    *killed = true;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped(status);
  }
  return exitText_;
}

Result<uint64_t> NodeProcess::statusKb(std::string_view field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the name directly, so a longer field name does not match. For "VmRSS:
    // 1234 kB", line[5] is the colon and parsing from position 6 yields 1234.
    if (line.size() <= field.size() || line.compare(0, field.size(), field) != 0 || line[field.size()] != ':') {
      continue;
    }
    std::istringstream fields(line.substr(field.size() + 1));
    uint64_t kb = 0;
    if (fields >> kb) return kb;
  }
  return Fail(Errorf("no {} for process {}", field, pid_));
}

WorkDir::WorkDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so tmpl holds the real name only on success.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);  // a leftover harms nothing
}

Result<uint16_t> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 from the zeroed struct lets the kernel choose; getsockname reads the choice back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is built before close, which may overwrite errno.
    Error err = Errorf("bind: {}", std::strerror(errno));
    close(fd);
    return Fail(err);
  }
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace orvane::load
