// Display scaler: the geometry chosen for the aspect ratios and display sizes that matter,
// the kernel and its tables, row resampling against the plain dot product on random rows,
// whole pictures, and headers that ask for sizes with no sensible scaler.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "platform/address_checks.h"
#include "platform/cpu_features.h"

namespace {

struct SetupDeleter {
  void operator()(ScalerSetup* s) const { scaler_free(s); }
};
using OwnedSetup = std::unique_ptr<ScalerSetup, SetupDeleter>;

SequenceHeaderInfo sequence(int w, int h, int aspect, bool mpeg2 = true, int chroma_format = 1) {
  SequenceHeaderInfo s{};
  s.horizontal_size = w;
  s.vertical_size = h;
  s.coded_width = (w + 15) / 16 * 16;
  s.coded_height = (h + 31) / 32 * 32;
  s.aspect_ratio_information = aspect;
  s.has_sequence_extension = mpeg2;
  s.chroma_format = chroma_format;
  return s;
}

SequenceHeaderInfo with_display(SequenceHeaderInfo s, int dw, int dh) {
  s.has_display_extension = 1;
  s.display_horizontal_size = dw;
  s.display_vertical_size = dh;
  return s;
}

DecoderOptions scaling_on() {
  DecoderOptions o{};
  o.aspect_scaling = 1;
  return o;
}

TEST(ScalerSetup, GeometryForAspectRatiosAndDisplaySizes) {
  struct Case {
    const char* name;
    SequenceHeaderInfo seq;
    bool made;
    int n = 0, step = 0, rows = 0, luma_taps = 0, chroma_in_taps = 0, chroma_out = 0,
        luma_offset = 0, chroma_offset = 0, chroma_destination = 0;
  };
  const Case cases[] = {
      {"720x576 4:3", sequence(720, 576, 2), true, 768, 768, 576, 6, 6, 384, 0, 360, 384},
      {"720x480 16:9", sequence(720, 480, 3), true, 854, 864, 480, 6, 6, 427, 0, 360, 432},
      {"720x576 square pixels", sequence(720, 576, 1), false},
      {"704 of 720 displayed, square", with_display(sequence(720, 576, 1), 704, 576), true, 704, 704,
       576, 1, 1, 352, 8, 4 + 360, 352},
      {"MPEG-1 CCIR 601 625 lines", sequence(352, 288, 8, false), true, 384, 384, 288, 6, 6, 192, 0, 176, 192},
      {"MPEG-1 CCIR 601 525 lines", sequence(352, 240, 12, false), true, 320, 320, 240, 7, 7, 160, 0, 176, 160},
      {"MPEG-1 square pels", sequence(352, 288, 1, false), false},
      {"1920x1080 16:9 is already square", sequence(1920, 1080, 3), false},
      {"4:2:2 keeps chroma in the left half", sequence(720, 576, 2, true, 2), true, 768, 768, 576, 6, 6,
       384, 0, 0, 0},
      {"4:4:4 has full-width chroma", sequence(720, 576, 2, true, 3), true, 768, 768, 576, 6, 6, 768,
       0, 0, 0},
      {"centred display window", with_display(sequence(720, 576, 1), 704, 540), true, 704, 704, 540,
       1, 1, 352, 18 * 720 + 8, 18 * 720 + 4 + 360, 352},
      // A window as wide as horizontal_size needs no horizontal scaling: no scaler, no crop.
      {"vertical crop only", with_display(sequence(720, 576, 2), 720, 540), false},
  };
  for (const Case& c : cases) {
    SequenceHeaderInfo seq = c.seq;
    DecoderOptions o = scaling_on();
    OwnedSetup s(scaler_setup_from_sequence(&seq, &o));
    ASSERT_EQ(s != nullptr, c.made) << c.name;
    if (!s) continue;
    EXPECT_EQ(s->luma.output_width, c.n) << c.name;
    EXPECT_EQ(s->luma.destination_step, c.step) << c.name;
    EXPECT_EQ(s->chroma.destination_step, c.step) << c.name;
    EXPECT_EQ(s->luma.rows, c.rows) << c.name;
    EXPECT_EQ(s->chroma.rows, c.rows) << c.name;
    EXPECT_EQ(s->luma.taps, c.luma_taps) << c.name;
    EXPECT_EQ(s->chroma.taps, c.chroma_in_taps) << c.name;
    EXPECT_EQ(s->chroma.output_width, c.chroma_out) << c.name;
    EXPECT_EQ(s->luma.output_count, c.n) << c.name;
    EXPECT_EQ(s->luma.source_offset, c.luma_offset) << c.name;
    EXPECT_EQ(s->chroma.source_offset, c.chroma_offset) << c.name;
    EXPECT_EQ(s->luma.destination_offset, 0) << c.name;
    EXPECT_EQ(s->chroma.destination_offset, c.chroma_destination) << c.name;
    EXPECT_EQ(s->luma.source_step, seq.coded_width) << c.name;
  }
}

TEST(ScalerSetup, MpegOnePelAspectRatios) {
  // Display width of a 352x288 MPEG-1 sequence for each pel_aspect_ratio code; 0: no scaler.
  const int want[16] = {0,   0,   522, 500, 462, 436, 417, 393,
                        384, 358, 343, 329, 320, 304, 292, 0};
  for (int code = 0; code < 16; ++code) {
    SequenceHeaderInfo seq = sequence(352, 288, code, false);
    DecoderOptions o = scaling_on();
    OwnedSetup s(scaler_setup_from_sequence(&seq, &o));
    if (want[code] == 0) {
      EXPECT_EQ(s, nullptr) << code;
      continue;
    }
    ASSERT_NE(s, nullptr) << code;
    EXPECT_EQ(s->luma.output_width, (want[code] + 1) & ~1) << code;
  }
}

TEST(ScalerSetup, OffOrForASize) {
  SequenceHeaderInfo seq = sequence(720, 576, 2);
  DecoderOptions off{};
  EXPECT_EQ(scaler_setup_from_sequence(&seq, &off), nullptr);
  // The aspect choice is not consulted for a given size; rows are capped.
  OwnedSetup s(scaler_setup_for_size(&seq, 360, 480));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->luma.output_width, 360);
  EXPECT_EQ(s->luma.rows, 480);
  EXPECT_EQ(s->luma.taps, 11);  // 720 to 360
  EXPECT_EQ(s->chroma.taps, 11);
  OwnedSetup odd(scaler_setup_for_size(&seq, 767, 1000));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->luma.output_width, 768);
  EXPECT_EQ(odd->luma.rows, 576);
  EXPECT_EQ(scaler_setup_for_size(&seq, 720, 576), nullptr);
}

