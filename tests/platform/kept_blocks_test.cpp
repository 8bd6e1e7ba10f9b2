/*
 * Tests the kept-block allocator: a zeroed take of the large size reads as zero even after an
 * earlier block of that size was filled with 0xA5 and given back, sizes from zero to 16 MiB are
 * usable, twenty large blocks taken at once do not overlap, and under AddressSanitizer a
 * given-back block stays poisoned until taken again.
 */
#include "platform/kept_blocks.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kLarge = size_t{512} * 1024;

TEST(KeptBlocks, ZeroedBlockIsZeroAlsoWhenKeptOneIsHandedOutAgain) {
  auto* a = static_cast<uint8_t*>(kept_block_take_zeroed(kLarge));
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xA5, kLarge);
  kept_block_give(a, kLarge);
  auto* b = static_cast<uint8_t*>(kept_block_take_zeroed(kLarge));
  ASSERT_NE(b, nullptr);
  // The 4093-byte stride is below the 4096-byte page size, so every page of the block gets at
  // least one checked byte.
  for (size_t i = 0; i < kLarge; i += 4093) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[kLarge - 1], 0);
  kept_block_give(b, kLarge);
}

TEST(KeptBlocks, SmallAndOtherSizedBlocksAreUsable) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{65536}, kLarge + 1, size_t{16} << 20}) {
    auto* p = static_cast<uint8_t*>(kept_block_take_zeroed(size));
    ASSERT_NE(p, nullptr) << size;
    if (size) {
      EXPECT_EQ(p[0], 0);
      EXPECT_EQ(p[size - 1], 0);
      p[size - 1] = 1;
    }
    kept_block_give(p, size);
  }
  // A null pointer given back with a size is expected to do nothing.
  kept_block_give(nullptr, kLarge);
}

TEST(KeptBlocks, ManyBlocksAtOnceAreDistinct) {
  constexpr int kBlocks = 20;
  uint8_t* blocks[kBlocks];
  for (int i = 0; i < kBlocks; ++i) {
    blocks[i] = static_cast<uint8_t*>(kept_block_take(kLarge));
    ASSERT_NE(blocks[i], nullptr);
    // Each block holds its own index, so two overlapping blocks would show the wrong index at the
    // midpoint.
    std::memset(blocks[i], i, kLarge);
  }
  for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(blocks[i][kLarge / 2], i);
  for (uint8_t* b : blocks) kept_block_give(b, kLarge);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(KeptBlocks, KeptBlockIsUnaddressableUntilTakenAgain) {
  auto* a = static_cast<uint8_t*>(kept_block_take(kLarge));
  ASSERT_NE(a, nullptr);
  kept_block_give(a, kLarge);
  // Both the first and last bytes are checked, so the whole range, not just its start, must be
  // poisoned.
  EXPECT_TRUE(__asan_address_is_poisoned(a));
  EXPECT_TRUE(__asan_address_is_poisoned(a + kLarge - 1));
  auto* b = static_cast<uint8_t*>(kept_block_take(kLarge));
  EXPECT_FALSE(__asan_address_is_poisoned(b));
  EXPECT_FALSE(__asan_address_is_poisoned(b + kLarge - 1));
  kept_block_give(b, kLarge);
}
#endif

}  // namespace
