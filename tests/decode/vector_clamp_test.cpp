// The vector form of the motion-vector clamps against the plain one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "decode/mpeg2_decoder.h"

namespace {

// Random vectors (mostly near the bounds, now and then far beyond them either way), every
// picture structure and motion type, macroblocks anywhere in pictures of random sizes and also
// outside them, where a lower bound lies above its upper one: both forms leave every vector and
// dual-prime vector the same, and nothing else changed.
TEST(VectorClamp, VectorFormMatchesThePlainClamps) {
  std::mt19937 rng(2105);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int64_t changed = 0;
  for (int round = 0; round < 20000; ++round) {
    const int32_t w = 16 * pick(1, 120), h = 16 * pick(1, 68);
    const bool outside = round % 10 == 0;
    const int32_t bx = outside ? pick(-4096, 4096) : 16 * pick(0, w / 16 - 1);
    const int32_t by = outside ? pick(-4096, 4096) : 16 * pick(0, h / 16 - 1);
    PredictionParams a{};
    a.picture_structure = pick(1, 3);
    a.motion_type = pick(0, 5);
    a.forward = pick(0, 1);
    a.field_select[1][0] = pick(0, 1);
    const int32_t spread = round % 3 == 0 ? 1 << 30 : 2 * (w + h);
    for (auto& r : a.vectors)
      for (auto& s : r)
        for (int32_t& t : s) t = pick(-spread, spread);
    for (auto& r : a.dual_prime)
      for (int32_t& t : r) t = pick(-spread, spread);
    PredictionParams b = a;
    const PredictionParams before = a;
    clamp_motion_vectors(&a, bx, by, w, h);
    clamp_motion_vectors_sse2(vector_clamp_lanes(b.picture_structure, w, h), &b, bx, by);
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "round " << round;
    if (std::memcmp(&a, &before, sizeof a) != 0) ++changed;
  }
  EXPECT_GT(changed, 10000);
}

}  // namespace