TEST(ScalerSetup, UnusableDisplaySizesAreReplacedByTheCodedSize) {
  struct Case {
    int dw, dh;
  } cases[] = {{720, 0}, {0, 576}, {736, 576}, {720, 600}};
  for (const Case& c : cases) {
    SequenceHeaderInfo seq = with_display(sequence(720, 576, 1), c.dw, c.dh);
    DecoderOptions o = scaling_on();
    OwnedSetup s(scaler_setup_from_sequence(&seq, &o));
    EXPECT_EQ(seq.display_horizontal_size, 720);
    EXPECT_EQ(seq.display_vertical_size, 576);
    EXPECT_EQ(s, nullptr);  // 720 wide: nothing to scale
  }
}

TEST(ScalerSetup, HostileSizesGiveNoScalerOrOneThatStaysInside) {
  DecoderOptions o = scaling_on();
  // MPEG-1 one pixel wide at 10/11: display width 0.
  SequenceHeaderInfo tiny = sequence(1, 16, 12, false);
  EXPECT_EQ(scaler_setup_from_sequence(&tiny, &o), nullptr);
  // 4:2:0 two pixels wide: one chroma column.
  SequenceHeaderInfo narrow = sequence(2, 288, 8, false);
  OwnedSetup n(scaler_setup_from_sequence(&narrow, &o));
  // The largest sizes at 2.21:1 ask for a picture beyond what the store makes.
  SequenceHeaderInfo huge = sequence(16383, 16383, 4);
  EXPECT_EQ(scaler_setup_from_sequence(&huge, &o), nullptr);
  // Display size above horizontal_size and vertical_size but within the coded size.
  SequenceHeaderInfo wide = with_display(sequence(700, 560, 2), 704, 576);
  OwnedSetup w(scaler_setup_from_sequence(&wide, &o));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->luma.source_offset, 0);
  EXPECT_EQ(w->chroma.source_offset, 352);
  // Scaling pictures with these set-ups reads and writes inside the planes (ASan checks).
  for (const auto& pair : {std::pair<SequenceHeaderInfo*, ScalerSetup*>{&narrow, n.get()},
                     std::pair<SequenceHeaderInfo*, ScalerSetup*>{&wide, w.get()}}) {
    if (!pair.second) continue;
    PictureBuffer* p = picture_new(pair.first->coded_width, pair.first->coded_height);
    std::memset(p->y, 128, static_cast<size_t>(3 * p->width * p->height));
    PictureBuffer* out = scale_picture(p, pair.second);
    EXPECT_NE(out, p);
    EXPECT_EQ(out->width, pair.second->luma.destination_step);
    if (out != p) picture_release(out);
    picture_release(p);
  }
}

