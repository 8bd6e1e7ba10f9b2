// Picture store: plane layout, size bounds and reference counts; the in-place chroma
// interpolation against its per-row formulas on random planes and on the known patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "platform/cpu_features.h"

namespace {

TEST(PictureStore, PlanesFollowOneAnotherFromAn16ByteBoundaryInsideTheBlock) {
  for (int w : {16, 48, 720}) {
    PictureBuffer* p = picture_new(w, 32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->width, w);
    EXPECT_EQ(p->height, 32);
    EXPECT_EQ(p->reference_count, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p->y) % 16, 0u);
    EXPECT_GE(p->y - p->raw, 1);
    EXPECT_LE(p->y - p->raw, 16);
    EXPECT_EQ(p->cb, p->y + w * 32);
    EXPECT_EQ(p->cr, p->cb + w * 32);
    // The whole of the last plane is writable.
    std::memset(p->y, 7, static_cast<size_t>(3 * w * 32));
    picture_release(p);
  }
}

TEST(PictureStore, SizesOutsideTheBoundsAreRefused) {
  struct Case {
    int w, h;
    bool ok;
  } cases[] = {{0, 16, false},     {16, 0, false},     {-16, 16, false},   {16, -16, false},
               {16384, 16384, false}, {4097, 4096, false}, {1 << 30, 1 << 30, false},
               {4096, 4096, true}, {1920, 1088, true}};
  for (const Case& c : cases) {
    PictureBuffer* p = picture_new(c.w, c.h);
    EXPECT_EQ(p != nullptr, c.ok) << c.w << "x" << c.h;
    picture_release(p);
  }
}

// The decoder fills every new picture so before decoding into it: what no slice reaches
// (damage, a lone field) is black on every run instead of what the memory held.
TEST(PictureStore, FillBlackSetsEverySampleOfAllThreePlanes) {
  for (int w : {16, 48, 720}) {
    PictureBuffer* p = picture_new(w, 32);
    ASSERT_NE(p, nullptr);
    std::memset(p->y, 0xA5, size_t(3) * w * 32);
    picture_fill_black(p);
    const size_t n = size_t(w) * 32;
    EXPECT_EQ(std::count(p->y, p->y + n, 16), static_cast<ptrdiff_t>(n)) << w;
    EXPECT_EQ(std::count(p->cb, p->cb + n, 128), static_cast<ptrdiff_t>(n)) << w;
    EXPECT_EQ(std::count(p->cr, p->cr + n, 128), static_cast<ptrdiff_t>(n)) << w;
    picture_release(p);
  }
  picture_fill_black(nullptr);
}

// The fill of what decoding writes leaves the samples that output reads (after interpolation
// for 4:2:0) as the whole fill leaves them, in every chroma format and for pictures too small
// to interpolate.
TEST(PictureStore, FillBlackDecodedGivesTheOutputOfTheWholeFill) {
  struct Case {
    int w, h, chroma_format;
  } cases[] = {{720, 576, 1}, {16, 32, 1}, {48, 16, 2}, {32, 16, 3}, {1, 8, 1}, {16, 2, 1}, {16, 6, 1}};
  for (const Case& c : cases) {
    PictureBuffer* whole = picture_new(c.w, c.h);
    PictureBuffer* decoded = picture_new(c.w, c.h);
    ASSERT_TRUE(whole && decoded);
    const size_t n = size_t(c.w) * c.h;
    std::memset(whole->y, 0xA5, 3 * n);
    std::memset(decoded->y, 0x5A, 3 * n);
    picture_fill_black(whole);
    picture_fill_black_decoded(decoded, c.chroma_format);
    if (c.chroma_format == 1) {
      upsample_chroma_frame_interlaced(whole);
      upsample_chroma_frame_interlaced(decoded);
    }
    EXPECT_EQ(std::memcmp(whole->y, decoded->y, n), 0) << c.w << "x" << c.h;
    // 4:2:0 output reads the right half of each chroma row, 4:2:2 the left half, 4:4:4 all.
    const size_t from = c.chroma_format == 1 ? size_t(c.w) / 2 : 0;
    const size_t to = c.chroma_format == 2 ? size_t(c.w) / 2 : size_t(c.w);
    for (int r = 0; r < c.h; ++r)
      for (size_t x = from; x < to; ++x) {
        ASSERT_EQ(decoded->cb[r * c.w + x], whole->cb[r * c.w + x]) << c.w << "x" << c.h << " row " << r;
        ASSERT_EQ(decoded->cr[r * c.w + x], whole->cr[r * c.w + x]) << c.w << "x" << c.h << " row " << r;
      }
    picture_release(whole);
    picture_release(decoded);
  }
  picture_fill_black_decoded(nullptr, 1);
}

