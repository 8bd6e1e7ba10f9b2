// Frame cache: ordering, the two eviction bounds, lookups between and outside the cached
// numbers, and the references it holds on pictures.
#include <gtest/gtest.h>

#include <vector>

#include "decode/mpeg2_decoder.h"

namespace {

// Walks the list from lowest along the higher links, checking that each lower link points back to
// the entry before, that highest is the last entry and that count equals the entries walked;
// returns the frame numbers in that order.
std::vector<int64_t> numbers(const FrameCache& c) {
  std::vector<int64_t> out;
  const FrameCacheEntry* prev = nullptr;
  for (const FrameCacheEntry* e = c.lowest; e; e = e->higher) {
    EXPECT_EQ(e->lower, prev);
    prev = e;
    out.push_back(e->frame.frame_number);
  }
  EXPECT_EQ(c.highest, prev);
  EXPECT_EQ(static_cast<int>(out.size()), c.count);
  return out;
}

// A zero-initialized descriptor with only the frame number and picture_coding_type set.
FrameDescriptor frame(int64_t n, int type) {
  FrameDescriptor f{};
  f.frame_number = n;
  f.picture_coding_type = type;
  return f;
}

// Inclusive at both ends: range(1, 5) gives 1, 2, 3, 4, 5, and a > b gives an empty vector.
std::vector<int64_t> range(int64_t a, int64_t b) {
  std::vector<int64_t> v;
  for (int64_t i = a; i <= b; ++i) v.push_back(i);
  return v;
}

TEST(FrameCache, EvictionBounds) {
  struct Case {
    const char* name;
    std::vector<int> types;  // frames 0, 1, ... in order
    std::vector<int64_t> want;
    int i_count;
  } cases[] = {
      {"two I frames keep five", {1, 2, 3, 1, 3, 3}, range(1, 5), 1},
      {"one I frame keeps twenty", std::vector<int>(1, 1), {0}, 1},
      {"long GOP", [] { std::vector<int> t(21, 3); t[0] = 1; return t; }(), range(1, 20), 0},
      {"no I frames", std::vector<int>(25, 2), range(5, 24), 0},
      {"many I frames", std::vector<int>(12, 1), range(7, 11), 5},
  };
  for (const Case& c : cases) {
    FrameCache cache{};
    for (size_t i = 0; i < c.types.size(); ++i) {
      const FrameDescriptor f = frame(static_cast<int64_t>(i), c.types[i]);
      // Frame numbers rise, so each new entry is expected to become highest; a null picture is
      // allowed.
      FrameCacheEntry* e = frame_cache_insert(&cache, nullptr, &f);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(cache.highest, e);
    }
    EXPECT_EQ(numbers(cache), c.want) << c.name;
    EXPECT_EQ(cache.i_count, c.i_count) << c.name;
    // Clearing must reset the count, the I-frame count and both ends.
    frame_cache_clear(&cache);
    EXPECT_EQ(cache.count, 0);
    EXPECT_EQ(cache.i_count, 0);
    EXPECT_EQ(cache.lowest, nullptr);
    EXPECT_EQ(cache.highest, nullptr);
  }
}

TEST(FrameCache, FindAndOrder) {
  FrameCache cache{};
  EXPECT_EQ(frame_cache_find(&cache, 0), nullptr);
  for (int64_t n : {10, 12, 14, 20}) {
    const FrameDescriptor f = frame(n, 3);
    frame_cache_insert(&cache, nullptr, &f);
  }
  // Out of order and equal numbers: above smaller ones, below equal ones.
  const FrameDescriptor f13 = frame(13, 2), f5 = frame(5, 2), f12 = frame(12, 1);
  frame_cache_insert(&cache, nullptr, &f13);
  frame_cache_insert(&cache, nullptr, &f5);
  // A second 12 goes below the 12 already cached, so e12->higher is the earlier one.
  FrameCacheEntry* e12 = frame_cache_insert(&cache, nullptr, &f12);
  EXPECT_EQ(numbers(cache), (std::vector<int64_t>{5, 10, 12, 12, 13, 14, 20}));
  EXPECT_EQ(e12->higher->frame.frame_number, 12);
  EXPECT_EQ(frame_cache_find(&cache, 12), e12->higher);  // the first from the top
  EXPECT_EQ(frame_cache_find(&cache, 11), nullptr);
  EXPECT_EQ(frame_cache_find(&cache, 4), nullptr);
  EXPECT_EQ(frame_cache_find(&cache, 21), nullptr);
  EXPECT_EQ(frame_cache_find(&cache, 20), cache.highest);
  EXPECT_EQ(frame_cache_find(&cache, 5), cache.lowest);
  frame_cache_evict_lowest(&cache);
  EXPECT_EQ(numbers(cache), (std::vector<int64_t>{10, 12, 12, 13, 14, 20}));
  frame_cache_clear(&cache);
  frame_cache_evict_lowest(&cache);  // empty: nothing happens
  EXPECT_EQ(cache.count, 0);
}

// Twenty type-3 entries fill the no-I bound; the entry inserted below them is expected to stay,
// and 100 is evicted instead.
TEST(FrameCache, AFrameInsertedBelowAFullCacheIsReturnedAlive) {
  FrameCache cache{};
  for (int64_t n = 100; n < 120; ++n) {
    const FrameDescriptor f = frame(n, 3);
    frame_cache_insert(&cache, nullptr, &f);
  }
  const FrameDescriptor low = frame(1, 3);
  FrameCacheEntry* e = frame_cache_insert(&cache, nullptr, &low);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->frame.frame_number, 1);  // ASan reports a freed entry here
  EXPECT_EQ(cache.count, 20);
  std::vector<int64_t> want = {1};
  for (int64_t n = 101; n < 120; ++n) want.push_back(n);
  EXPECT_EQ(numbers(cache), want);
  frame_cache_clear(&cache);
}

TEST(FrameCache, EntriesHoldOneReferenceEach) {
  FrameCache cache{};
  PictureBuffer* p = picture_new(16, 16);
  const FrameDescriptor f0 = frame(0, 1), f1 = frame(1, 3);
  FrameCacheEntry* e = frame_cache_insert(&cache, p, &f0);
  frame_cache_insert(&cache, p, &f1);
  EXPECT_EQ(e->picture, p);
  EXPECT_EQ(e->frame.picture_coding_type, 1);
  // One reference from picture_new plus one for each of the two entries.
  EXPECT_EQ(p->reference_count, 3);
  frame_cache_evict_lowest(&cache);
  EXPECT_EQ(p->reference_count, 2);
  picture_release(p);  // the decoder lets go; the cache keeps it alive
  EXPECT_EQ(p->reference_count, 1);
  // The remaining entry releases the last reference.
  frame_cache_clear(&cache);  // the last reference: freed (LeakSanitizer checks)
}

}  // namespace
