// Motion compensation: every block predictor, and its plain form, against a per-sample
// formula on random input; the predictors of both chroma planes at once and of both
// directions at once against their plain forms; component predictions against a
// sample-by-sample model of the field and frame geometry, the macroblock-level choice of
// sources, modes and store/average, bidirectional macroblocks in one pass against component
// by component, blocks that would reach outside the planes, and runs of macroblocks predicted
// at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "decode/prediction_runs.h"

namespace {

struct PictureDeleter {
  void operator()(PictureBuffer* p) const { picture_release(p); }
};
using Picture = std::unique_ptr<PictureBuffer, PictureDeleter>;

Picture random_picture(int w, int h, std::mt19937& rng) {
  Picture p(picture_new(w, h));
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint8_t* plane : {p->y, p->cb, p->cr})
    for (int i = 0; i < w * h; ++i) plane[i] = static_cast<uint8_t>(byte(rng));
  return p;
}

// The prediction of one sample at integer position (x, y) with half flags, read through
// at(column, row).
template <typename At>
int predicted(At at, int x, int y, int hx, int hy) {
  if (hx && hy) return (at(x, y) + at(x + 1, y) + at(x, y + 1) + at(x + 1, y + 1) + 2) >> 2;
  if (hx) return (at(x, y) + at(x + 1, y) + 1) >> 1;
  if (hy) return (at(x, y) + at(x, y + 1) + 1) >> 1;
  return at(x, y);
}

// A sample from the ends of the range: 0, 1, 254 or 255.
uint8_t range_end(std::mt19937& rng) {
  const unsigned r = rng() % 4;
  return static_cast<uint8_t>(r < 2 ? r : 252 + r);
}

TEST(BlockPredictors, EveryTableEntryMatchesThePlainFormula) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  const BlockPredictorFn named[16] = {
      mc8_full_avg,  mc8_full_store,  mc8_v_avg,  mc8_v_store,  mc8_h_avg,  mc8_h_store,
      mc8_hv_avg,    mc8_hv_store,    mc16_full_avg, mc16_full_store, mc16_v_avg, mc16_v_store,
      mc16_h_avg,    mc16_h_store,    mc16_hv_avg,   mc16_hv_store};
  for (int index = 0; index < 16; ++index) {
    EXPECT_EQ(block_predictor_table[index], named[index]) << index;
    const int width = (index & 8) ? 16 : 8, hx = (index >> 2) & 1, hy = (index >> 1) & 1;
    const bool store = index & 1;
    for (int trial = 0; trial < 40; ++trial) {
      const int rows = 1 + trial % 16;
      const int ss = width + 1 + static_cast<int>(rng() % 40), ds = width + static_cast<int>(rng() % 40);
      // Exactly the bytes the routine may touch, so that ASan sees any read beyond them.
      std::vector<uint8_t> src(static_cast<size_t>((rows - 1 + hy) * ss + width + hx));
      std::vector<uint8_t> dst(static_cast<size_t>((rows - 1) * ds + width));
      // Every fourth trial near the top of the range, where sums of four samples need 10 bits;
      // every fourth after it only the ends of the range, where a rounding one off shows.
      const int low = trial % 4 == 3 ? 240 : 0;
      for (auto& b : src) b = trial % 4 == 2 ? range_end(rng) : static_cast<uint8_t>(std::max(low, byte(rng)));
      for (auto& b : dst) b = trial % 4 == 2 ? range_end(rng) : static_cast<uint8_t>(std::max(low, byte(rng)));
      std::vector<uint8_t> want = dst;
      auto at = [&](int x, int y) { return int{src[static_cast<size_t>(y * ss + x)]}; };
      for (int r = 0; r < rows; ++r)
        for (int j = 0; j < width; ++j) {
          const int p = predicted(at, j, r, hx, hy);
          uint8_t& d = want[static_cast<size_t>(r * ds + j)];
          d = static_cast<uint8_t>(store ? p : (d + p + 1) >> 1);
        }
      std::vector<uint8_t> plain = dst;
      block_predictor_table[index](src.data(), dst.data(), ss, ds, rows);
      ASSERT_EQ(dst, want) << "index " << index << " rows " << rows;
      block_predictor_plain_table[index](src.data(), plain.data(), ss, ds, rows);
      ASSERT_EQ(plain, want) << "plain form, index " << index << " rows " << rows;
    }
  }
}

// Samples for the combined predictors: random, near the top of the range, or its ends.
std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng, int trial) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    const uint8_t r = static_cast<uint8_t>(rng());
    b = trial % 3 == 0 ? r : trial % 3 == 1 ? std::max<uint8_t>(r, 240) : range_end(rng);
  }
  return v;
}

