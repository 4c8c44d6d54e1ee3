// NodeProcess: an orvane-node started by a load driver, its standard output and error in a
// log file. The child dies with the driver (parent-death signal), and the destructor kills and
// reaps it, so no node outlives a run on any path. Start it before the driver makes threads.
// Not safe for concurrent use, except RssKb and PeakRssKb, which only read /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::load {

class NodeProcess {
 public:
  static Result<std::unique_ptr<NodeProcess>> Start(const std::string& binary,
                                                    const std::vector<std::string>& args,
                                                    const std::string& logPath);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // False once the child has ended (it is then reaped).
  bool Running();

  // Sends the terminate signal and waits up to grace, then kills. The text of how the child
  // ended ("exit status 0", "signal 9"); killed is set when the terminate signal was not enough.
  std::string Stop(std::chrono::milliseconds grace, bool* killed);

  // The child's resident set (VmRSS) in KiB.
  Result<uint64_t> RssKb() const { return statusKb("VmRSS"); }
  // The largest resident set the child has had so far (VmHWM) in KiB.
  Result<uint64_t> PeakRssKb() const { return statusKb("VmHWM"); }

  // How the child ended, once it has; empty while it runs.
  const std::string& ExitText() const { return exitText_; }

 private:
  explicit NodeProcess(pid_t pid) : pid_(pid) {}
  void reaped(int status);
  // A "<field>: <n> kB" line of /proc/<pid>/status.
  Result<uint64_t> statusKb(std::string_view field) const;

  pid_t pid_;
  bool ended_ = false;
  std::string exitText_;
};

// A temporary folder for a node's data and log, removed with its contents at the end.
class WorkDir {
 public:
  // Made under the system's temporary folder as "<prefix>-XXXXXX"; path() is empty on failure.
  explicit WorkDir(const std::string& prefix);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago.
Result<uint16_t> FreeLoopbackPort();

}  // namespace orvane::load
