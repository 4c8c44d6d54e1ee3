/*
 * Runs short /bin/sh scripts through Process and checks captured output, exit codes, time-outs,
 * signals and the clean-up on destruction. The 30 s limits are only upper bounds for slow
 * machines, while the 20 ms and 50 ms ones are expected to run out.
 */
#include "testutil/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace orvane::testutil {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Process> Shell(const std::string& script, const std::vector<std::string>& env = {}) {
  auto p = Process::Start("/bin/sh", {"-c", script}, env);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(ProcessTest, CapturesOutputEnvironmentAndExitCode) {
  auto p = Shell("echo out; echo \"$ORVANE_PROBE\" >&2; exit 3", {"ORVANE_PROBE=probe value"});
  ASSERT_NE(p, nullptr);
  auto status = p->Wait(30s);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->String(), "exit status 3");
  EXPECT_EQ(p->Stdout(), "out\n");
  EXPECT_EQ(p->Stderr(), "probe value\n");
}

TEST(ProcessTest, WaitTimesOutAndSignalEndsTheChild) {
  // exec puts sleep in the shell's place under the same pid, so SIGTERM ends sleep itself and no
  // shell is left to turn it into an exit code.
  auto p = Shell("echo ready >&2; exec sleep 30");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->WaitForStderr("ready", 30s));
  EXPECT_FALSE(p->WaitForStdout("never", 20ms));
  EXPECT_FALSE(p->Wait(50ms).has_value());

  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  auto status = p->Wait(30s);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(p->Signal(SIGTERM).ok()) << "a reaped child must not be signalled";
}

TEST(ProcessTest, DestructionKillsAndReapsTheChild) {
  pid_t pid;
  {
    auto p = Shell("exec sleep 30");
    ASSERT_NE(p, nullptr);
    pid = p->pid();
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // Signal 0 only tests whether the pid exists. A killed but unreaped child would still pass that
  // test, so ESRCH shows that the destructor reaped it too.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, StartFailsForMissingProgram) {
  auto p = Process::Start("/nonexistent/program", {});
  EXPECT_FALSE(p.has_value());
}

}  // namespace
}  // namespace orvane::testutil