// The bytes a block reads (with the column and row that interpolation reads beyond it) and
// writes: exactly these are allocated, so that ASan sees any access beyond them.
size_t read_bytes(int rows, int stride, int width, int hx, int hy) {
  return static_cast<size_t>((rows - 1 + hy) * stride + width + hx);
}
size_t written_bytes(int rows, int stride, int width) { return static_cast<size_t>((rows - 1) * stride + width); }

// Rows 1 to 16 and strides from just beyond the block to 40 bytes more, odd and even.
struct BlockTrial {
  int rows, stride;
};
BlockTrial block_trial(std::mt19937& rng, int trial, int width) {
  return {1 + trial % 16, width + 1 + static_cast<int>(rng() % 40)};
}

TEST(CombinedPredictors, ChromaPairsMatchOnePlainCallForEachPlane) {
  std::mt19937 rng(17);
  for (int index = 0; index < 8; ++index) {
    const int hx = (index >> 2) & 1, hy = (index >> 1) & 1;
    const BlockPredictorFn single = block_predictor_plain_table[index];  // the 8-column entry
    for (int trial = 0; trial < 60; ++trial) {
      const auto [rows, stride] = block_trial(rng, trial, 8);
      const auto scb = random_bytes(read_bytes(rows, stride, 8, hx, hy), rng, trial);
      const auto scr = random_bytes(read_bytes(rows, stride, 8, hx, hy), rng, trial);
      const auto dcb = random_bytes(written_bytes(rows, stride, 8), rng, trial);
      const auto dcr = random_bytes(written_bytes(rows, stride, 8), rng, trial);
      auto want_cb = dcb, want_cr = dcr;
      single(scb.data(), want_cb.data(), stride, stride, rows);
      single(scr.data(), want_cr.data(), stride, stride, rows);
      for (const ChromaPairPredictorFn* table : {chroma_pair_predictor_table, chroma_pair_predictor_plain_table}) {
        auto got_cb = dcb, got_cr = dcr;
        table[index](scb.data(), scr.data(), got_cb.data(), got_cr.data(), stride, rows);
        ASSERT_EQ(got_cb, want_cb) << "index " << index << " rows " << rows << " stride " << stride
                                   << (table == chroma_pair_predictor_table ? "" : " plain form");
        ASSERT_EQ(got_cr, want_cr) << "index " << index << " rows " << rows << " stride " << stride
                                   << (table == chroma_pair_predictor_table ? "" : " plain form");
      }
    }
  }
}

// Index 8 * forward hx + 4 * forward hy + 2 * backward hx + backward hy: the plain predictor
// entries (W columns) that store the forward prediction and average the backward one.
struct DirectionKinds {
  int fh, fv, bh, bv;
  explicit DirectionKinds(int index)
      : fh((index >> 3) & 1), fv((index >> 2) & 1), bh((index >> 1) & 1), bv(index & 1) {}
  BlockPredictorFn forward_store(int width) const {
    return block_predictor_plain_table[8 * (width == 16) + 4 * fh + 2 * fv + 1];
  }
  BlockPredictorFn backward_average(int width) const {
    return block_predictor_plain_table[8 * (width == 16) + 4 * bh + 2 * bv];
  }
};

TEST(CombinedPredictors, BothDirectionsMatchForwardStoredThenBackwardAveraged) {
  std::mt19937 rng(19);
  for (int index = 0; index < 16; ++index) {
    const DirectionKinds k(index);
    for (int trial = 0; trial < 60; ++trial) {
      const auto [rows, stride] = block_trial(rng, trial, 16);
      const auto f = random_bytes(read_bytes(rows, stride, 16, k.fh, k.fv), rng, trial);
      const auto b = random_bytes(read_bytes(rows, stride, 16, k.bh, k.bv), rng, trial);
      const auto d = random_bytes(written_bytes(rows, stride, 16), rng, trial);
      auto want = d;
      k.forward_store(16)(f.data(), want.data(), stride, stride, rows);
      k.backward_average(16)(b.data(), want.data(), stride, stride, rows);
      for (const BidirectionalPredictorFn* table :
           {bidirectional_predictor_table, bidirectional_predictor_plain_table}) {
        auto got = d;
        table[index](f.data(), b.data(), got.data(), stride, rows);
        ASSERT_EQ(got, want) << "index " << index << " rows " << rows << " stride " << stride
                             << (table == bidirectional_predictor_table ? "" : " plain form");
      }
    }
  }
}