TEST(PictureStore, CloneCopiesThePlanesAndReferencesCountDown) {
  PictureBuffer* p = picture_new(32, 16);
  for (int i = 0; i < 3 * 32 * 16; ++i) p->y[i] = static_cast<uint8_t>(i * 7);
  PictureBuffer* c = picture_clone(p);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->y, p->y);
  EXPECT_EQ(c->reference_count, 1);
  EXPECT_EQ(std::memcmp(c->y, p->y, 3 * 32 * 16), 0);
  EXPECT_EQ(picture_clone(nullptr), nullptr);
  ++p->reference_count;
  picture_release(p);
  EXPECT_EQ(p->reference_count, 1);  // still alive (ASan would see a freed read)
  picture_release(p);
  picture_release(c);
  picture_release(nullptr);
}

// A picture concealed whole as a copy of its reference shares the reference's plane block: a
// write into either, after picture_make_writable, must leave the other's samples alone, and
// the samples live as long as either picture, whichever is released first.
TEST(PictureStore, SharedSamplesAreCopiedBeforeAWrite) {
  const size_t n = 3 * 64 * 32;
  for (bool whole_record : {true, false}) {
    for (bool release_source_first : {true, false}) {
      SCOPED_TRACE(std::string(whole_record ? "picture_share" : "picture_share_planes") +
                   (release_source_first ? ", source released first" : ""));
      PictureBuffer* p = picture_new(64, 32);
      ASSERT_NE(p, nullptr);
      std::mt19937 rng(5);
      for (size_t i = 0; i < n; ++i) p->y[i] = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> samples(p->y, p->y + n);
      PictureBuffer* q = whole_record ? picture_share(p) : picture_new(64, 32);
      ASSERT_NE(q, nullptr);
      if (!whole_record) {
        picture_defer_fill(q, 1);
        ASSERT_EQ(picture_share_planes(q, p), 1);
        picture_settle(q);  // the shared samples stand for the fill
      }
      EXPECT_EQ(q->y, p->y);
      EXPECT_TRUE(picture_planes_shared(p));
      if (release_source_first) {
        picture_release(p);
        EXPECT_FALSE(picture_planes_shared(q));
        EXPECT_EQ(std::memcmp(q->y, samples.data(), n), 0);
        EXPECT_EQ(picture_make_writable(q), 1);
        std::memset(q->y, 1, n);
        picture_release(q);
        continue;
      }
      EXPECT_EQ(picture_make_writable(q), 1);
      EXPECT_NE(q->y, p->y);
      EXPECT_FALSE(picture_planes_shared(p));
      EXPECT_EQ(std::memcmp(q->y, samples.data(), n), 0);
      std::memset(q->y, 1, n);
      EXPECT_EQ(std::memcmp(p->y, samples.data(), n), 0);
      picture_release(q);
      picture_release(p);
    }
  }
  PictureBuffer* a = picture_new(64, 32);
  PictureBuffer* b = picture_new(32, 64);
  EXPECT_EQ(picture_share_planes(a, b), 0) << "another size";
  EXPECT_NE(a->y, b->y);
  picture_release(a);
  picture_release(b);
  EXPECT_EQ(picture_share(nullptr), nullptr);
}

