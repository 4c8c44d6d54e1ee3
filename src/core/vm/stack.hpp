// Stack: the interpreter's operand stack of words, at most kMaxStackDepth deep. The checked
// operations report the run-ending errors; the unchecked ones are for the interpreter's loop,
// which checks the depth itself first. Belongs to one run; not safe for concurrent use.
#pragma once

#include <cstddef>
#include <vector>

#include "core/common/error.hpp"
#include "core/vm/word.hpp"

namespace orvane::vm {

inline constexpr size_t kMaxStackDepth = 1024;

inline const Error ErrStackUnderflow = Error::New("stack underflow");
inline const Error ErrStackOverflow = Errorf("stack overflow: max depth {}", kMaxStackDepth);

class Stack {
 public:
  // Room for ordinary contracts, so they never reallocate.
  Stack() { data_.reserve(64); }

  // Appends a copy of w; fails with ErrStackOverflow on a full stack.
  Error Push(Word w);
  // Removes and returns the top; fails with ErrStackUnderflow on an empty stack.
  Result<Word> Pop();
  // A copy of the entry n places below the top (0 is the top), or
  // "stack index out of range: %d".
  Result<Word> PeekAt(size_t n) const;
  // Pushes a copy of the n-th entry from the top (1 is the top): "dup%d: %w" when there is
  // none, or the push's error.
  Error Dup(size_t n);
  // Exchanges the top with the entry n places below it, or "swap%d: stack too shallow".
  Error Swap(size_t n);

  size_t Len() const { return data_.size(); }

  // Unchecked access; the caller has checked Len().
  Word& Top(size_t n = 0) { return data_[data_.size() - 1 - n]; }
  void PushUnchecked(Word w) { data_.push_back(std::move(w)); }
  void Drop() { data_.pop_back(); }

 private:
  std::vector<Word> data_;  // bottom first
};

Stack NewStack();

}  // namespace orvane::vm