TEST(CombinedPredictors, BothDirectionsOfBothChromaPlanesMatchThePlainSteps) {
  std::mt19937 rng(23);
  for (int index = 0; index < 16; ++index) {
    const DirectionKinds k(index);
    for (int trial = 0; trial < 60; ++trial) {
      const auto [rows, stride] = block_trial(rng, trial, 8);
      const auto fcb = random_bytes(read_bytes(rows, stride, 8, k.fh, k.fv), rng, trial);
      const auto fcr = random_bytes(read_bytes(rows, stride, 8, k.fh, k.fv), rng, trial);
      const auto bcb = random_bytes(read_bytes(rows, stride, 8, k.bh, k.bv), rng, trial);
      const auto bcr = random_bytes(read_bytes(rows, stride, 8, k.bh, k.bv), rng, trial);
      const auto dcb = random_bytes(written_bytes(rows, stride, 8), rng, trial);
      const auto dcr = random_bytes(written_bytes(rows, stride, 8), rng, trial);
      auto want_cb = dcb, want_cr = dcr;
      k.forward_store(8)(fcb.data(), want_cb.data(), stride, stride, rows);
      k.forward_store(8)(fcr.data(), want_cr.data(), stride, stride, rows);
      k.backward_average(8)(bcb.data(), want_cb.data(), stride, stride, rows);
      k.backward_average(8)(bcr.data(), want_cr.data(), stride, stride, rows);
      for (const BidirectionalChromaPairFn* table :
           {bidirectional_chroma_pair_table, bidirectional_chroma_pair_plain_table}) {
        auto got_cb = dcb, got_cr = dcr;
        table[index](fcb.data(), fcr.data(), bcb.data(), bcr.data(), got_cb.data(), got_cr.data(), stride, rows);
        ASSERT_EQ(got_cb, want_cb) << "index " << index << " rows " << rows << " stride " << stride
                                   << (table == bidirectional_chroma_pair_table ? "" : " plain form");
        ASSERT_EQ(got_cr, want_cr) << "index " << index << " rows " << rows << " stride " << stride
                                   << (table == bidirectional_chroma_pair_table ? "" : " plain form");
      }
    }
  }
}

// A model of one component prediction: each plane as frame lines or as one field's lines,
// with the chroma geometry of the chroma format.
void model_component(const PictureBuffer* src, PictureBuffer* dst, int mode, int dx, int dy,
                     int bx, int by, int store, int cf) {
  const int w = src->width;
  int sfield = 0, dfield = 0, step = 1, lines = 16;
  if (mode != 0) {
    sfield = mode / 16 - 1;
    dfield = mode % 16 - 1;
    step = 2;
    lines = 8;
  }
  for (int plane = 0; plane < 3; ++plane) {
    const uint8_t* s = plane == 0 ? src->y : plane == 1 ? src->cb : src->cr;
    uint8_t* d = plane == 0 ? dst->y : plane == 1 ? dst->cb : dst->cr;
    int cols = 16, rows = lines, vx = dx, vy = dy, x0 = bx, y0 = by;
    if (plane > 0 && cf != 3) {
      cols = 8;
      vx = dx / 2;
      x0 = bx / 2;
      if (cf == 1) {
        rows = lines / 2;
        vy = dy / 2;
        y0 = by / 2;
      }
    }
    // Line k of the block (in its field when step is 2) is frame line y0 + field + step * k.
    auto at = [&](int x, int k) { return int{s[(y0 + sfield + step * k) * w + x]}; };
    const int ix = vx >= 0 ? vx / 2 : -((-vx + 1) / 2), iy = vy >= 0 ? vy / 2 : -((-vy + 1) / 2);
    for (int k = 0; k < rows; ++k)
      for (int j = 0; j < cols; ++j) {
        const int p = predicted(at, x0 + ix + j, k + iy, vx & 1, vy & 1);
        uint8_t& out = d[(y0 + dfield + step * k) * w + x0 + j];
        out = static_cast<uint8_t>(store ? p : (out + p + 1) >> 1);
      }
  }
}

bool same_planes(const PictureBuffer* a, const PictureBuffer* b) {
  const size_t n = static_cast<size_t>(a->width) * a->height;
  return !std::memcmp(a->y, b->y, n) && !std::memcmp(a->cb, b->cb, n) && !std::memcmp(a->cr, b->cr, n);
}