// Content ids stand for samples only while nothing else writes them: every writer of the store
// forgets them, a full copy keeps them, a new picture knows none, and only a block recycled
// for decoding brings back what it knew.
TEST(PictureStore, ContentIdsLastOnlyWhileTheSamplesStay) {
  struct Writer {
    const char* name;
    void (*write)(PictureBuffer*);
  };
  const Writer writers[] = {
      {"black fill", [](PictureBuffer* p) { picture_fill_black(p); }},
      {"decoded black fill", [](PictureBuffer* p) { picture_fill_black_decoded(p, 2); }},
      {"deferred fill done", [](PictureBuffer* p) {
         picture_defer_fill(p, 1);
         picture_settle(p);
       }},
      {"chroma interpolation", [](PictureBuffer* p) { picture_interpolate_chroma(p, upsample_chroma_frame_progressive); }},
      {"field copied from another picture", [](PictureBuffer* p) {
         PictureBuffer* from = picture_new(p->width, p->height);
         picture_defer_fill(p, 1);
         picture_defer_field_copy(p, from, 1);
         picture_settle(p);
         picture_release(from);
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    PictureBuffer* p = picture_new(64, 32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(picture_known_contents(p), nullptr);
    uint64_t* ids = picture_macroblock_contents(p);
    ASSERT_NE(ids, nullptr);
    EXPECT_TRUE(std::all_of(ids, ids + 8, [](uint64_t id) { return id == 0; }));
    EXPECT_EQ(picture_known_contents(p), ids);
    w.write(p);
    EXPECT_EQ(picture_known_contents(p), nullptr);
    picture_release(p);
  }

  PictureBuffer* p = picture_new(64, 32);
  uint64_t* ids = picture_macroblock_contents(p);
  const uint64_t id = picture_new_content_id();
  EXPECT_NE(id, picture_new_content_id());
  ids[5] = id;
  // A copy made before a write holds the same samples, so the same ids.
  PictureBuffer* q = picture_share(p);
  ASSERT_EQ(picture_make_writable(q), 1);
  ASSERT_NE(q->block, p->block);
  ASSERT_NE(picture_known_contents(q), nullptr);
  EXPECT_EQ(picture_known_contents(q)[5], id);
  picture_release(q);
  // Released, their blocks are kept for the next pictures of their size, which bring back
  // what they knew only when made for decoding.
  picture_release(p);
  PictureBuffer* again = picture_new_for_decoding(64, 32);
  uint8_t* const block = again->raw;
  ASSERT_NE(picture_known_contents(again), nullptr);
  EXPECT_EQ(picture_known_contents(again)[5], id);
  picture_release(again);
  // The same block size with another width knows nothing, then or after.
  PictureBuffer* other = picture_new_for_decoding(32, 64);
  ASSERT_EQ(other->raw, block);
  EXPECT_EQ(picture_known_contents(other), nullptr);
  picture_release(other);
  again = picture_new_for_decoding(64, 32);
  ASSERT_EQ(again->raw, block);
  EXPECT_EQ(picture_known_contents(again), nullptr);
  picture_macroblock_contents(again)[5] = id;
  picture_release(again);
  PictureBuffer* plain = picture_new(64, 32);
  ASSERT_EQ(plain->raw, block);
  EXPECT_EQ(picture_known_contents(plain), nullptr);
  picture_release(plain);
  PictureBuffer* narrow = picture_new(8, 64);
  EXPECT_EQ(picture_macroblock_contents(narrow), nullptr);
  picture_release(narrow);
}

// The black fill of a new picture waits for its first write or its settling, and gives what
// the fill gives at once; a picture that takes another's samples first is never filled.
TEST(PictureStore, DeferredFillIsDoneAtTheFirstWriteOrSettling) {
  struct Case {
    int w, h, chroma_format;
    bool by_write;
  } cases[] = {{720, 576, 1, false}, {720, 576, 1, true}, {48, 16, 2, false}, {32, 16, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chroma_format);
    const size_t n = size_t(3) * c.w * c.h;
    PictureBuffer* want = picture_new(c.w, c.h);
    PictureBuffer* got = picture_new(c.w, c.h);
    ASSERT_TRUE(want && got);
    std::memset(want->y, 0x5A, n);
    std::memset(got->y, 0x5A, n);
    picture_fill_black_decoded(want, c.chroma_format);
    picture_defer_fill(got, c.chroma_format);
    EXPECT_TRUE(picture_fill_pending(got));
    if (c.by_write)
      EXPECT_EQ(picture_make_writable(got), 1);
    else
      picture_settle(got);
    EXPECT_FALSE(picture_fill_pending(got));
    EXPECT_EQ(std::memcmp(got->y, want->y, n), 0);
    picture_release(want);
    picture_release(got);
  }
  PictureBuffer* source = picture_new(64, 32);
  PictureBuffer* p = picture_new(64, 32);
  std::memset(source->y, 99, 3 * 64 * 32);
  picture_defer_fill(p, 1);
  ASSERT_EQ(picture_share_planes(p, source), 1);
  picture_settle(p);
  EXPECT_EQ(picture_make_writable(p), 1);
  EXPECT_EQ(std::count(p->y, p->y + 3 * 64 * 32, 99), 3 * 64 * 32);
  picture_release(p);
  picture_release(source);
  picture_settle(nullptr);
}

// What is made from shared samples for output goes with them: one interpolation for pictures
// interpolated alike, a copy of its own for a picture interpolated otherwise (progressive_frame
// is each picture's own), and the scaled picture of the same scaler until the samples change.
TEST(PictureStore, InterpolationAndScaledPictureFollowTheSharedSamples) {
  const int w = 64, h = 32;
  const size_t n = size_t(3) * w * h;
  PictureBuffer* p = picture_new(w, h);
  std::mt19937 rng(9);
  for (size_t i = 0; i < n; ++i) p->y[i] = static_cast<uint8_t>(rng());
  PictureBuffer* progressive = picture_clone(p);
  PictureBuffer* interlaced = picture_clone(p);
  upsample_chroma_frame_progressive(progressive);
  upsample_chroma_frame_interlaced(interlaced);
  PictureBuffer* q = picture_share(p);

  picture_interpolate_chroma(p, upsample_chroma_frame_progressive);
  picture_interpolate_chroma(q, upsample_chroma_frame_progressive);
  EXPECT_EQ(q->y, p->y) << "interpolated alike: still one block";
  EXPECT_EQ(std::memcmp(q->y, progressive->y, n), 0);

  PictureBuffer* scaled = picture_new(16, 16);
  picture_keep_scaled(p, scaled, 7);
  PictureBuffer* again = picture_scaled_copy(q, 7);
  EXPECT_EQ(again, scaled);
  picture_release(again);
  EXPECT_EQ(picture_scaled_copy(q, 8), nullptr) << "another scaler";

  picture_interpolate_chroma(q, upsample_chroma_frame_interlaced);
  EXPECT_NE(q->y, p->y);
  EXPECT_EQ(std::memcmp(q->y, interlaced->y, n), 0);
  EXPECT_EQ(std::memcmp(p->y, progressive->y, n), 0);
  EXPECT_EQ(picture_scaled_copy(q, 7), nullptr) << "made from the other interpolation";
  again = picture_scaled_copy(p, 7);
  EXPECT_EQ(again, scaled);
  picture_release(again);

  EXPECT_EQ(picture_make_writable(p), 1);
  EXPECT_EQ(picture_scaled_copy(p, 7), nullptr) << "the samples are about to change";
  picture_release(scaled);
  for (PictureBuffer* x : {p, q, progressive, interlaced}) picture_release(x);
}

// Chroma plane of a w x h picture with random 4:2:0 samples in its left upper quarter and
// random bytes elsewhere.
std::vector<uint8_t> random_plane(int w, int h, std::mt19937& rng) {
  std::vector<uint8_t> plane(static_cast<size_t>(w * h));
  for (auto& b : plane) b = static_cast<uint8_t>(rng());
  return plane;
}

// The formulas, row by row into a separate 4:2:2 image (w/2 x h).
std::vector<uint8_t> expected_progressive(const std::vector<uint8_t>& plane, int w, int h) {
  auto c = [&](int k, int j) { return int{plane[static_cast<size_t>(k * w + j)]}; };
  std::vector<uint8_t> out(static_cast<size_t>(w / 2 * h));
  for (int j = 0; j < w / 2; ++j) {
    auto o = [&](int r) -> uint8_t& { return out[static_cast<size_t>(r * (w / 2) + j)]; };
    o(0) = static_cast<uint8_t>(c(0, j));
    for (int k = 0; k <= h / 2 - 2; ++k) {
      o(2 * k + 1) = static_cast<uint8_t>((3 * c(k, j) + c(k + 1, j) + 2) >> 2);
      o(2 * k + 2) = static_cast<uint8_t>((c(k, j) + 3 * c(k + 1, j) + 2) >> 2);
    }
    o(h - 1) = static_cast<uint8_t>(c(h / 2 - 1, j));
  }
  return out;
}

std::vector<uint8_t> expected_interlaced(const std::vector<uint8_t>& plane, int w, int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w / 2 * h));
  for (int j = 0; j < w / 2; ++j) {
    auto t = [&](int m) { return int{plane[static_cast<size_t>(2 * m * w + j)]}; };
    auto b = [&](int m) { return int{plane[static_cast<size_t>((2 * m + 1) * w + j)]}; };
    auto T = [&](int r) -> uint8_t& { return out[static_cast<size_t>(2 * r * (w / 2) + j)]; };
    auto B = [&](int r) -> uint8_t& { return out[static_cast<size_t>((2 * r + 1) * (w / 2) + j)]; };
    T(0) = static_cast<uint8_t>(t(0));
    B(0) = static_cast<uint8_t>(b(0));
    for (int m = 0; m <= h / 4 - 2; ++m) {
      T(2 * m + 1) = static_cast<uint8_t>((5 * t(m) + 3 * t(m + 1) + 4) >> 3);
      T(2 * m + 2) = static_cast<uint8_t>((t(m) + 7 * t(m + 1) + 4) >> 3);
      B(2 * m + 1) = static_cast<uint8_t>((7 * b(m) + b(m + 1) + 4) >> 3);
      B(2 * m + 2) = static_cast<uint8_t>((3 * b(m) + 5 * b(m + 1) + 4) >> 3);
    }
    out[static_cast<size_t>((h - 2) * (w / 2) + j)] = plane[static_cast<size_t>((h / 2 - 2) * w + j)];
    out[static_cast<size_t>((h - 1) * (w / 2) + j)] = plane[static_cast<size_t>((h / 2 - 1) * w + j)];
  }
  return out;
}

TEST(ChromaInterpolation, BothRoutinesMatchTheirFormulasAndKeepTheDecodedHalf) {
  std::mt19937 rng(21);
  using PlaneFn = void (*)(uint8_t*, int32_t, int32_t);
  struct Routine {
    const char* name;
    PlaneFn fn;
    std::vector<uint8_t> (*expect)(const std::vector<uint8_t>&, int, int);
  } routines[] = {{"progressive", upsample_chroma_progressive, expected_progressive},
                  {"interlaced", upsample_chroma_interlaced, expected_interlaced}};
  const int sizes[][2] = {{720, 480}, {16, 16}, {48, 32}, {352, 288}, {64, 96}};
  for (const Routine& r : routines)
    for (const auto& s : sizes) {
      const int w = s[0], h = s[1];
      std::vector<uint8_t> plane = random_plane(w, h, rng);
      const std::vector<uint8_t> before = plane;
      const std::vector<uint8_t> want = r.expect(plane, w, h);
      r.fn(plane.data(), w, h);
      for (int row = 0; row < h; ++row) {
        // Columns 0..w/2-1 unchanged in every row, so the decoded samples stay a reference.
        ASSERT_EQ(std::memcmp(plane.data() + row * w, before.data() + row * w, static_cast<size_t>(w / 2)), 0)
            << r.name << " " << w << "x" << h << " row " << row;
        ASSERT_EQ(std::memcmp(plane.data() + row * w + w / 2, want.data() + row * (w / 2), static_cast<size_t>(w / 2)), 0)
            << r.name << " " << w << "x" << h << " row " << row;
      }
    }
}

// Each instruction-set level's rows against the formulas, on random planes whose rows are
// not whole vectors long and on samples at both ends (where the sums are largest).
TEST(ChromaInterpolation, EveryLevelMatchesTheFormulas) {
  std::mt19937 rng(22);
  const int sizes[][2] = {{720, 576}, {1920, 32}, {2, 4}, {34, 8}, {66, 12}, {98, 16}, {130, 8}, {4096, 4}};
  for (int32_t level = kSimdPlain; level <= simd_level(); ++level)
    for (bool interlaced : {false, true})
      for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        std::vector<uint8_t> plane = random_plane(w, h, rng);
        for (size_t i = 0; i < plane.size(); i += 3) plane[i] = rng() % 2 ? 255 : 0;
        const std::vector<uint8_t> want = (interlaced ? expected_interlaced : expected_progressive)(plane, w, h);
        ASSERT_EQ(upsample_chroma_at(level, interlaced, plane.data(), w, h), 1);
        for (int row = 0; row < h; ++row)
          ASSERT_EQ(std::memcmp(plane.data() + row * w + w / 2, want.data() + row * (w / 2), static_cast<size_t>(w / 2)), 0)
              << "level " << level << (interlaced ? " interlaced " : " progressive ") << w << "x" << h << " row " << row;
      }
}