// A set-up gives its geometry at once and fills its tables when the first picture is scaled;
// those tables are the ones scale_filter_down, _identity and _up build for the same widths,
// and the scaled planes equal the plain routine's through those fresh tables. The second
// round takes the tables (and their vector layout) kept from the first.
TEST(ScalerSetup, TablesFilledAtFirstUseEqualFreshFilters) {
  struct Case {
    const char* name;
    SequenceHeaderInfo seq;
    int width;  // for scaler_setup_for_size
    ScaleDirection direction;
    int luma_source, chroma_source;
  } cases[] = {
      {"720 to 360, 4:2:0", sequence(720, 576, 2), 360, kScaleDown, 720, 360},
      {"704 window at 704", with_display(sequence(720, 576, 1), 704, 576), 704, kScaleIdentity, 704, 352},
      {"720 to 768, 4:2:2", sequence(720, 576, 2, true, 2), 768, kScaleUp, 720, 360},
      {"352 to 768, 4:4:4", sequence(352, 288, 2, true, 3), 768, kScaleUp, 352, 352},
  };
  std::mt19937 rng(7);
  for (size_t trial = 0; trial < 2 * std::size(cases); ++trial) {
    const Case& c = cases[trial % std::size(cases)];
    SCOPED_TRACE(std::string(c.name) + (trial >= std::size(cases) ? ", kept tables" : ""));
    SequenceHeaderInfo seq = c.seq;
    OwnedSetup s(scaler_setup_for_size(&seq, c.width, 576));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->direction, c.direction);
    EXPECT_EQ(s->tables_made, 0);
    PictureBuffer* p = picture_new(seq.coded_width, seq.coded_height);
    for (int i = 0; i < 3 * p->width * p->height; ++i) p->y[i] = static_cast<uint8_t>(rng());
    PictureBuffer* out = scale_picture(p, s.get());
    ASSERT_NE(out, p);
    EXPECT_EQ(s->tables_made, 1);
    const std::pair<const ScaleFilter*, int> filters[] = {{&s->luma, c.luma_source}, {&s->chroma, c.chroma_source}};
    for (const auto& [made, source] : filters) {
      ScaleFilter fresh = *made;
      fresh.kernel = nullptr;
      const int n = made->output_count;
      const int ok = c.direction == kScaleDown       ? scale_filter_down(source, n, &fresh)
                     : c.direction == kScaleIdentity ? scale_filter_identity(source, &fresh)
                                                     : scale_filter_up(source, n, &fresh);
      ASSERT_EQ(ok, 1);
      ASSERT_EQ(fresh.taps, made->taps);
      const size_t entries = static_cast<size_t>(n) * static_cast<size_t>(fresh.taps);
      EXPECT_TRUE(std::equal(fresh.source_index, fresh.source_index + entries, made->source_index));
      EXPECT_TRUE(std::equal(fresh.weights, fresh.weights + entries, made->weights));
      const size_t plane = static_cast<size_t>(out->width) * static_cast<size_t>(out->height);
      std::vector<std::pair<const uint8_t*, const uint8_t*>> planes = {{p->cb, out->cb}, {p->cr, out->cr}};
      if (made == &s->luma) planes = {{p->y, out->y}};
      for (const auto& [src, dst] : planes) {
        // Starts from what scale_picture gave, so that what lies outside the filter's samples
        // is the same.
        std::vector<uint8_t> plain(dst, dst + plane);
        scale_plane_plain(src, plain.data(), &fresh);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), dst));
      }
      scale_filter_free(&fresh);
    }
    picture_release(out);
    picture_release(p);
  }
}

