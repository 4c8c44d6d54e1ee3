/*
 * Checks the word stack at its two limits, full and too shallow, and the ownership of its entries.
 * Push and Dup share the depth limit, and a refused call leaves the stack usable. Error texts
 * carry the depth found.
 */
#include "core/vm/stack.hpp"

#include <gtest/gtest.h>

#include "testutil/testutil.hpp"

namespace orvane::vm {
namespace {

TEST(StackTest, OverflowAtMaxDepthLeavesStackUnchanged) {
  Stack s = NewStack();
  // Entry i holds the value i, so the top must be 1023 after the refused push.
  for (size_t i = 0; i < kMaxStackDepth; ++i) ASSERT_OK(s.Push(Word(static_cast<int64_t>(i))));
  Error err = s.Push(Word(1));
  EXPECT_EQ(err.message(), "stack overflow: max depth 1024");
  EXPECT_TRUE(Is(err, ErrStackOverflow));
  EXPECT_EQ(s.Len(), kMaxStackDepth);
  auto top = s.Pop();
  ASSERT_OK(top);
  EXPECT_EQ(*top, Word(1023));
  // Dup on a full stack fails with the push's own error.
  ASSERT_OK(s.Push(Word(0)));
  EXPECT_EQ(s.Dup(1).message(), "stack overflow: max depth 1024");
}

TEST(StackTest, ShallowStackErrors) {
  Stack s;
  auto popped = s.Pop();
  ASSERT_FALSE(popped);
  EXPECT_EQ(popped.error().message(), "stack underflow");
  // Dup counts from 1, so dup1 reads index 0, which an empty stack lacks.
  EXPECT_EQ(s.Dup(1).message(), "dup1: stack index out of range: 0");
  ASSERT_OK(s.Push(Word(5)));
  EXPECT_EQ(s.Dup(2).message(), "dup2: stack index out of range: 1");
  EXPECT_EQ(s.PeekAt(1).error().message(), "stack index out of range: 1");
  ASSERT_OK(s.Push(Word(6)));
  // Swap(2) exchanges the top with the entry two below it and so needs three entries.
  EXPECT_EQ(s.Swap(2).message(), "swap2: stack too shallow");
  ASSERT_OK(s.Swap(1));
  EXPECT_EQ(*s.PeekAt(0), Word(5));
  EXPECT_EQ(*s.PeekAt(1), Word(6));
}

TEST(StackTest, EntriesAreIndependentCopies) {
  Stack s;
  Word w(BigInt(1).ShiftLeft(200));
  ASSERT_OK(s.Push(w));
  w.SetSmall(0);
  EXPECT_EQ(s.PeekAt(0)->ToBigInt(), BigInt(1).ShiftLeft(200));
  ASSERT_OK(s.Dup(1));
  // The sum is written over its own operand; the entry it was duplicated from must not move.
  ASSERT_TRUE(Add(s.Top(0), Word(1), s.Top(0)));
  EXPECT_EQ(s.PeekAt(1)->ToBigInt(), BigInt(1).ShiftLeft(200));
  EXPECT_EQ(s.PeekAt(0)->ToBigInt(), BigInt(1).ShiftLeft(200) + BigInt(1));
}

}  // namespace
}  // namespace orvane::vm
