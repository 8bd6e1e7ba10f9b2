// RGB24 conversion and the choice of output parameters: the matrix and range choice for the
// sequence kinds that matter, black and white points, the conversion against the integer
// formula on random pictures and against the floating-point definition of each matrix, the
// line interleave of two pictures, the chroma column, and pictures the parameters do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "platform/cpu_features.h"

namespace {

struct PictureDeleter {
  void operator()(PictureBuffer* p) const { picture_release(p); }
};
using Picture = std::unique_ptr<PictureBuffer, PictureDeleter>;

SequenceHeaderInfo mpeg2_sequence(int w, int h, int rate_code, int chroma_format = 1) {
  SequenceHeaderInfo s{};
  s.horizontal_size = w;
  s.vertical_size = h;
  s.coded_width = (w + 15) / 16 * 16;
  s.coded_height = (h + 31) / 32 * 32;
  s.frame_rate_code = rate_code;
  s.has_sequence_extension = 1;
  s.chroma_format = chroma_format;
  return s;
}

DecoderOptions default_options() {
  DecoderOptions o{};
  o.luma_range = 1;
  o.aspect_scaling = 1;
  o.field_order = 1;
  o.idct = 2;
  return o;
}

// Cr to R, Cb to G, Cr to G, Cb to B of the parameters.
std::vector<int> factors(const OutputParams& p) { return {p.cr_to_r, p.cb_to_g, p.cr_to_g, p.cb_to_b}; }

TEST(SelectOutputParams, MatrixFromColourDescriptionSizeAndRate) {
  const std::vector<int> bt601 = {104597, -25675, -53279, 132201};
  const std::vector<int> bt709 = {117504, -13954, -34903, 138453};
  const std::vector<int> fcc = {104448, -24759, -53109, 132798};
  const std::vector<int> smpte240 = {117579, -16907, -35559, 136230};
  struct Case {
    const char* name;
    SequenceHeaderInfo seq;
    int forced;
    std::vector<int> want;
  };
  SequenceHeaderInfo hd = mpeg2_sequence(1920, 1080, 4);
  SequenceHeaderInfo hd_601 = hd;
  hd_601.has_display_extension = 1;
  hd_601.colour_description = 1;
  hd_601.matrix_coefficients = 5;
  SequenceHeaderInfo hd_no_colour = hd;
  hd_no_colour.has_display_extension = 1;  // display extension without colour description
  hd_no_colour.matrix_coefficients = 4;
  SequenceHeaderInfo sd_240m = mpeg2_sequence(720, 576, 3);
  sd_240m.has_display_extension = 1;
  sd_240m.colour_description = 1;
  sd_240m.matrix_coefficients = 7;
  SequenceHeaderInfo reserved = sd_240m;
  reserved.matrix_coefficients = 200;
  SequenceHeaderInfo mpeg1 = mpeg2_sequence(1920, 1088, 8);
  mpeg1.has_sequence_extension = 0;
  SequenceHeaderInfo slow_hd = mpeg2_sequence(1920, 1080, 1);  // 24 fps: 49,766,400
  SequenceHeaderInfo doubled = mpeg2_sequence(720, 576, 3);   // 25 * (1+1) / (0+1) = 50
  doubled.frame_rate_extension_n = 1;
  SequenceHeaderInfo huge = mpeg2_sequence(16383, 16383, 8);  // rate 240 would overflow 32 bits
  huge.frame_rate_extension_n = 3;
  SequenceHeaderInfo limit = mpeg2_sequence(1000, 400, 4);     // 30 * 400,000 = 12,000,000
  SequenceHeaderInfo below = mpeg2_sequence(999, 400, 4);
  const Case cases[] = {
      {"1920x1080 at 30", hd, 0, bt709},
      {"1920x1080 with matrix 5", hd_601, 0, bt601},
      {"display extension without colour description", hd_no_colour, 0, bt709},
      {"matrix 7", sd_240m, 0, smpte240},
      {"reserved matrix code", reserved, 0, bt601},
      {"720x576 at 25", mpeg2_sequence(720, 576, 3), 0, bt601},
      {"720x480 at 30", mpeg2_sequence(720, 480, 4), 0, bt601},
      {"forced FCC", mpeg2_sequence(720, 576, 3), 4, fcc},
      {"forced matrix yields to a colour description", sd_240m, 1, smpte240},
      {"MPEG-1 of any size", mpeg1, 1, bt601},
      {"1920x1080 at 24", slow_hd, 0, bt709},
      {"frame rate extension doubles 720x576 past the threshold", doubled, 0, bt709},
      {"largest sizes at the highest rate", huge, 0, bt709},
      {"exactly at the threshold", limit, 0, bt709},
      {"just below the threshold", below, 0, bt601},
      {"unused frame rate code", mpeg2_sequence(1920, 1080, 12), 0, bt601},
  };
  for (const Case& c : cases) {
    DecoderOptions o = default_options();
    o.forced_matrix = c.forced;
    OutputParams p{};
    EXPECT_EQ(select_output_params(&c.seq, &p, &o), 1);
    EXPECT_EQ(factors(p), c.want) << c.name;
  }
}

TEST(SelectOutputParams, RangeGeometryAndChromaColumn) {
  DecoderOptions o = default_options();
  OutputParams p{};
  SequenceHeaderInfo s = mpeg2_sequence(700, 480, 4);
  select_output_params(&s, &p, &o);
  EXPECT_EQ(p.width, 700);
  EXPECT_EQ(p.height, 480);
  EXPECT_EQ(p.plane_stride, 704);
  EXPECT_EQ(p.chroma_column, 352);
  EXPECT_EQ(p.luma_offset, 16);
  EXPECT_EQ(p.luma_gain, 76309);
  o.luma_range = 0;
  select_output_params(&s, &p, &o);
  EXPECT_EQ(p.luma_offset, 0);
  EXPECT_EQ(p.luma_gain, 65536);
  EXPECT_EQ(factors(p), (std::vector<int>{91881, -22553, -46801, 116129}));
  for (int cf : {2, 3}) {
    s = mpeg2_sequence(720, 576, 3, cf);
    select_output_params(&s, &p, &o);
    EXPECT_EQ(p.chroma_column, 0);
  }
  s.has_sequence_extension = 0;  // MPEG-1 is 4:2:0 whatever the field says
  select_output_params(&s, &p, &o);
  EXPECT_EQ(p.chroma_column, 360);
}

// One pixel through the converter: a 16x2 picture of one colour.
std::vector<int> convert_one(int y, int cb, int cr, int range, int matrix, bool full_chroma) {
  SequenceHeaderInfo s = mpeg2_sequence(16, 2, 3, full_chroma ? 3 : 2);
  s.has_display_extension = 1;
  s.colour_description = 1;
  s.matrix_coefficients = matrix;
  DecoderOptions o = default_options();
  o.luma_range = range;
  OutputParams p{};
  select_output_params(&s, &p, &o);
  p.pitch = 48;
  Picture pic(picture_new(16, 2));
  std::memset(pic->y, y, 32);
  std::memset(pic->cb, cb, 32);
  std::memset(pic->cr, cr, 32);
  std::vector<uint8_t> rgb(96);
  (full_chroma ? convert_444_to_rgb24 : convert_422_to_rgb24)(pic.get(), pic.get(), rgb.data(), &p);
  return {rgb[0], rgb[1], rgb[2]};
}

TEST(ConvertToRgb24, BlackAndWhitePoints) {
  for (bool full : {false, true}) {
    EXPECT_EQ(convert_one(16, 128, 128, 1, 5, full), (std::vector<int>{0, 0, 0}));
    // Rounding to nearest takes nominal white (235) to full white.
    EXPECT_EQ(convert_one(235, 128, 128, 1, 5, full), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(convert_one(234, 128, 128, 1, 5, full), (std::vector<int>{254, 254, 254}));
    EXPECT_EQ(convert_one(236, 128, 128, 1, 5, full), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(convert_one(0, 128, 128, 0, 1, full), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(convert_one(255, 128, 128, 0, 1, full), (std::vector<int>{255, 255, 255}));
    // Below black and beyond the colour range saturate.
    EXPECT_EQ(convert_one(0, 128, 128, 1, 5, full), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(convert_one(255, 255, 255, 1, 5, full), (std::vector<int>{255, 125, 255}));
    EXPECT_EQ(convert_one(16, 16, 16, 1, 5, full), (std::vector<int>{0, 135, 0}));
  }
}

// The conversion rounds to nearest, so results lie within half a step of the real value, and a
// little more where the table's factors are rounded.
TEST(ConvertToRgb24, AgreesWithTheRealValuedMatrices) {
  // Kr, Kb of BT.601, BT.709, FCC and SMPTE 240M; B, G, R from Y, Cb, Cr by their definitions.
  struct Matrix {
    int code;
    double kr, kb;
  } matrices[] = {{5, 0.299, 0.114}, {1, 0.2126, 0.0722}, {4, 0.30, 0.11}, {7, 0.212, 0.087}};
  std::mt19937 rng(4);
  for (const Matrix& m : matrices)
    for (int range = 0; range <= 1; ++range)
      for (int trial = 0; trial < 200; ++trial) {
        const int y = 16 + static_cast<int>(rng() % 220), cb = 16 + static_cast<int>(rng() % 225),
                  cr = 16 + static_cast<int>(rng() % 225);
        const double ys = range ? (y - 16) * 255.0 / 219.0 : y;
        const double cs = range ? 255.0 / 224.0 : 1.0;
        const double u = (cb - 128) * cs, v = (cr - 128) * cs;
        const double kg = 1 - m.kr - m.kb;
        const double r = ys + 2 * (1 - m.kr) * v;
        const double b = ys + 2 * (1 - m.kb) * u;
        const double g = ys - (2 * m.kb * (1 - m.kb) * u + 2 * m.kr * (1 - m.kr) * v) / kg;
        auto clip = [](double x) { return std::min(255.0, std::max(0.0, x)); };
        const std::vector<int> got = convert_one(y, cb, cr, range, m.code, trial % 2);
        EXPECT_NEAR(got[0], clip(b), 1.1) << m.code << " " << y << "," << cb << "," << cr;
        EXPECT_NEAR(got[1], clip(g), 1.1) << m.code << " " << y << "," << cb << "," << cr;
        EXPECT_NEAR(got[2], clip(r), 1.1) << m.code << " " << y << "," << cb << "," << cr;
      }
}

// The integer formula, pixel by pixel.
void reference_convert(const PictureBuffer* a, const PictureBuffer* b, uint8_t* dst,
                       const OutputParams& p, bool full_chroma) {
  auto sat = [](int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); };
  for (int k = 0; k < p.height; ++k) {
    const PictureBuffer* src = (k % 2 == 1) ? b : a;
    for (int x = 0; x < p.width; ++x) {
      const int row = k * p.plane_stride;
      const int cx = full_chroma ? x : p.chroma_column + x / 2;
      const int yy = (src->y[row + x] - p.luma_offset) * p.luma_gain;
      const int u = src->cb[row + cx] - 128, v = src->cr[row + cx] - 128;
      uint8_t* d = dst + k * p.pitch + 3 * x;
      d[0] = sat((yy + u * p.cb_to_b + 0x8000) >> 16);
      d[1] = sat((yy + u * p.cb_to_g + v * p.cr_to_g + 0x8000) >> 16);
      d[2] = sat((yy + v * p.cr_to_r + 0x8000) >> 16);
    }
  }
}

TEST(ConvertToRgb24, MatchesTheFormulaAndInterleavesTwoPictures) {
  std::mt19937 rng(8);
  struct Case {
    int w, h, coded_w, chroma_format;
  } cases[] = {{720, 480, 720, 1}, {700, 481, 704, 1}, {33, 17, 48, 2}, {48, 31, 48, 3}, {1, 1, 16, 1}};
  for (const Case& c : cases)
    for (int range = 0; range <= 1; ++range) {
      SequenceHeaderInfo s = mpeg2_sequence(c.w, c.h, 3, c.chroma_format);
      s.coded_width = c.coded_w;
      DecoderOptions o = default_options();
      o.luma_range = range;
      OutputParams p{};
      select_output_params(&s, &p, &o);
      p.pitch = 3 * c.w + 5;  // padding between lines stays as it was
      const int rows = c.h + 1;
      Picture a(picture_new(c.coded_w, rows)), b(picture_new(c.coded_w, rows));
      for (PictureBuffer* pic : {a.get(), b.get()})
        for (int i = 0; i < 3 * c.coded_w * rows; ++i) pic->y[i] = static_cast<uint8_t>(rng());
      const bool full = c.chroma_format == 3;
      const FrameConvertFn fn = full ? convert_444_to_rgb24 : convert_422_to_rgb24;
      std::vector<uint8_t> got(static_cast<size_t>(p.pitch * c.h), 0xEE), want = got;
      fn(a.get(), b.get(), got.data(), &p);
      reference_convert(a.get(), b.get(), want.data(), p, full);
      EXPECT_EQ(got, want) << c.w << "x" << c.h << " range " << range;
      // The same picture twice is that picture; two pictures: even lines from a, odd from b.
      std::vector<uint8_t> only_a(got.size()), only_b(got.size());
      fn(a.get(), a.get(), only_a.data(), &p);
      fn(b.get(), b.get(), only_b.data(), &p);
      for (int k = 0; k < c.h; ++k) {
        const std::vector<uint8_t>& from = k % 2 ? only_b : only_a;
        EXPECT_EQ(std::memcmp(got.data() + k * p.pitch, from.data() + k * p.pitch, static_cast<size_t>(3 * c.w)), 0) << k;
      }
    }
}

// Random conversion factors, each within -reach..reach, with a luma offset and gain.
void random_factors(OutputParams* p, std::mt19937& rng, int32_t reach) {
  auto factor = [&rng, reach] { return static_cast<int32_t>(rng() % (2 * reach + 1)) - reach; };
  p->luma_offset = static_cast<int32_t>(rng() % 40);
  p->luma_gain = static_cast<int32_t>(rng() % 100000);
  p->cb_to_b = factor();
  p->cb_to_g = factor();
  p->cr_to_g = factor();
  p->cr_to_r = factor();
}

// The converters of every instruction-set level the processor runs against their
// one-pixel-at-a-time references, on random samples and random factors (beyond the table's, to
// reach every saturation, and some too large for the SSE2 form's 16-bit parts), at widths
// around the runs the fast lines work in.
TEST(ConvertToRgb24, EveryLevelMatchesThePlainLines) {
  std::mt19937 rng(12);
  for (int32_t level = kSimdSse2; level <= simd_level(); ++level)
    for (int full = 0; full <= 1; ++full)
      for (int w : {1, 2, 15, 16, 17, 18, 19, 31, 32, 33, 35, 47, 720, 767, 768, 1920}) {
        const int coded_w = (w + 15) / 16 * 16 + 16, h = 5;
        OutputParams p{};
        p.width = w;
        p.height = h;
        p.plane_stride = coded_w;
        p.pitch = 3 * w + 3;
        p.chroma_column = full ? 0 : coded_w / 2;
        random_factors(&p, rng, w % 2 ? 200000 : 8000000);  // the sums stay within 32 bits
        Picture a(picture_new(coded_w, h)), b(picture_new(coded_w, h));
        for (PictureBuffer* pic : {a.get(), b.get()})
          for (int i = 0; i < 3 * coded_w * h; ++i) pic->y[i] = static_cast<uint8_t>(rng());
        std::vector<uint8_t> got(static_cast<size_t>(p.pitch * h), 0xEE), want = got;
        convert_to_rgb24_at(level, full)(a.get(), b.get(), got.data(), &p);
        (full ? convert_444_to_rgb24_plain : convert_422_to_rgb24_plain)(a.get(), b.get(), want.data(), &p);
        EXPECT_EQ(got, want) << "level " << level << ", width " << w << (full ? " 4:4:4" : " 4:2:2");
      }
}

// The samples and factors of real pictures, where most sums fall inside 0..255: every level
// against the plain lines for each matrix and range, with samples at both ends.
TEST(ConvertToRgb24, EveryLevelMatchesThePlainLinesForTheTableFactors) {
  std::mt19937 rng(13);
  const int w = 720, h = 4, coded_w = 736;
  Picture a(picture_new(coded_w, h));
  for (int i = 0; i < 3 * coded_w * h; ++i) {
    const uint32_t r = rng();
    a->y[i] = static_cast<uint8_t>(r % 8 == 0 ? 0 : r % 8 == 1 ? 255 : r >> 8);
  }
  for (int32_t level = kSimdSse2; level <= simd_level(); ++level)
    for (int matrix = 0; matrix < 8; ++matrix)
      for (int range = 0; range <= 1; ++range) {
        OutputParams p{};
        p.width = w;
        p.height = h;
        p.plane_stride = coded_w;
        p.pitch = 3 * w;
        p.chroma_column = coded_w / 2;
        p.luma_offset = range ? 16 : 0;
        p.luma_gain = range ? 76309 : 65536;
        p.cr_to_r = kYuvToRgbCoefficients[matrix][range][0];
        p.cb_to_g = kYuvToRgbCoefficients[matrix][range][1];
        p.cr_to_g = kYuvToRgbCoefficients[matrix][range][2];
        p.cb_to_b = kYuvToRgbCoefficients[matrix][range][3];
        std::vector<uint8_t> got(static_cast<size_t>(p.pitch * h)), want = got;
        convert_to_rgb24_at(level, false)(a.get(), a.get(), got.data(), &p);
        convert_422_to_rgb24_plain(a.get(), a.get(), want.data(), &p);
        EXPECT_EQ(got, want) << "level " << level << ", matrix " << matrix << ", range " << range;
      }
}

// Pictures whose 4:2:2 rows are blended from the 4:2:0 rows as they are converted (the
// interpolation deferred) give the frame of the same pictures interpolated in place, at every
// level: progressive and interlaced rows, widths around the 32-pixel blocks and odd, odd frame
// heights, two different pictures and a deferred one beside one interpolated in place, the
// table's factors and random ones (some too large for the vector forms).
TEST(ConvertToRgb24, DeferredInterpolationGivesTheFrameOfTheInterpolatedPicture) {
  std::mt19937 rng(14);
  struct Size {
    int stride, height, frame_width, frame_height;
  } sizes[] = {{2, 4, 2, 4},     {16, 8, 15, 7},     {32, 8, 32, 8},      {34, 12, 33, 11}, {48, 8, 47, 8},
               {64, 8, 64, 5},   {66, 16, 66, 16},   {96, 12, 95, 12},    {100, 8, 99, 7},  {720, 12, 720, 12},
               {1920, 8, 1920, 8}, {1920, 12, 1917, 9}};
  for (int32_t level = kSimdPlain; level <= simd_level(); ++level)
    for (bool interlaced : {false, true})
      for (const Size& z : sizes)
        for (int factors = 0; factors < 3; ++factors) {
          OutputParams p{};
          p.width = z.frame_width;
          p.height = z.frame_height;
          p.plane_stride = z.stride;
          p.pitch = 3 * z.frame_width + 2;
          p.chroma_column = z.stride / 2;
          if (factors < 2) {  // BT.709 and BT.601, studio range
            const int matrix = factors == 0 ? 1 : 5;
            p.luma_offset = 16;
            p.luma_gain = 76309;
            p.cr_to_r = kYuvToRgbCoefficients[matrix][1][0];
            p.cb_to_g = kYuvToRgbCoefficients[matrix][1][1];
            p.cr_to_g = kYuvToRgbCoefficients[matrix][1][2];
            p.cb_to_b = kYuvToRgbCoefficients[matrix][1][3];
          } else {
            random_factors(&p, rng, 4000000);
          }
          const ChromaUpsampleFn upsample =
              interlaced ? upsample_chroma_frame_interlaced : upsample_chroma_frame_progressive;
          // a and b deferred, c interpolated in place; their twins interpolated in place.
          Picture a(picture_new(z.stride, z.height)), b(picture_new(z.stride, z.height));
          Picture c(picture_new(z.stride, z.height));
          for (PictureBuffer* pic : {a.get(), b.get(), c.get()})
            for (int i = 0; i < 3 * z.stride * z.height; ++i) pic->y[i] = static_cast<uint8_t>(rng());
          Picture a_twin(picture_clone(a.get())), b_twin(picture_clone(b.get()));
          upsample(a_twin.get());
          upsample(b_twin.get());
          upsample(c.get());
          ASSERT_TRUE(picture_defer_interpolation(a.get(), upsample));
          ASSERT_TRUE(picture_defer_interpolation(b.get(), upsample));
          const FrameConvertFn convert = convert_to_rgb24_at(level, false);
          struct Pair {
            const PictureBuffer *a, *b, *want_a, *want_b;
          } pairs[] = {{a.get(), b.get(), a_twin.get(), b_twin.get()}, {c.get(), a.get(), c.get(), a_twin.get()}};
          for (const Pair& pair : pairs) {
            std::vector<uint8_t> got(static_cast<size_t>(p.pitch * z.frame_height), 0xEE), want = got;
            convert(pair.a, pair.b, got.data(), &p);
            convert_422_to_rgb24_plain(pair.want_a, pair.want_b, want.data(), &p);
            ASSERT_EQ(got, want) << "level " << level << (interlaced ? " interlaced " : " progressive ") << z.stride
                                 << "x" << z.height << " frame " << z.frame_width << "x" << z.frame_height
                                 << " factors " << factors << (pair.a == c.get() ? " beside one in place" : "");
          }
        }
}

TEST(ConvertToRgb24, PicturesTheParametersDoNotFitGiveABlackFrame) {
  SequenceHeaderInfo s = mpeg2_sequence(64, 32, 3);
  DecoderOptions o = default_options();
  OutputParams p{};
  select_output_params(&s, &p, &o);
  p.pitch = 3 * 64;
  Picture right(picture_new(64, 32)), narrow(picture_new(48, 32)), short_one(picture_new(64, 16));
  std::memset(right->y, 200, 3 * 64 * 32);
  std::memset(narrow->y, 200, 3 * 48 * 32);
  std::memset(short_one->y, 200, 3 * 64 * 16);
  struct Case {
    PictureBuffer *a, *b;
  } cases[] = {{narrow.get(), right.get()}, {right.get(), narrow.get()},
               {short_one.get(), short_one.get()}, {nullptr, right.get()}};
  for (const Case& c : cases)
    for (FrameConvertFn fn : {convert_422_to_rgb24, convert_444_to_rgb24}) {
      std::vector<uint8_t> rgb(3 * 64 * 32, 0xEE);
      fn(c.a, c.b, rgb.data(), &p);
      EXPECT_EQ(rgb, std::vector<uint8_t>(rgb.size(), 0));
    }
  // A chroma column that would read past the row.
  OutputParams bad = p;
  bad.chroma_column = 40;
  std::vector<uint8_t> rgb(3 * 64 * 32, 0xEE);
  convert_422_to_rgb24(right.get(), right.get(), rgb.data(), &bad);
  EXPECT_EQ(rgb, std::vector<uint8_t>(rgb.size(), 0));
}

}  // namespace
