// Shared test helpers: status assertions that print the error text, temporary folders, small
// TCP and HTTP clients.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/common/error.hpp"

#define EXPECT_OK(expr)                                          \
  do {                                                           \
    const auto& _r = (expr);                                     \
    EXPECT_TRUE(::orvane::testutil::IsOk(_r)) << ::orvane::testutil::Text(_r); \
  } while (0)
#define ASSERT_OK(expr)                                          \
  do {                                                           \
    const auto& _r = (expr);                                     \
    ASSERT_TRUE(::orvane::testutil::IsOk(_r)) << ::orvane::testutil::Text(_r); \
  } while (0)

namespace orvane::testutil {

inline bool IsOk(const Error& e) { return e.ok(); }
template <class T>
bool IsOk(const Result<T>& r) { return r.has_value(); }
inline std::string Text(const Error& e) { return e.message(); }
template <class T>
std::string Text(const Result<T>& r) { return r ? std::string() : r.error().message(); }

// A fresh folder under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A small tmpfs mounted on a fresh folder for as long as the object lives, for tests of a full
// disk; unmounted (lazily when still busy) and removed even when the test fails half-way.
// Mounting needs root: check mounted() and skip with error() otherwise.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// Appends to path until the disk refuses or `limit` bytes are written; returns the bytes
// written.
size_t Fill(const std::filesystem::path& path, size_t limit);

// The folder of the project's committed test data (tests/testdata).
std::filesystem::path TestDataDir();

// A loopback TCP port that was free a moment ago (bound to port 0, then released), for
// programs that must be told their port up front.
uint16_t FreeLoopbackPort();

// A file descriptor that is closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Wrapped by ConnectTcp's error when no answer came in time (as against a refusal).
inline const Error ErrTimedOut = Error::New("timed out");

// A TCP connection to ip:port (IPv4 text), opened in the calling thread's network namespace;
// an error when it is refused or unreachable, or one wrapping ErrTimedOut when the time runs out.
Result<UniqueFd> ConnectTcp(const std::string& ip, uint16_t port,
                            std::chrono::milliseconds timeout);

// One HTTP/1.1 POST of body to http://ip:port/ with "Connection: close"; the response body, or
// an error when nothing answers within a minute.
Result<std::string> HttpPost(const std::string& ip, uint16_t port, const std::string& body);

// HttpPost to 127.0.0.1.
Result<std::string> HttpPost(uint16_t port, const std::string& body);

}  // namespace orvane::testutil
