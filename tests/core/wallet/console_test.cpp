#include "core/wallet/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace orvane::wallet {
namespace {

// A pipe whose write end is filled and closed up front, as when input is piped in.
class PipedInput {
 public:
  explicit PipedInput(const std::string& text) {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds_[1]);
  }
  ~PipedInput() { close(fds_[0]); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

TEST(ConsoleTest, LinesReadTogetherAreAllKept) {
  // Both lines arrive in one read; the second must still be there for the next prompt.
  PipedInput in("first words here\n  pass word  \r\nlast");
  Console console(in.fd());
  EXPECT_EQ(console.ReadLine(), "first words here");
  EXPECT_EQ(console.ReadPassword(), "pass word");
  EXPECT_EQ(console.ReadLine(), "last");  // end of input: what was read
  EXPECT_EQ(console.ReadLine(), "");
  EXPECT_EQ(console.ReadPassword(), "");
}

TEST(ConsoleTest, LineLongerThanTheBuffer) {
  std::string long_line(Console::kBufferSize * 2 + 17, 'x');
  PipedInput in(long_line + "\nnext\n");
  Console console(in.fd());
  EXPECT_EQ(console.ReadLine(), long_line);
  EXPECT_EQ(console.ReadLine(), "next");
}

TEST(ConsoleTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

}  // namespace
}  // namespace orvane::wallet