TEST(Lanczos3, KernelValues) {
  EXPECT_EQ(lanczos3(0.0), 1.0);
  EXPECT_EQ(lanczos3(1e-17), 1.0);
  EXPECT_EQ(lanczos3(3.0), 0.0);
  EXPECT_EQ(lanczos3(-3.5), 0.0);
  EXPECT_NEAR(lanczos3(1.0), 0.0, 1e-15);
  EXPECT_NEAR(lanczos3(0.5), 0.6079271018540267, 1e-15);
  EXPECT_NEAR(lanczos3(-1.5), -0.1350949115231170, 1e-15);
  EXPECT_EQ(lanczos3(2.25), lanczos3(-2.25));
}

TEST(ScaleFilters, TablesStayInsideAndWeightsNormalise) {
  struct Case {
    int s, n, taps;
  } cases[] = {{720, 768, 6}, {360, 427, 6}, {720, 360, 11}, {720, 704, 7}, {352, 320, 7},
               {1000, 3, 2000}, {5, 1000, 6}, {2, 1, 11}, {1, 1, 5}};
  for (const Case& c : cases) {
    ScaleFilter f{};
    const int32_t ok = c.n > c.s ? scale_filter_up(c.s, c.n, &f) : scale_filter_down(c.s, c.n, &f);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(f.taps, c.taps) << c.s << " to " << c.n;
    EXPECT_EQ(f.output_count, c.n);
    for (int i = 0; i < c.n; ++i) {
      int64_t sum = 0;
      for (int k = 0; k < f.taps; ++k) {
        const int col = f.source_index[i * f.taps + k];
        ASSERT_GE(col, 0);
        ASSERT_LT(col, c.s);
        sum += f.weights[i * f.taps + k];
      }
      // Each weight truncates: the row sums to 65536 less at most one per tap (or a little
      // more where negative lobes truncate upwards).
      EXPECT_LE(std::llabs(sum - 65536), f.taps) << c.s << " to " << c.n << " output " << i;
    }
    std::free(f.source_index);
    std::free(f.weights);
  }
  ScaleFilter id{};
  ASSERT_EQ(scale_filter_identity(5, &id), 1);
  EXPECT_EQ(id.taps, 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(id.source_index[i], i);
    EXPECT_EQ(id.weights[i], 65536);
  }
  std::free(id.source_index);
  std::free(id.weights);
}

TEST(ScaleFilters, UpscalingFollowsSmoothRows) {
  // A linear ramp stays a ramp away from the edges (Lanczos-3 keeps linear functions to well
  // under a step); output i lies at source position (i + 0.5) * S / N - 0.5.
  ScaleFilter f{};
  ASSERT_EQ(scale_filter_up(100, 160, &f), 1);
  f.rows = 1;
  f.output_width = 160;
  std::vector<uint8_t> src(100), dst(160);
  for (int i = 0; i < 100; ++i) src[i] = static_cast<uint8_t>(20 + 2 * i);
  scale_plane(src.data(), dst.data(), &f);
  for (int i = 8; i < 152; ++i) {
    const double x = (i + 0.5) * 100 / 160 - 0.5;
    EXPECT_NEAR(dst[i], 20 + 2 * x, 1.0) << i;
  }
  std::free(f.source_index);
  std::free(f.weights);
}

