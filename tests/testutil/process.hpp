// A child process for tests that run the real programs: arguments and extra environment,
// standard output and error captured to files (so a chatty child never blocks on a pipe),
// waiting with a time-out, and signals. The child runs in its own process group, which is
// killed and reaped when the Process is destroyed. Not safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"
#include "testutil/testutil.hpp"

namespace orvane::testutil {

struct ExitStatus {
  bool exited = false;  // true: ended through exit with code; false: killed by signal
  int code = 0;
  int signal = 0;

  bool Success() const { return exited && code == 0; }
  std::string String() const;  // "exit status 2", "signal 9"
};

class Process {
 public:
  // Starts program (a path) with args, the program name not included. env entries
  // "NAME=value" are added to the test's own environment, replacing a variable of that name.
  // Standard input is /dev/null.
  static Result<std::unique_ptr<Process>> Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env = {});

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Waits for the child to end; an error when it is still running after timeout.
  Result<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // Sends sig to the child; an error once it has been reaped.
  Error Signal(int sig);

  // Everything the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the child's standard error (or output) contains text; false when the time
  // runs out or the child ends without writing it.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout);

 private:
  Process() = default;
  // Reaps the child if it has ended, without blocking.
  void poll();
  bool waitFor(const std::string& path, std::string_view text, std::chrono::milliseconds timeout);

  TempDir dir_;
  std::string stdout_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace orvane::testutil