TEST(ComponentPrediction, MatchesTheSampleModelForEveryModeAndChromaFormat) {
  std::mt19937 rng(11);
  const int w = 96, h = 96;
  Picture src = random_picture(w, h, rng);
  const int modes[5] = {0, 17, 18, 33, 34};
  for (int cf = 1; cf <= 3; ++cf)
    for (int mode : modes)
      for (int store = 0; store <= 1; ++store)
        for (int trial = 0; trial < 30; ++trial) {
          Picture got = random_picture(w, h, rng);
          Picture want(picture_clone(got.get()));
          const int bx = 16 * static_cast<int>(rng() % (w / 16));
          // Field modes address 16 frame lines per 8-line block from by (32 per macroblock).
          const int by = mode ? 32 * static_cast<int>(rng() % (h / 32)) + 16 * static_cast<int>(rng() % 2)
                              : 16 * static_cast<int>(rng() % (h / 16));
          // Vectors inside the clamp bounds of the slice layer.
          const int lo_x = -2 * bx, hi_x = 2 * (w - bx - 16);
          const int lo_y = mode ? -by : -2 * by, hi_y = mode ? h - by - 32 : 2 * (h - by - 16);
          if (mode && hi_y < lo_y) continue;
          int dx = lo_x + static_cast<int>(rng() % static_cast<unsigned>(hi_x - lo_x + 1));
          int dy = lo_y + static_cast<int>(rng() % static_cast<unsigned>(hi_y - lo_y + 1));
          // The clamp bounds themselves must still be predicted.
          if (trial == 0) dx = lo_x, dy = lo_y;
          if (trial == 1) dx = hi_x, dy = hi_y;
          if (trial == 2) dx = hi_x, dy = lo_y;
          form_component_prediction(src.get(), got.get(), mode, dx, dy, bx, by, store, cf);
          model_component(src.get(), want.get(), mode, dx, dy, bx, by, store, cf);
          ASSERT_TRUE(same_planes(got.get(), want.get()))
              << "cf " << cf << " mode " << mode << " store " << store << " vector " << dx << ","
              << dy << " at " << bx << "," << by;
        }
}

TEST(ComponentPrediction, ZeroVectorCopiesTheColocatedBlocks) {
  std::mt19937 rng(3);
  struct Case {
    int cf, chroma_cols, chroma_rows;
  } cases[] = {{1, 8, 8}, {2, 8, 16}, {3, 16, 16}};
  for (const Case& c : cases) {
    Picture src = random_picture(64, 64, rng);
    Picture dst(picture_new(64, 64));
    for (uint8_t* plane : {dst->y, dst->cb, dst->cr}) std::memset(plane, 0, 64 * 64);
    form_component_prediction(src.get(), dst.get(), 0, 0, 0, 16, 32, 1, c.cf);
    int luma = 0, chroma = 0;
    for (int i = 0; i < 64 * 64; ++i) {
      luma += dst->y[i] != 0;
      chroma += dst->cb[i] != 0 || dst->cr[i] != 0;
    }
    for (int r = 0; r < 16; ++r)
      EXPECT_EQ(std::memcmp(dst->y + (32 + r) * 64 + 16, src->y + (32 + r) * 64 + 16, 16), 0);
    const int cx = c.cf == 3 ? 16 : 8, cy = c.cf == 1 ? 16 : 32;
    for (int r = 0; r < c.chroma_rows; ++r) {
      EXPECT_EQ(std::memcmp(dst->cb + (cy + r) * 64 + cx, src->cb + (cy + r) * 64 + cx,
                            static_cast<size_t>(c.chroma_cols)), 0);
      EXPECT_EQ(std::memcmp(dst->cr + (cy + r) * 64 + cx, src->cr + (cy + r) * 64 + cx,
                            static_cast<size_t>(c.chroma_cols)), 0);
    }
    // Nothing outside the blocks (random zeros aside) is written.
    EXPECT_LE(luma, 256);
    EXPECT_LE(chroma, c.chroma_cols * c.chroma_rows);
  }
}

TEST(ComponentPrediction, NegativeHalfSampleVectors) {
  Picture src(picture_new(64, 64)), dst(picture_new(64, 64));
  // Luma sample value = column, so the average of columns c and c + 1 rounds to c + 1.
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c) {
      src->y[r * 64 + c] = static_cast<uint8_t>(4 * c);
      src->cb[r * 64 + c] = static_cast<uint8_t>(4 * c + r);
      src->cr[r * 64 + c] = 0;
    }
  // dx = -3 at bx 16: the first sample averages columns 14 and 15.
  form_component_prediction(src.get(), dst.get(), 0, -3, 0, 16, 16, 1, 1);
  EXPECT_EQ(dst->y[16 * 64 + 16], (4 * 14 + 4 * 15 + 1) >> 1);
  // Luma (-3, -3) is chroma (-1, -1): columns 7 and 8, rows 7 and 8 around (8, 8).
  form_component_prediction(src.get(), dst.get(), 0, -3, -3, 16, 16, 1, 1);
  const int a = 4 * 7 + 7, b = 4 * 8 + 7, c = 4 * 7 + 8, d = 4 * 8 + 8;
  EXPECT_EQ(dst->cb[8 * 64 + 8], (a + b + c + d + 2) >> 2);
}