// Rows made as output reads them are the rows the in-place routine leaves in the right half,
// row for row; sizes the rows cannot be made for keep the in-place interpolation.
TEST(ChromaInterpolation, DeferredRowsMatchTheInPlaceRoutine) {
  std::mt19937 rng(23);
  struct Routine {
    ChromaUpsampleFn frame;
    bool interlaced;
  } routines[] = {{upsample_chroma_frame_progressive, false}, {upsample_chroma_frame_interlaced, true}};
  const int sizes[][2] = {{720, 576}, {2, 4}, {34, 8}, {1920, 32}};
  for (const Routine& r : routines)
    for (const auto& s : sizes) {
      const int w = s[0], h = s[1];
      PictureBuffer* p = picture_new(w, h);
      std::vector<uint8_t> plane = random_plane(w, h, rng);
      std::memcpy(p->cb, plane.data(), plane.size());
      ASSERT_TRUE(picture_defer_interpolation(p, r.frame));
      EXPECT_EQ(p->output_upsample, r.frame);
      ASSERT_EQ(upsample_chroma_at(kSimdPlain, r.interlaced, plane.data(), w, h), 1);
      std::vector<uint8_t> scratch(static_cast<size_t>(w / 2));
      for (int row = 0; row < h; ++row)
        ASSERT_EQ(std::memcmp(picture_chroma_row(p, p->cb, row, scratch.data()), plane.data() + row * w + w / 2,
                              static_cast<size_t>(w / 2)), 0)
            << (r.interlaced ? "interlaced " : "progressive ") << w << "x" << h << " row " << row;
      picture_release(p);
    }
  PictureBuffer* odd_rows = picture_new(32, 18);
  EXPECT_FALSE(picture_defer_interpolation(odd_rows, upsample_chroma_frame_interlaced));
  EXPECT_FALSE(picture_defer_interpolation(odd_rows, no_chroma_upsampling));
  EXPECT_EQ(odd_rows->output_upsample, nullptr);
  picture_release(odd_rows);
}

