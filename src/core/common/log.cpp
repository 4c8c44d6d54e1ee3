/*
 * Builds each line in full, then writes it to standard error under one process-wide mutex.
 */
#include "core/common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane::log {

namespace {
std::mutex& Mutex() {
  // Created on first use, so code that logs during static initialization finds the mutex ready.
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string TimePrefix(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Line(std::string_view text) {
  std::string line = TimePrefix(std::time(nullptr));
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(Mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FatalLine(std::string_view text) {
  Line(text);
  // _Exit runs no static destructors or atexit handlers; Line has already flushed the text.
  std::_Exit(1);
}

}  // namespace orvane::log