TEST(ScalePlane, MatchesThePlainDotProductOnRandomRows) {
  std::mt19937 rng(12);
  struct Case {
    int s, n;
  } cases[] = {{720, 768}, {720, 360}, {360, 427}, {64, 64}, {100, 37}};
  for (const Case& c : cases) {
    ScaleFilter f{};
    const int ok = c.n > c.s   ? scale_filter_up(c.s, c.n, &f)
                   : c.n < c.s ? scale_filter_down(c.s, c.n, &f)
                               : scale_filter_identity(c.s, &f);
    ASSERT_EQ(ok, 1);
    const int rows = 9, sstep = c.s + 13, dstep = c.n + 7;
    f.rows = rows;
    f.output_width = c.n;
    f.source_step = sstep;
    f.source_offset = 5;
    f.destination_step = dstep;
    f.destination_offset = 3;
    std::vector<uint8_t> src(static_cast<size_t>(5 + rows * sstep));
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> got(static_cast<size_t>(3 + rows * dstep), 0xAB), want = got;
    scale_plane(src.data(), got.data(), &f);
    for (int r = 0; r < rows; ++r)
      for (int i = 0; i < c.n; ++i) {
        int64_t sum = 0;
        for (int k = 0; k < f.taps; ++k)
          sum += int64_t{src[static_cast<size_t>(5 + r * sstep + f.source_index[i * f.taps + k])]} *
                 f.weights[i * f.taps + k];
        want[static_cast<size_t>(3 + r * dstep + i)] =
            static_cast<uint8_t>(std::clamp<int64_t>((sum + 0x8000) >> 16, 0, 255));
      }
    EXPECT_EQ(got, want) << c.s << " to " << c.n;
    std::free(f.source_index);
    std::free(f.weights);
  }
}

// The vector forms read consecutive columns straight from the row or every tap of a few
// outputs from one window of it; on tables of random columns, where runs of consecutive
// outputs start and end anywhere, each level must still give what the column table gives,
// output for output, with the tables laid out once or at each call.
TEST(ScalePlane, RandomTablesMatchThePlainRoutineAtEveryLevel) {
  std::mt19937 rng(2110);
  for (int trial = 0; trial < 600; ++trial) {
    const int s = 1 + static_cast<int>(rng() % (trial % 2 ? 80 : 400)), n = 1 + static_cast<int>(rng() % 90);
    const int taps = std::array<int, 5>{1, 2, 6, 11, 7}[rng() % 5];
    std::vector<int32_t> cols(static_cast<size_t>(n * taps)), weights(cols.size());
    for (int i = 0; i < n; ++i) {
      const bool run = rng() % 4 != 0;
      const int start = static_cast<int>(rng() % static_cast<uint32_t>(s)) - taps / 2;
      for (int k = 0; k < taps; ++k) {
        const int c = run ? start + k : static_cast<int>(rng() % static_cast<uint32_t>(s));
        cols[static_cast<size_t>(i * taps + k)] = std::clamp(c, 0, s - 1);
        weights[static_cast<size_t>(i * taps + k)] = static_cast<int32_t>(rng() % 160001) - 60000;
      }
    }
    ScaleFilter f{};
    f.rows = 3;
    f.output_width = f.output_count = n;
    f.taps = taps;
    f.source_step = s + 3;
    f.source_offset = 2;
    f.destination_step = n + 1;
    f.destination_offset = 1;
    f.source_index = cols.data();
    f.weights = weights.data();
    f.source_width = s;
    std::vector<uint8_t> src(static_cast<size_t>(2 + 3 * (s + 3)));
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> want(static_cast<size_t>(1 + 3 * (n + 1)), 0xAB);
    scale_plane_plain(src.data(), want.data(), &f);
    for (int32_t level = kSimdSse2; level <= simd_level(); ++level)
      for (bool prepared : {false, true}) {
        ScaleFilter g = f;
        if (prepared) scale_filter_prepare(&g);
        std::vector<uint8_t> got(want.size(), 0xAB);
        ASSERT_EQ(scale_plane_at(level, src.data(), got.data(), &g), 1);
        ASSERT_EQ(got, want) << "trial " << trial << ": " << s << " to " << n << ", " << taps << " taps, level "
                             << level << (prepared ? ", prepared" : "");
        if (g.kernel) {
          // Only the kernel is the filter's own here: the tables are the test's.
          g.source_index = nullptr;
          g.weights = nullptr;
          scale_filter_free(&g);
        }
      }
  }
}

