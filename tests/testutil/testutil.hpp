// Shared test helpers: status assertions that print the error text, temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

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

// One HTTP/1.1 POST of body to http://127.0.0.1:port/ with "Connection: close"; the
// response body, or an error when nothing answers.
Result<std::string> HttpPost(uint16_t port, const std::string& body);

}  // namespace orvane::testutil
