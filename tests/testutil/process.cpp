/*
 * Runs a program with posix_spawn, its output going to files in a temporary folder the object
 * owns, and follows it by polling. Start fills in the paths and the pid; after that poll is the
 * one place that stores an exit status, and Wait, Signal and waitFor call it before they decide
 * anything. Once status_ is set the child has been reaped and its pid may be reused, so no method
 * signals or waits on that pid again.
 */
#include "testutil/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvane::testutil {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// For a child that calls exit(3) this gives exited with code 3; for one ended by SIGKILL exited
// stays false and signal is 9.
ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// The parent's environment with the overrides applied.
std::vector<std::string> MergeEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Only the part before the first '=' is compared, so an override PATH=/x drops PATH=/bin but
    // keeps PATH2=/bin. Without an '=' find gives npos and the whole entry counts as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) {
      if (std::string_view(o).substr(0, o.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The result points into the given strings, so they must outlive it and stay unchanged while it is
// used. The closing null pointer marks the end of the array for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::String() const {
  return exited ? "exit status " + std::to_string(code) : "signal " + std::to_string(signal);
}

Result<std::unique_ptr<Process>> Process::Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  std::unique_ptr<Process> p(new Process());
  p->stdout_path_ = (p->dir_.path() / "stdout").string();
  p->stderr_path_ = (p->dir_.path() / "stderr").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, p->stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, p->stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With the group set to 0 the child leads a new group whose id is its own pid, which lets the
  // destructor reach the whole group as -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = MergeEnv(env);
  // Taken only after both string vectors are complete, since a later insertion could move the
  // strings and leave these pointers dangling.
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);

  int rc = posix_spawn(&p->pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so the text is made from rc.
  if (rc != 0) return Fail(Errorf("spawn {}: {}", program, std::strerror(rc)));
  return p;
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);  // the whole group, in case the child started helpers of its own
    int status = 0;
    // A signal arriving in the test can interrupt waitpid; without the retry the killed child
    // could stay behind as a zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Process::poll() {
  if (status_ || pid_ <= 0) return;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, and status_ stays empty. A child can be
  // reaped only once, so the status is kept for later calls.
  if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = FromWaitStatus(status);
}

// Polls before it looks at the clock, so a child that has already ended is reported even with a
// zero timeout. Running out of time leaves the child alone, and Wait may be called again.
Result<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    poll();
    if (status_) return *status_;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Errorf("process {} still running after {} ms", pid_, timeout.count()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Error Process::Signal(int sig) {
  // Refreshes status_ first. A child that ends between this and the kill is still an unreaped
  // zombie holding its pid, so the signal cannot hit an unrelated process.
  poll();
  if (status_) return Error::New("process already ended");
  if (kill(pid_, sig) != 0) return Errorf("kill: {}", std::strerror(errno));
  return {};
}

std::string Process::Stdout() const { return ReadFile(stdout_path_); }
std::string Process::Stderr() const { return ReadFile(stderr_path_); }

bool Process::waitFor(const std::string& path, std::string_view text,
                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Check the exit first, then the output, so that text written just before the exit
    // is still seen.
    poll();
    bool ended = status_.has_value();
    // The whole file is searched again on each round, so text that arrives in several writes is
    // still found.
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(stderr_path_, text, timeout);
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(stdout_path_, text, timeout);
}

}  // namespace orvane::testutil
