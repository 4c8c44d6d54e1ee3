/*
 * Checked operations on data_, whose last element is the top of the stack; one that fails leaves
 * the stack as it was.
 */
#include "core/vm/stack.hpp"

#include <utility>

namespace orvane::vm {

Error Stack::Push(Word w) {
  if (data_.size() >= kMaxStackDepth) return ErrStackOverflow;
  data_.push_back(std::move(w));
  return {};
}

Result<Word> Stack::Pop() {
  if (data_.empty()) return Fail(ErrStackUnderflow);
  Word w = std::move(data_.back());
  data_.pop_back();
  return w;
}

Result<Word> Stack::PeekAt(size_t n) const {
  if (n >= data_.size()) return Fail(Errorf("stack index out of range: {}", n));
  return data_[data_.size() - 1 - n];
}

Error Stack::Dup(size_t n) {
  // Dup counts from 1 and PeekAt from 0; n = 0 wraps to the largest index and is refused.
  auto w = PeekAt(n - 1);
  if (!w) return Wrapf(w.error(), "dup{}", n);
  return Push(std::move(*w));
}

Error Stack::Swap(size_t n) {
  if (n >= data_.size()) return Errorf("swap{}: stack too shallow", n);
  std::swap(Top(0), Top(n));
  return {};
}

Stack NewStack() { return Stack(); }

}  // namespace orvane::vm