TEST(ComponentPrediction, BlocksOutsideThePlanesOrUnknownModesWriteNothing) {
  std::mt19937 rng(5);
  Picture src = random_picture(32, 32, rng);
  Picture small = random_picture(16, 32, rng);
  Picture dst = random_picture(32, 32, rng);
  Picture before(picture_clone(dst.get()));
  struct Case {
    PictureBuffer* source;
    int mode, dx, dy, bx, by;
  } cases[] = {
      {src.get(), 0, 1, 0, 16, 0},       // reads one column past the last
      {src.get(), 0, 0, 1, 0, 16},       // one row past the last
      {src.get(), 0, -2, 0, 0, 0},       // before the first column of the plane
      {src.get(), 0, 0, -2, 0, 0},       // before the plane
      {src.get(), 0, 0, 0, 32, 0},       // block beyond the right edge
      {src.get(), 34, 0, 0, 0, 32},      // field block beyond the bottom
      {src.get(), 0, 1 << 30, 0, 0, 0},  // absurd vector
      {src.get(), 0, 64, 0, 0, 0},       // a whole line to the right: into the next line
      {src.get(), 0, -64, 0, 16, 16},    // a whole line to the left: into the line above
      {src.get(), 19, 0, 0, 0, 0},       // no such mode
      {small.get(), 0, 0, 0, 0, 0},      // reference of another size
      {nullptr, 0, 0, 0, 0, 0},          // no reference
      {dst.get(), 0, 0, 0, 0, 0},        // a frame from itself
      {dst.get(), 17, 0, 2, 0, 0},       // a field from itself
  };
  for (const Case& c : cases)
    for (int cf = 1; cf <= 3; ++cf) {
      form_component_prediction(c.source, dst.get(), c.mode, c.dx, c.dy, c.bx, c.by, 1, cf);
      EXPECT_TRUE(same_planes(dst.get(), before.get()))
          << "cf " << cf << " mode " << c.mode << " vector " << c.dx << "," << c.dy << " at "
          << c.bx << "," << c.by;
    }
}

// Records the component predictions form_predictions asks for.
struct Call {
  int source;  // 0 forward, 1 backward, 2 current
  int mode, dx, dy, bx, by, store;
  bool operator==(const Call&) const = default;
};
std::vector<Call>* g_calls;
PictureBuffer* g_pictures[3];

void record(PictureBuffer* source, PictureBuffer* destination, int32_t mode, int32_t dx,
            int32_t dy, int32_t bx, int32_t by, int32_t store, int32_t) {
  EXPECT_EQ(destination, g_pictures[2]);
  int s = -1;
  for (int i = 0; i < 3; ++i)
    if (source == g_pictures[i]) s = i;
  g_calls->push_back({s, mode, dx, dy, bx, by, store});
}