TEST(ChromaInterpolation, KnownPatterns) {
  const int w = 16, h = 16;
  std::vector<uint8_t> flat(w * h, 100);
  upsample_chroma_progressive(flat.data(), w, h);
  for (uint8_t v : flat) EXPECT_EQ(v, 100);
  flat.assign(w * h, 100);
  upsample_chroma_interlaced(flat.data(), w, h);
  for (uint8_t v : flat) EXPECT_EQ(v, 100);

  std::vector<uint8_t> alt(w * h, 0);
  for (int k = 0; k < h / 2; ++k) std::memset(alt.data() + k * w, k % 2 ? 200 : 0, w / 2);
  upsample_chroma_progressive(alt.data(), w, h);
  const int want[16] = {0, 50, 150, 150, 50, 50, 150, 150, 50, 50, 150, 150, 50, 50, 150, 200};
  for (int r = 0; r < h; ++r) EXPECT_EQ(alt[static_cast<size_t>(r * w + w / 2)], want[r]) << r;
}

TEST(ChromaInterpolation, FrameRoutinesTreatBothChromaPlanesAndNotLuma) {
  PictureBuffer* p = picture_new(32, 32);
  std::memset(p->y, 1, 32 * 32);
  std::memset(p->cb, 0, 32 * 32);
  std::memset(p->cr, 0, 32 * 32);
  for (int k = 0; k < 16; ++k) {
    std::memset(p->cb + k * 32, 60, 16);
    std::memset(p->cr + k * 32, 90, 16);
  }
  for (auto fn : {upsample_chroma_frame_progressive, upsample_chroma_frame_interlaced}) {
    fn(p);
    for (int r = 0; r < 32; ++r) {
      EXPECT_EQ(p->cb[r * 32 + 20], 60);
      EXPECT_EQ(p->cr[r * 32 + 31], 90);
    }
  }
  PictureBuffer* copy = picture_clone(p);
  no_chroma_upsampling(p);
  EXPECT_EQ(std::memcmp(p->y, copy->y, 3 * 32 * 32), 0);
  for (int i = 0; i < 32 * 32; ++i) EXPECT_EQ(p->y[i], 1);
  picture_release(copy);
  picture_release(p);
}

}  // namespace
