// Error values and Result<T>. An empty Error means success and costs nothing; a
// non-empty one holds its full text and the error it wraps, so a caller can wrap with
// context ("store block: key not found") and still test for a sentinel with Is().
// Immutable and safe to share across threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace orvane {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity (sentinels are made this way).
  static Error New(std::string text) { return Error(std::make_shared<Node>(std::move(text), nullptr)); }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; the innermost cause's text comes last. Empty on success.
  const std::string& message() const;

  // The wrapped error, or an empty Error when this one wraps nothing.
  Error cause() const { return node_ ? Error(node_->cause) : Error(); }

 private:
  struct Node {
    Node(std::string t, std::shared_ptr<const Node> c) : text(std::move(t)), cause(std::move(c)) {}
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error Wrap(const Error& err, std::string_view context);
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Returns "context: <err text>" wrapping err; an empty err stays empty.
Error Wrap(const Error& err, std::string_view context);

// True when err or any error it wraps is target itself (identity, not text).
bool Is(const Error& err, const Error& target);

// A new error from a fmt format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps err with a formatted context.
template <class... Args>
Error Wrapf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(err, fmt::format(format, std::forward<Args>(args)...));
}

// Shorthand for returning an error from a function that returns Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

}  // namespace orvane

template <>
struct fmt::formatter<orvane::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orvane::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