TEST(FormPredictions, SourcesModesAndStoreForEachMotionType) {
  PictureBuffer fwd{}, bwd{}, cur{};
  g_pictures[0] = &fwd;
  g_pictures[1] = &bwd;
  g_pictures[2] = &cur;
  const ReferenceSet refs{&fwd, &bwd, &cur};
  struct Case {
    const char* name;
    int structure, type, forward, backward, motion, first_field;
    int fs[2][2];
    std::vector<Call> want;
  };
  // Vectors: [0][0] = (1, 6), [1][0] = (3, -10), [0][1] = (5, 14), [1][1] = (7, -2);
  // dual prime [0] = (-1, 2), [1] = (9, -4). Macroblock at bx 16, by 32.
  const Case cases[] = {
      {"P frame, frame motion", 3, 2, 1, 0, 2, 0, {{0, 0}, {0, 0}}, {{0, 0, 1, 6, 16, 32, 1}}},
      {"P frame, no motion", 3, 2, 0, 0, 1, 0, {{1, 0}, {1, 0}}, {{0, 0, 1, 6, 16, 32, 1}}},
      {"P frame, field motion",
       3, 2, 1, 0, 1, 0, {{1, 0}, {0, 0}},
       {{0, 33, 1, 3, 16, 32, 1}, {0, 18, 3, -5, 16, 32, 1}}},
      {"P frame, dual prime",
       3, 2, 1, 0, 3, 0, {{0, 0}, {0, 0}},
       {{0, 17, 1, 3, 16, 32, 1}, {0, 33, -1, 2, 16, 32, 0}, {0, 34, 3, -5, 16, 32, 1},
        {0, 18, 9, -4, 16, 32, 0}}},
      {"B frame, bidirectional frame",
       3, 3, 1, 1, 2, 0, {{0, 0}, {0, 0}}, {{0, 0, 1, 6, 16, 32, 1}, {1, 0, 5, 14, 16, 32, 0}}},
      {"B frame, backward field",
       3, 3, 0, 1, 1, 0, {{0, 0}, {0, 1}},
       {{1, 17, 5, 7, 16, 32, 1}, {1, 34, 7, -1, 16, 32, 1}}},
      {"P top field, same parity, second field",
       1, 2, 1, 0, 1, 0, {{0, 0}, {0, 0}}, {{0, 17, 1, 6, 16, 32, 1}, {0, 17, 1, 6, 16, 48, 1}}},
      {"P bottom field, opposite parity, second field: own frame",
       2, 2, 1, 0, 1, 0, {{0, 0}, {0, 0}}, {{2, 18, 1, 6, 16, 32, 1}, {2, 18, 1, 6, 16, 48, 1}}},
      {"P bottom field, opposite parity, first field",
       2, 2, 1, 0, 1, 1, {{0, 0}, {0, 0}}, {{0, 18, 1, 6, 16, 32, 1}, {0, 18, 1, 6, 16, 48, 1}}},
      {"P top field, 16x8, halves from both fields",
       1, 2, 1, 0, 4, 0, {{1, 0}, {0, 0}}, {{2, 33, 1, 6, 16, 32, 1}, {0, 17, 3, -10, 16, 48, 1}}},
      {"P top field, dual prime, second field",
       1, 2, 1, 0, 3, 0, {{0, 0}, {0, 0}},
       {{0, 17, 1, 6, 16, 32, 1}, {0, 17, 1, 6, 16, 48, 1}, {2, 33, -1, 2, 16, 32, 0},
        {2, 33, -1, 2, 16, 48, 0}}},
      {"P bottom field, dual prime, first field",
       2, 2, 1, 0, 3, 1, {{0, 0}, {0, 0}},
       {{0, 34, 1, 6, 16, 32, 1}, {0, 34, 1, 6, 16, 48, 1}, {0, 18, -1, 2, 16, 32, 0},
        {0, 18, -1, 2, 16, 48, 0}}},
      {"B bottom field, opposite parity never from own frame",
       2, 3, 1, 1, 4, 0, {{0, 1}, {1, 0}},
       {{0, 18, 1, 6, 16, 32, 1}, {0, 34, 3, -10, 16, 48, 1}, {1, 34, 5, 14, 16, 32, 0},
        {1, 18, 7, -2, 16, 48, 0}}},
      {"B top field, backward only stores", 1, 3, 0, 1, 1, 0, {{0, 1}, {0, 0}},
       {{1, 33, 5, 14, 16, 32, 1}, {1, 33, 5, 14, 16, 48, 1}}},
      {"frame, unknown motion type", 3, 3, 1, 0, 4, 0, {{0, 0}, {0, 0}}, {}},
      {"field, unknown motion type", 1, 3, 1, 1, 2, 0, {{0, 0}, {0, 0}}, {}},
  };
  for (const Case& c : cases) {
    PredictionParams p{};
    p.chroma_format = 1;
    p.picture_structure = c.structure;
    p.picture_coding_type = c.type;
    p.forward = c.forward;
    p.backward = c.backward;
    p.motion_type = c.motion;
    p.first_field = c.first_field;
    std::memcpy(p.field_select, c.fs, sizeof(p.field_select));
    const int vec[2][2][2] = {{{1, 6}, {5, 14}}, {{3, -10}, {7, -2}}};
    std::memcpy(p.vectors, vec, sizeof(vec));
    p.dual_prime[0][0] = -1;
    p.dual_prime[0][1] = 2;
    p.dual_prime[1][0] = 9;
    p.dual_prime[1][1] = -4;
    p.component_prediction = record;
    std::vector<Call> calls;
    g_calls = &calls;
    EXPECT_EQ(form_predictions(&refs, &p, 16, 32), 1);
    EXPECT_EQ(calls, c.want) << c.name;
  }
}

TEST(FormPredictions, BidirectionalHalfSampleRounding) {
  // The backward interpolation is rounded first, then averaged with rounding.
  Picture fwd(picture_new(32, 32)), bwd(picture_new(32, 32)), cur(picture_new(32, 32));
  for (int i = 0; i < 32 * 32; ++i) {
    fwd->y[i] = fwd->cb[i] = fwd->cr[i] = 10;
    bwd->y[i] = bwd->cb[i] = bwd->cr[i] = static_cast<uint8_t>((i % 32) % 2 ? 4 : 1);
  }
  bwd->y[1] = 2;  // (1 + 2 + 1 + 4 + 2) >> 2 = 2 at (0, 0)
  PredictionParams p{};
  p.chroma_format = 1;
  p.picture_structure = 3;
  p.picture_coding_type = 3;
  p.forward = p.backward = 1;
  p.motion_type = 2;
  p.vectors[0][1][0] = 1;
  p.vectors[0][1][1] = 1;
  p.component_prediction = form_component_prediction;
  const ReferenceSet refs{fwd.get(), bwd.get(), cur.get()};
  form_predictions(&refs, &p, 0, 0);
  EXPECT_EQ(cur->y[0], (10 + ((1 + 2 + 1 + 4 + 2) >> 2) + 1) >> 1);
  EXPECT_EQ(cur->y[1], (10 + ((2 + 1 + 4 + 1 + 2) >> 2) + 1) >> 1);
  EXPECT_EQ(cur->y[32 + 1], (10 + ((4 + 1 + 4 + 1 + 2) >> 2) + 1) >> 1);
}