#if defined(TARVO_ADDRESS_CHECKS)
// A downscaling filter from s to n columns laid out for the vector rows, over `rows` rows
// `step` bytes apart, written n bytes apart.
bool prepared_down_filter(int s, int n, int rows, int step, ScaleFilter* f) {
  if (scale_filter_down(s, n, f) != 1) return false;
  scale_filter_prepare(f);
  f->rows = rows;
  f->output_width = n;
  f->source_step = step;
  f->destination_step = n;
  return true;
}

// Under AddressSanitizer the vector rows run unchecked after one check of each span they
// touch; a span holding bytes that may not be touched (here between the rows, which no output
// reads) sends the plane through the checked plain rows: the same samples, and no report.
TEST(ScalePlane, PoisonedBytesBetweenRowsGiveThePlainRowsUnderAddressSanitizer) {
  std::mt19937 rng(2111);
  const int s = 720, n = 540, rows = 4, step = s + 32;
  ScaleFilter f{};
  ASSERT_TRUE(prepared_down_filter(s, n, rows, step, &f));
  std::vector<uint8_t> src(static_cast<size_t>(rows * step));
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> want(static_cast<size_t>(rows * n)), got(want.size());
  scale_plane_plain(src.data(), want.data(), &f);
  for (int r = 0; r < rows; ++r) ASAN_POISON_MEMORY_REGION(src.data() + r * step + s + 8, 16);
  for (int32_t level = kSimdSse2; level <= simd_level(); ++level) {
    std::fill(got.begin(), got.end(), 0);
    ASSERT_EQ(scale_plane_at(level, src.data(), got.data(), &f), 1);
    EXPECT_EQ(got, want) << "level " << level;
  }
  ASAN_UNPOISON_MEMORY_REGION(src.data(), src.size());
  scale_filter_free(&f);
}

// Samples that may not be read in the middle of a row (as in a plane block released to the
// store's spare list) are still reported, though the vector rows themselves go unchecked.
TEST(ScalePlaneDeathTest, PoisonedSamplesReadAreReportedUnderAddressSanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int s = 720, n = 540, rows = 4;
  ScaleFilter f{};
  ASSERT_TRUE(prepared_down_filter(s, n, rows, s, &f));
  std::vector<uint8_t> src(static_cast<size_t>(rows * s), 100), got(static_cast<size_t>(rows * n));
  ASAN_POISON_MEMORY_REGION(src.data() + 2 * s + 320, 16);
  EXPECT_DEATH(scale_plane(src.data(), got.data(), &f), "use-after-poison");
  ASAN_UNPOISON_MEMORY_REGION(src.data(), src.size());
  scale_filter_free(&f);
}
#endif

TEST(ScalePicture, ScalesEveryPlaneIntoANewPicture) {
  SequenceHeaderInfo seq = sequence(720, 576, 2);
  DecoderOptions o = scaling_on();
  OwnedSetup s(scaler_setup_from_sequence(&seq, &o));
  ASSERT_NE(s, nullptr);
  PictureBuffer* p = picture_new(720, 576);
  // Flat planes stay flat; the 4:2:2 half of the chroma goes to the right half.
  std::memset(p->y, 90, 720 * 576);
  for (int r = 0; r < 576; ++r) {
    std::memset(p->cb + r * 720, 10, 360);
    std::memset(p->cb + r * 720 + 360, 200, 360);
    std::memset(p->cr + r * 720 + 360, 60, 360);
  }
  PictureBuffer* out = scale_picture(p, s.get());
  ASSERT_NE(out, p);
  EXPECT_EQ(out->width, 768);
  EXPECT_EQ(out->height, 576);
  EXPECT_EQ(out->reference_count, 1);
  for (int r = 0; r < 576; r += 37)
    for (int x = 0; x < 768; ++x) {
      ASSERT_NEAR(out->y[r * 768 + x], 90, 1) << r << "," << x;
      if (x < 384) {
        ASSERT_NEAR(out->cb[r * 768 + 384 + x], 200, 1);
        ASSERT_NEAR(out->cr[r * 768 + 384 + x], 60, 1);
      }
    }
  picture_release(out);
  // A picture of another size than the set-up's comes back as it is.
  PictureBuffer* other = picture_new(704, 576);
  EXPECT_EQ(scale_picture(other, s.get()), other);
  EXPECT_EQ(scale_picture(p, nullptr), p);
  picture_release(other);
  picture_release(p);
}

}  // namespace
