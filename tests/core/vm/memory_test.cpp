/*
 * Checks the byte memory through its public calls. A store or read grows the memory in whole
 * 32-byte words and reports the price, 3 for each new word. ExpansionCost gives that price without
 * growing anything, so the tests can compare the quote, the charge and the new size on one object.
 * Growth past kMaxMemorySize is refused with ErrMemoryLimit and leaves the size as it was.
 */
#include "core/vm/memory.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testutil/testutil.hpp"

namespace orvane::vm {
namespace {

TEST(MemoryTest, LinearExpansionPrice) {
  // A 32-byte store at offset 1 ends at byte 33, so it needs two words: cost 2 * 3 = 6 and size
  // 64. One byte at 31 still fits the first word.
  struct Case {
    const char* what;
    uint64_t offset;
    bool byte;
    uint64_t cost, size;
  } cases[] = {
      {"MStore(0)", 0, false, 3, 32},
      {"MStore(1)", 1, false, 6, 64},
      {"MStore8(31)", 31, true, 3, 32},
      {"MStore8(32)", 32, true, 6, 64},
  };
  for (const auto& c : cases) {
    Memory m = NewMemory();
    EXPECT_EQ(m.ExpansionCost(c.offset, c.byte ? 1 : 32), c.cost) << c.what;
    auto cost = c.byte ? m.MStore8(c.offset, 1) : m.MStore(c.offset, Word(1));
    ASSERT_OK(cost);
    EXPECT_EQ(*cost, c.cost) << c.what;
    EXPECT_EQ(m.MSize(), c.size) << c.what;
    // Inside the grown area everything is free.
    EXPECT_EQ(m.ExpansionCost(0, c.size), 0u) << c.what;
    EXPECT_EQ(*m.MStore8(c.size - 1, 2), 0u) << c.what;
  }
}

TEST(MemoryTest, StoreLoadAndRange) {
  Memory m;
  ASSERT_OK(m.MStore(0, Word(5)));
  uint64_t cost = 99;
  auto w = m.MLoad(0, &cost);
  ASSERT_OK(w);
  EXPECT_EQ(*w, Word(5));
  EXPECT_EQ(cost, 0u);
  // Words are stored big-endian, so the 5 sits in the last byte of its word.
  auto r = m.GetRange(31, 1);
  ASSERT_OK(r);
  EXPECT_EQ(*r, std::vector<uint8_t>{5});
  EXPECT_EQ(m.MSize(), 32u);

  // The copy does not follow later writes; reads past the end grow zero-filled memory.
  ASSERT_OK(m.MStore8(31, 9));
  EXPECT_EQ(*r, std::vector<uint8_t>{5});
  // Bytes 40 to 69 reach into the third word, two more than exist, hence 6.
  auto tail = m.GetRange(40, 30, &cost);
  ASSERT_OK(tail);
  EXPECT_EQ(*tail, std::vector<uint8_t>(30, 0));
  EXPECT_EQ(cost, 6u);
  EXPECT_EQ(m.MSize(), 96u);
}

TEST(MemoryTest, SignAndWidthDroppedInStoredForm) {
  Memory a, b, c;
  ASSERT_OK(a.MStore(0, Word(-5)));
  ASSERT_OK(b.MStore(0, Word(5)));
  // Bit 300 lies above the 256 stored bits, so only the 5 is left.
  ASSERT_OK(c.MStore(0, Word(BigInt(1).ShiftLeft(300) + BigInt(5))));
  EXPECT_EQ(*a.GetRange(0, 32), *b.GetRange(0, 32));
  EXPECT_EQ(*c.GetRange(0, 32), *b.GetRange(0, 32));
}

TEST(MemoryTest, EmptyRangeIgnoresOffset) {
  Memory m;
  uint64_t cost = 99;
  auto r = m.GetRange(UINT64_MAX, 0, &cost);
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(cost, 0u);
  EXPECT_EQ(m.MSize(), 0u);
  EXPECT_EQ(m.ExpansionCost(UINT64_MAX, 0), 0u);
}

TEST(MemoryTest, CostNearTopOfAddressSpaceDoesNotWrap) {
  Memory m;
  // ⌈(2^64 - 1 + 32) / 32⌉ = 2^59 + 1 words.
  EXPECT_EQ(m.ExpansionCost(UINT64_MAX, 32), 3 * ((uint64_t{1} << 59) + 1));
  // The end is 2^65 - 2, more than 64 bits hold.
  EXPECT_EQ(m.ExpansionCost(UINT64_MAX, UINT64_MAX), 3 * (uint64_t{1} << 60));
}

TEST(MemoryTest, RefusesToGrowPastLimitWithoutAllocating) {
  Memory m;
  auto at_limit = m.MStore(kMaxMemorySize - 32, Word(1));
  ASSERT_OK(at_limit);
  EXPECT_EQ(*at_limit, kMaxMemorySize / 32 * 3);
  EXPECT_EQ(m.MSize(), kMaxMemorySize);

  // These calls run while the array is built, on a memory already at its limit.
  struct Case {
    const char* what;
    Error err;
  } cases[] = {
      {"MStore", m.MStore(kMaxMemorySize - 31, Word(1)).error()},
      {"MStore8", m.MStore8(kMaxMemorySize, 1).error()},
      {"MLoad", m.MLoad(UINT64_MAX).error()},
      {"GetRange", m.GetRange(0, UINT64_MAX).error()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Is(c.err, ErrMemoryLimit)) << c.what << ": " << c.err.message();
    EXPECT_EQ(c.err.message(), "memory exceeds 33554432 bytes") << c.what;
  }
  EXPECT_EQ(m.MSize(), kMaxMemorySize);
}

}  // namespace
}  // namespace orvane::vm