TEST(FormPredictions, FieldMotionInAFramePictureKeepsTheFieldLinesApart) {
  std::mt19937 rng(9);
  Picture fwd = random_picture(48, 64, rng);
  Picture cur(picture_new(48, 64));
  std::memset(cur->y, 0, 48 * 64);
  PredictionParams p{};
  p.chroma_format = 1;
  p.picture_structure = 3;
  p.picture_coding_type = 2;
  p.forward = 1;
  p.motion_type = 1;
  p.field_select[0][0] = 1;  // top lines from the bottom field
  p.field_select[1][0] = 0;  // bottom lines from the top field
  p.vectors[0][0][1] = 4;    // frame units: one field line down
  p.vectors[1][0][1] = -4;   // one field line up
  p.component_prediction = form_component_prediction;
  const ReferenceSet refs{fwd.get(), nullptr, cur.get()};
  form_predictions(&refs, &p, 16, 16);
  for (int k = 0; k < 8; ++k) {
    // Top line 16 + 2k from bottom-field line 17 + 2(k + 1); bottom line 17 + 2k from top-field
    // line 16 + 2(k - 1).
    EXPECT_EQ(std::memcmp(cur->y + (16 + 2 * k) * 48 + 16, fwd->y + (17 + 2 * (k + 1)) * 48 + 16, 16), 0) << k;
    EXPECT_EQ(std::memcmp(cur->y + (17 + 2 * k) * 48 + 16, fwd->y + (16 + 2 * (k - 1)) * 48 + 16, 16), 0) << k;
  }
}

}  // namespace

