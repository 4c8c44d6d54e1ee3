#include "core/wallet/console.hpp"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string_view>

namespace orvane::wallet {

namespace {

// The terminal state to restore if a signal ends the process while echo is off. Written
// before the handlers are installed and read only by them.
struct termios g_saved_termios;
int g_saved_fd = -1;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreEchoAndReraise(int sig) {
  if (g_saved_fd >= 0) tcsetattr(g_saved_fd, TCSANOW, &g_saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Turns echo off for its lifetime when fd is a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    g_saved_termios = saved_;
    g_saved_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = RestoreEchoAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old_[i]);
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
      restoreHandlers();
      return;
    }
    fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    tcsetattr(fd_, TCSANOW, &saved_);
    restoreHandlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restoreHandlers() {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    g_saved_fd = -1;
  }

  int fd_ = -1;
  struct termios saved_ {};
  struct sigaction old_[std::size(kSignals)] {};
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

Console::Console(int fd) : fd_(fd) {}

bool Console::fill() {
  if (eof_) return false;
  for (;;) {
    ssize_t n = read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error ends the input like end of file: the caller gets what was typed so far.
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

std::string Console::ReadLine() {
  std::string line;
  for (;;) {
    if (pos_ == len_ && !fill()) return line;
    std::string_view chunk(buf_ + pos_, len_ - pos_);
    size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      pos_ += nl + 1;
      return line;
    }
    line.append(chunk);
    pos_ = len_;
  }
}

std::string Console::ReadPassword() {
  EchoOff quiet(fd_);
  return TrimSpace(ReadLine());
}

}  // namespace orvane::wallet
