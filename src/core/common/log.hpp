// The process-wide logger: one line per event on standard error, prefixed with the local
// date and time ("2006/01/02 15:04:05 "). Safe for concurrent use; whole lines never mix.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace orvane::log {

// Writes one line: the time prefix, text and a newline.
void Line(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process at once with exit status 1.
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for the given moment, as the logger writes it (exposed for tests).
std::string TimePrefix(long long unix_seconds);

}  // namespace orvane::log