namespace {

TEST(ComponentPrediction, SecondFieldFromTheFirstFieldOfItsOwnPicture) {
  std::mt19937 rng(13);
  for (int mode : {18, 33})
    for (int trial = 0; trial < 20; ++trial) {
      Picture pic = random_picture(64, 64, rng);
      Picture want(picture_clone(pic.get()));
      const int dx = static_cast<int>(rng() % 33) - 16, dy = static_cast<int>(rng() % 17) - 8;
      // The model reads from an untouched copy: the fields do not share a byte.
      Picture copy(picture_clone(pic.get()));
      form_component_prediction(pic.get(), pic.get(), mode, dx, dy, 16, 16, trial % 2, 1);
      model_component(copy.get(), want.get(), mode, dx, dy, 16, 16, trial % 2, 1);
      ASSERT_TRUE(same_planes(pic.get(), want.get())) << mode << " " << dx << "," << dy;
    }
}

// Runs of macroblocks predicted at once (form_predictions_run) against form_predictions
// macroblock by macroblock, on random pictures and random parameters: every motion type and
// picture structure, both directions, the three chroma formats, a second field predicted from
// its own frame, vectors that reach outside the picture, references missing or of another size.
Picture copy_of(const PictureBuffer* from) {
  Picture p(picture_new(from->width, from->height));
  std::memcpy(p->y, from->y, static_cast<size_t>(3) * from->width * from->height);
  return p;
}

PredictionParams random_params(std::mt19937& rng) {
  PredictionParams p{};
  auto pick = [&rng](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
  p.chroma_format = 1 + pick(3);
  p.picture_structure = 1 + pick(3);
  p.picture_coding_type = 2 + pick(2);
  p.first_field = pick(2);
  p.forward = pick(2);
  p.backward = p.picture_coding_type == 3 ? pick(2) : 0;
  p.motion_type = 1 + pick(4);
  // Mostly small vectors, now and then far outside the picture.
  const int reach = pick(4) == 0 ? 400 : 24;
  for (auto& r : p.field_select)
    for (int32_t& s : r) s = pick(2);
  for (auto& r : p.vectors)
    for (auto& s : r)
      for (int32_t& t : s) t = pick(2 * reach + 1) - reach;
  for (auto& v : p.dual_prime)
    for (int32_t& t : v) t = pick(2 * reach + 1) - reach;
  p.component_prediction = form_component_prediction;
  return p;
}

TEST(PredictionRuns, MatchMacroblockWisePredictionOnRandomInput) {
  std::mt19937 rng(11);
  const int w = 96, h = 96;
  Picture forward = random_picture(w, h, rng), backward = random_picture(w, h, rng);
  Picture other_size = random_picture(w + 16, h, rng);
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    const PredictionParams p = random_params(rng);
    const bool field = p.picture_structure != 3;
    const int columns = w / 16, rows = field ? h / 32 : h / 16;
    const int column = static_cast<int>(rng() % columns), row = static_cast<int>(rng() % rows);
    const int count = 1 + static_cast<int>(rng() % (columns - column));
    const int bx = 16 * column, by = (field ? 32 : 16) * row;
    Picture by_run = random_picture(w, h, rng);
    Picture each = copy_of(by_run.get());
    const int refs_kind = static_cast<int>(rng() % 8);
    PictureBuffer* fwd = refs_kind == 0 ? nullptr : refs_kind == 1 ? other_size.get() : forward.get();
    const ReferenceSet run_refs{fwd, backward.get(), by_run.get()};
    const ReferenceSet each_refs{fwd, backward.get(), each.get()};
    EXPECT_EQ(form_predictions_run(&run_refs, &p, bx, by, count), 1);
    for (int k = 0; k < count; ++k) form_predictions(&each_refs, &p, bx + 16 * k, by);
    ASSERT_TRUE(same_planes(by_run.get(), each.get()))
        << "structure " << p.picture_structure << " type " << p.picture_coding_type << " motion " << p.motion_type
        << " chroma " << p.chroma_format << " at " << bx << "," << by << " count " << count;
  }
}

// Another routine than form_component_prediction in the slot gets the component predictions
// one at a time, in the order form_predictions makes them.
void each_component(PictureBuffer* source, PictureBuffer* destination, int32_t mode, int32_t dx, int32_t dy,
                    int32_t bx, int32_t by, int32_t store, int32_t chroma_format) {
  form_component_prediction(source, destination, mode, dx, dy, bx, by, store, chroma_format);
}

// Macroblocks predicted both ways are formed in one pass per block when form_component_prediction
// is in the slot: the same samples as the forward prediction stored and the backward one
// averaged onto it, for every motion type and picture structure, the three chroma formats,
// macroblocks along every edge, vectors that reach outside the picture, and references
// missing, of another size or the picture itself.
TEST(FormPredictions, BothDirectionsInOnePassMatchComponentByComponent) {
  std::mt19937 rng(29);
  const int w = 80, h = 96;
  Picture forward = random_picture(w, h, rng), backward = random_picture(w, h, rng);
  Picture other_size = random_picture(w + 16, h, rng);
  for (int trial = 0; trial < 4000; ++trial) {
    SCOPED_TRACE(trial);
    PredictionParams p = random_params(rng);
    // Mostly B macroblocks predicted both ways.
    if (rng() % 8 != 0) {
      p.picture_coding_type = 3;
      p.forward = p.backward = 1;
    }
    const bool field = p.picture_structure != 3;
    const int bx = 16 * static_cast<int>(rng() % (w / 16));
    const int by = (field ? 32 : 16) * static_cast<int>(rng() % (field ? h / 32 : h / 16));
    Picture one_pass = random_picture(w, h, rng);
    Picture each = copy_of(one_pass.get());
    // Each reference: mostly the usual one, now and then missing, of another size or the
    // picture being predicted.
    const int kind[2] = {static_cast<int>(rng() % 12), static_cast<int>(rng() % 12)};
    auto reference = [&](int direction, PictureBuffer* usual, PictureBuffer* current) -> PictureBuffer* {
      switch (kind[direction]) {
        case 0: return nullptr;
        case 1: return other_size.get();
        case 2: return current;
        default: return usual;
      }
    };
    const ReferenceSet one_pass_refs{reference(0, forward.get(), one_pass.get()),
                                     reference(1, backward.get(), one_pass.get()), one_pass.get()};
    const ReferenceSet each_refs{reference(0, forward.get(), each.get()), reference(1, backward.get(), each.get()),
                                 each.get()};
    p.component_prediction = form_component_prediction;
    EXPECT_EQ(form_predictions(&one_pass_refs, &p, bx, by), 1);
    p.component_prediction = each_component;
    form_predictions(&each_refs, &p, bx, by);
    ASSERT_TRUE(same_planes(one_pass.get(), each.get()))
        << "structure " << p.picture_structure << " type " << p.picture_coding_type << " motion " << p.motion_type
        << " chroma " << p.chroma_format << " at " << bx << "," << by;
  }
}

// Another routine in the slot sees every macroblock's component predictions, in the order
// macroblock-wise prediction makes them.
TEST(PredictionRuns, AnotherRoutineInTheSlotSeesEachMacroblock) {
  std::mt19937 rng(12);
  Picture forward = random_picture(64, 64, rng), backward = random_picture(64, 64, rng), current(picture_new(64, 64));
  const ReferenceSet refs{forward.get(), backward.get(), current.get()};
  g_pictures[0] = forward.get();
  g_pictures[1] = backward.get();
  g_pictures[2] = current.get();
  for (int trial = 0; trial < 50; ++trial) {
    PredictionParams p = random_params(rng);
    p.component_prediction = record;
    std::vector<Call> by_run, each;
    g_calls = &by_run;
    form_predictions_run(&refs, &p, 16, 0, 3);
    g_calls = &each;
    for (int k = 0; k < 3; ++k) form_predictions(&refs, &p, 16 + 16 * k, 0);
    EXPECT_EQ(by_run, each) << trial;
  }
  g_calls = nullptr;
}

}  // namespace
