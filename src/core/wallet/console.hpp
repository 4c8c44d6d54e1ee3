// Console: the one buffered reader over a file descriptor (standard input in the wallet)
// through which every line the wallet reads passes, so that typed-ahead or piped lines are
// never lost between prompts. Passwords are read with echo turned off when the input is a
// terminal. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>

namespace orvane::wallet {

class Console {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit Console(int fd);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The next line without its '\n'; at end of input, what was read before it (maybe empty).
  std::string ReadLine();

  // ReadLine with echo off on a terminal (a plain line otherwise), white space trimmed at
  // both ends. Echo comes back even when the process is interrupted during the read.
  std::string ReadPassword();

  // True once the input has ended and every line of it has been read.
  bool Ended() const { return eof_ && pos_ == len_; }

 private:
  bool fill();

  const int fd_;
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// Drops leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string TrimSpace(std::string_view text);

}  // namespace orvane::wallet
