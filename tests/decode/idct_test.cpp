// Inverse DCTs: the IEEE 1180 accuracy procedure against an independent double-precision
// transform, the fixed points of the transforms, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "platform/cpu_features.h"

namespace {

struct NamedIdct {
  const char* name;
  IdctFn fn;
  bool saturates;
};

const NamedIdct kIdcts[] = {
    {"reference", idct_reference, true},
    {"int_13bit", idct_int_13bit, true},
    {"int_rows_cols", idct_int_rows_cols, false},
    {"int_rows_cols_plain", idct_int_rows_cols_plain, false},
};

// The random number generator of IEEE 1180-1990: integers uniformly in -low..high.
class Ieee1180Random {
 public:
  int32_t next(int32_t low, int32_t high) {
    state_ = state_ * 1103515245u + 12345u;
    const uint32_t i = state_ & 0x7ffffffeu;
    double x = static_cast<double>(i) / static_cast<double>(0x7fffffff);
    x *= static_cast<double>(low + high + 1);
    return static_cast<int32_t>(x) - low;
  }

 private:
  uint32_t state_ = 1;
};

// Direct (not separable) transforms in long double, independent of the code under test.
long double basis(int k, int n) {
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double ck = k == 0 ? std::sqrt(0.5L) : 1.0L;
  return ck / 2.0L * std::cos((2 * n + 1) * k * pi / 16.0L);
}

struct Basis {
  long double c[8][8];
  Basis() {
    for (int k = 0; k < 8; ++k)
      for (int n = 0; n < 8; ++n) c[k][n] = basis(k, n);
  }
};
const Basis kB;

void forward_dct(const int32_t in[64], int16_t out[64]) {
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      long double s = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) s += kB.c[v][y] * kB.c[u][x] * in[8 * y + x];
      long double r = std::floor(s + 0.5L);
      if (r < -2048) r = -2048;
      if (r > 2047) r = 2047;
      out[8 * v + u] = static_cast<int16_t>(r);
    }
}

void exact_idct(const int16_t in[64], int32_t out[64]) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      long double s = 0;
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) s += kB.c[v][y] * kB.c[u][x] * in[8 * v + u];
      long double r = std::floor(s + 0.5L);
      if (r < -256) r = -256;
      if (r > 255) r = 255;
      out[8 * y + x] = static_cast<int32_t>(r);
    }
}

int32_t clip256(int32_t v) { return v < -256 ? -256 : (v > 255 ? 255 : v); }

struct AccuracyCase {
  int32_t low, high, sign;
};

class Ieee1180 : public ::testing::TestWithParam<std::tuple<int, AccuracyCase>> {};

TEST_P(Ieee1180, MeetsAccuracyLimits) {
  const NamedIdct& idct = kIdcts[std::get<0>(GetParam())];
  const AccuracyCase c = std::get<1>(GetParam());
  constexpr int kBlocks = 10000;
  Ieee1180Random rng;
  int64_t err_sum[64] = {};
  int64_t err_sq[64] = {};
  int32_t peak = 0;
  for (int b = 0; b < kBlocks; ++b) {
    int32_t pixels[64];
    for (int i = 0; i < 64; ++i) pixels[i] = rng.next(c.low, c.high) * c.sign;
    int16_t coeff[64];
    forward_dct(pixels, coeff);
    int32_t expect[64];
    exact_idct(coeff, expect);
    int16_t got[64];
    std::memcpy(got, coeff, sizeof got);
    idct.fn(got);
    for (int i = 0; i < 64; ++i) {
      // The unsaturated transform's output is saturated by its consumer.
      const int32_t e = clip256(got[i]) - expect[i];
      if (idct.saturates) {
        ASSERT_EQ(got[i], clip256(got[i]));
      }
      err_sum[i] += e;
      err_sq[i] += e * e;
      peak = std::max(peak, std::abs(e));
    }
  }
  EXPECT_LE(peak, 1);
  int64_t total_sum = 0, total_sq = 0;
  for (int i = 0; i < 64; ++i) {
    EXPECT_LE(static_cast<double>(err_sq[i]) / kBlocks, 0.06) << "position " << i;
    EXPECT_LE(std::abs(static_cast<double>(err_sum[i]) / kBlocks), 0.015) << "position " << i;
    total_sum += err_sum[i];
    total_sq += err_sq[i];
  }
  EXPECT_LE(static_cast<double>(total_sq) / (64.0 * kBlocks), 0.02);
  EXPECT_LE(std::abs(static_cast<double>(total_sum) / (64.0 * kBlocks)), 0.0015);
}

const AccuracyCase kRanges[] = {
    {256, 255, 1}, {256, 255, -1}, {5, 5, 1}, {5, 5, -1}, {300, 300, 1}, {300, 300, -1},
};

INSTANTIATE_TEST_SUITE_P(
    AllTransforms, Ieee1180, ::testing::Combine(::testing::Range(0, 3), ::testing::ValuesIn(kRanges)),
    [](const ::testing::TestParamInfo<Ieee1180::ParamType>& info) {
      const AccuracyCase c = std::get<1>(info.param);
      return std::string(kIdcts[std::get<0>(info.param)].name) + "_L" + std::to_string(c.low) +
             "_H" + std::to_string(c.high) + (c.sign > 0 ? "_pos" : "_neg");
    });

TEST(Idct, ZeroInGivesZeroOut) {
  for (const NamedIdct& idct : kIdcts) {
    int16_t block[64] = {};
    idct.fn(block);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << idct.name << " at " << i;
  }
}

TEST(Idct, DcOfEightTimesNGivesNEverywhere) {
  for (const NamedIdct& idct : kIdcts)
    for (int n = -255; n <= 255; ++n) {
      int16_t block[64] = {};
      block[0] = static_cast<int16_t>(8 * n);
      idct.fn(block);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], n) << idct.name << " n=" << n;
    }
}

TEST(Idct, Int13bitDcOnlyRounding) {
  for (int d = -2048; d <= 2047; ++d) {
    int16_t block[64] = {};
    block[0] = static_cast<int16_t>(d);
    idct_int_13bit(block);
    const int expect = clip256(d >= 0 ? (d + 4) >> 3 : -((4 - d) >> 3));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], expect) << "d=" << d;
  }
}

TEST(Idct, LargestDcSaturatesOnlyInSaturatingTransforms) {
  for (const NamedIdct& idct : kIdcts) {
    int16_t block[64] = {};
    block[0] = 2047;
    idct.fn(block);
    const int expect = idct.saturates ? 255 : 256;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], expect) << idct.name;
  }
}

TEST(Idct, RowTablesHoldTheCheckValues) {
  const int32_t* a = idct_row_table(0);
  // e0 = c4 c2 c4 c6, o0 = c1 c3 c5 c7 of table A.
  EXPECT_EQ(a[0], 16384);
  EXPECT_EQ(a[1], 21407);
  EXPECT_EQ(a[3], 8867);
  EXPECT_EQ(a[16], 22725);
  EXPECT_EQ(a[17], 19266);
  EXPECT_EQ(a[18], 12873);
  EXPECT_EQ(a[19], 4520);
  EXPECT_EQ(a[6], -16384);  // e1: c4 c6 -c4 -c2
  EXPECT_EQ(a[7], -21407);
  EXPECT_EQ(idct_row_table(1)[0], 22725);
  EXPECT_EQ(idct_row_table(2)[0], 21407);
  EXPECT_EQ(idct_row_table(3)[0], 19266);
  const int expect_rows[8] = {0, 1, 2, 3, 0, 3, 2, 1};
  for (int r = 0; r < 8; ++r) EXPECT_EQ(idct_row_table_of_row(r), idct_row_table(expect_rows[r]));
  EXPECT_DOUBLE_EQ(idct_basis(0, 5), 0.3535533905932738);
}

// Coefficients that no valid stream produces must still be transformed without undefined
// behaviour (the sanitizers watch), and the saturating transforms stay within -256..255.
TEST(Idct, HostileCoefficientsAreSafe) {
  std::mt19937 rng(1180);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int b = 0; b < 3000; ++b) {
    int16_t input[64];
    const int kind = b % 4;
    for (int i = 0; i < 64; ++i) {
      if (kind == 0) input[i] = 32767;
      else if (kind == 1) input[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767);
      else if (kind == 2) input[i] = -32768;
      else input[i] = static_cast<int16_t>(any(rng));
    }
    for (const NamedIdct& idct : kIdcts) {
      int16_t block[64];
      std::memcpy(block, input, sizeof block);
      idct.fn(block);
      if (idct.saturates) {
        for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], clip256(block[i])) << idct.name;
      }
    }
  }
}

// Plain 32-bit transcriptions of the two integer transforms. On the blocks of real streams
// (here the IEEE 1180 blocks of every range) no 32-bit intermediate overflows, and the
// transforms, which compute wider so that no input at all overflows, must give exactly the
// same samples.
namespace plain32 {

void rows_cols(int16_t* b) {
  for (int r = 0; r < 8; ++r) {
    const int32_t* t = idct_row_table_of_row(r);
    int16_t* x = b + 8 * r;
    int32_t y[8];
    for (int k = 0; k < 4; ++k) {
      const int32_t e = x[0] * t[4 * k] + x[2] * t[4 * k + 1] + x[4] * t[4 * k + 2] + x[6] * t[4 * k + 3];
      const int32_t o = x[1] * t[16 + 4 * k] + x[3] * t[17 + 4 * k] + x[5] * t[18 + 4 * k] + x[7] * t[19 + 4 * k];
      y[k] = (e + o + 1024) >> 11;
      y[7 - k] = (e - o + 1024) >> 11;
    }
    for (int k = 0; k < 8; ++k) x[k] = static_cast<int16_t>(y[k]);
  }
  auto mul = [](int32_t a, int32_t k) { return (a * k) >> 16; };
  for (int c = 0; c < 8; ++c) {
    int16_t* col = b + c;
    const int32_t x0 = col[0], x1 = col[8], x2 = col[16], x3 = col[24], x4 = col[32], x5 = col[40],
                  x6 = col[48], x7 = col[56];
    const int32_t tp17 = x1 + mul(x7, 13036), tm17 = mul(x1, 13036) - x7;
    const int32_t tp35 = mul(x5, 43790) + x3, tm35 = x5 - mul(x3, 43790);
    const int32_t b0 = tp17 + tp35 + 1, t1 = tp17 - tp35, b3 = tm17 + tm35, t2 = tm17 - tm35 + 1;
    const int32_t b1 = mul(t1 + t2, 46341) | 1, b2 = mul(t1 - t2, 46341) | 1;
    const int32_t tp04 = x0 + x4, tm04 = x0 - x4, tp26 = x2 + mul(x6, 27146), tm26 = mul(x2, 27146) - x6;
    const int32_t a0 = tp04 + tp26, a3 = tp04 - tp26, a1 = tm04 + tm26, a2 = tm04 - tm26;
    const int32_t out[8] = {(a0 + b0 + 32) >> 6, (a1 + b1 + 32) >> 6, (a2 + b2 + 31) >> 6,
                            (a3 + b3 + 31) >> 6, (a3 - b3 + 31) >> 6, (a2 - b2 + 31) >> 6,
                            (a1 - b1 + 32) >> 6, (a0 - b0 + 32) >> 6};
    for (int k = 0; k < 8; ++k) col[8 * k] = static_cast<int16_t>(out[k]);
  }
}

void sums13(const int32_t x[8], int32_t out[8]) {
  int32_t z1 = (x[2] + x[6]) * 4433;
  const int32_t tmp2 = z1 - 15137 * x[6], tmp3 = z1 + 6270 * x[2];
  const int32_t tmp0 = (x[0] + x[4]) * 8192, tmp1 = (x[0] - x[4]) * 8192;
  const int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  int32_t p0 = x[7], p1 = x[5], p2 = x[3], p3 = x[1];
  z1 = p0 + p3;
  int32_t z2 = p1 + p2, z3 = p0 + p2, z4 = p1 + p3;
  const int32_t z5 = (z3 + z4) * 9633;
  p0 *= 2446, p1 *= 16819, p2 *= 25172, p3 *= 12299;
  z1 *= -7373, z2 *= -20995, z3 *= -16069, z4 *= -3196;
  z3 += z5, z4 += z5;
  p0 += z1 + z3, p1 += z2 + z4, p2 += z2 + z3, p3 += z1 + z4;
  const int32_t o[8] = {tmp10 + p3, tmp11 + p2, tmp12 + p1, tmp13 + p0,
                        tmp13 - p0, tmp12 - p1, tmp11 - p2, tmp10 - p3};
  for (int k = 0; k < 8; ++k) out[k] = o[k];
}

void int13(int16_t* b) {
  int32_t ws[64];
  for (int r = 0; r < 8; ++r) {
    int32_t x[8], out[8];
    bool ac = false;
    for (int k = 0; k < 8; ++k) x[k] = b[8 * r + k], ac = ac || (k > 0 && x[k] != 0);
    if (!ac) {
      for (int k = 0; k < 8; ++k) ws[8 * r + k] = x[0] * 16;
      continue;
    }
    sums13(x, out);
    for (int k = 0; k < 8; ++k) ws[8 * r + k] = (out[k] + 256) >> 9;
  }
  for (int c = 0; c < 8; ++c) {
    int32_t x[8], out[8];
    bool ac = false;
    for (int k = 0; k < 8; ++k) x[k] = ws[8 * k + c], ac = ac || (k > 0 && x[k] != 0);
    if (!ac) {
      const int32_t v = (x[0] >= 0 ? x[0] + 64 : x[0] - 64) / 128;
      for (int k = 0; k < 8; ++k) b[8 * k + c] = static_cast<int16_t>(clip256(v));
      continue;
    }
    sums13(x, out);
    for (int k = 0; k < 8; ++k) b[8 * k + c] = static_cast<int16_t>(clip256((out[k] + 0x80000) >> 20));
  }
}

}  // namespace plain32

TEST(Idct, WideArithmeticGivesThe32BitResults) {
  for (const AccuracyCase& c : kRanges) {
    Ieee1180Random rng;
    for (int b = 0; b < 2000; ++b) {
      int32_t pixels[64];
      for (int i = 0; i < 64; ++i) pixels[i] = rng.next(c.low, c.high) * c.sign;
      int16_t coeff[64];
      forward_dct(pixels, coeff);
      int16_t a[64], e[64];
      std::memcpy(a, coeff, sizeof a);
      std::memcpy(e, coeff, sizeof e);
      idct_int_rows_cols(a);
      plain32::rows_cols(e);
      ASSERT_EQ(std::memcmp(a, e, sizeof a), 0) << "rows_cols, block " << b;
      std::memcpy(a, coeff, sizeof a);
      std::memcpy(e, coeff, sizeof e);
      idct_int_13bit(a);
      plain32::int13(e);
      ASSERT_EQ(std::memcmp(a, e, sizeof a), 0) << "13bit, block " << b;
    }
  }
}

// Random blocks of every shape the block layer makes (sparse, DC-only with and without the
// mismatch bit in F[63], dense, the 12-bit extremes whose row sums wrap in 16 bits, dense with
// small values whose row outputs lie about the bound of the 16-bit column pass, an intra
// block's shape: a DC of any size over such small values), and 16-bit values beyond that
// range: shape k of kBlockShapes.
constexpr int kBlockShapes = 8;

class RandomBlocks {
 public:
  explicit RandomBlocks(uint32_t seed) : rng_(seed) {}
  // Block shape `shape`; `variant` varies the count, the zero rows and the magnitudes.
  void make(int shape, int variant, int16_t input[64]) {
    std::uniform_int_distribution<int> coefficient(-2048, 2047), any(-32768, 32767), position(0, 63);
    std::fill_n(input, 64, int16_t{0});
    switch (shape) {
      case 0:  // a few coefficients
        for (int k = 0, n = 1 + variant % 5; k < n; ++k) input[position(rng_)] = static_cast<int16_t>(coefficient(rng_));
        break;
      case 1:  // DC only, perhaps with the mismatch correction
        input[0] = static_cast<int16_t>(coefficient(rng_));
        if (variant % 12 == 1) input[63] = static_cast<int16_t>(rng_() % 2 ? 1 : -1);
        break;
      case 2:  // dense
        for (int i = 0; i < 64; ++i) input[i] = static_cast<int16_t>(coefficient(rng_));
        break;
      case 3:  // the extremes
        for (int i = 0; i < 64; ++i) input[i] = static_cast<int16_t>(rng_() % 3 == 0 ? 0 : rng_() % 2 ? 2047 : -2048);
        break;
      case 4:  // whole rows or columns zero
        for (int i = 0; i < 64; ++i)
          if ((((variant / 6) & 0xFF) & (1 << (i % 8 == 0 ? i / 8 : i % 8))) != 0)
            input[i] = static_cast<int16_t>(coefficient(rng_));
        break;
      case 5: {  // dense and small: magnitudes 32 .. 512
        const int limit = 32 << (variant % 5);
        std::uniform_int_distribution<int> small(-limit, limit);
        for (int i = 0; i < 64; ++i) input[i] = static_cast<int16_t>(small(rng_));
        break;
      }
      case 6: {  // a DC of any size, the first row's results far beyond the others, over small values
        const int limit = 32 << (variant % 5);
        std::uniform_int_distribution<int> small(-limit, limit);
        for (int i = 1; i < 64; ++i) input[i] = static_cast<int16_t>(variant % 3 == 0 || i < 8 ? small(rng_) : 0);
        input[0] = static_cast<int16_t>(coefficient(rng_));
        break;
      }
      default:  // beyond the block layer's range
        for (int k = 0; k < 8; ++k) input[position(rng_)] = static_cast<int16_t>(any(rng_));
        break;
    }
  }

 private:
  std::mt19937 rng_;
};

// The installed transform against its plain 64-bit form on random blocks of every shape.
TEST(Idct, RowsColsMatchesItsPlainForm) {
  RandomBlocks blocks(2107);
  for (int b = 0; b < 60000; ++b) {
    int16_t input[64];
    blocks.make(b % kBlockShapes, b / kBlockShapes, input);
    int16_t fast[64], plain[64];
    std::memcpy(fast, input, sizeof fast);
    std::memcpy(plain, input, sizeof plain);
    idct_int_rows_cols(fast);
    idct_int_rows_cols_plain(plain);
    ASSERT_EQ(std::memcmp(fast, plain, sizeof fast), 0) << "block " << b;
  }
}

// The paired transforms (the one that picks its way by the processor, and the one installed
// for this processor, if any) against the plain form on each block, for every two shapes.
TEST(Idct, PairMatchesThePlainFormOnEachBlock) {
  struct NamedPair {
    const char* name;
    IdctPairFn fn;
  };
  std::vector<NamedPair> pairs = {{"rows_cols_pair", idct_int_rows_cols_pair}};
  if (IdctPairFn installed = idct_pair_for(idct_int_rows_cols)) pairs.push_back({"installed pair", installed});
  RandomBlocks blocks(2108);
  for (const NamedPair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    for (int b = 0; b < 40000; ++b) {
      const int shape_a = b % kBlockShapes, shape_b = (b / kBlockShapes) % kBlockShapes;
      int16_t input_a[64], input_b[64];
      blocks.make(shape_a, b / kBlockShapes, input_a);
      blocks.make(shape_b, b / (kBlockShapes * kBlockShapes), input_b);
      int16_t a[64], b_out[64], plain_a[64], plain_b[64];
      std::memcpy(a, input_a, sizeof a);
      std::memcpy(b_out, input_b, sizeof b_out);
      std::memcpy(plain_a, input_a, sizeof plain_a);
      std::memcpy(plain_b, input_b, sizeof plain_b);
      pair.fn(a, b_out);
      idct_int_rows_cols_plain(plain_a);
      idct_int_rows_cols_plain(plain_b);
      ASSERT_EQ(std::memcmp(a, plain_a, sizeof a), 0) << "pair " << b << ", first block, shapes " << shape_a << " " << shape_b;
      ASSERT_EQ(std::memcmp(b_out, plain_b, sizeof b_out), 0) << "pair " << b << ", second block, shapes " << shape_a << " " << shape_b;
    }
  }
}

// The transform-and-put forms (the plain one, and the one installed for this processor, if
// any) against the plain transform followed by the plain block store, for every two shapes,
// intra and predicted, frame and field row order, on samples that start random: the samples a
// pair writes, and that it writes no others.
TEST(Idct, PairPutMatchesThePlainTransformThenStore) {
  struct NamedPut {
    const char* name;
    IdctPairPutFn fn;
  };
  std::vector<NamedPut> puts = {{"plain", idct_int_rows_cols_pair_put_plain}};
  if (IdctPairPutFn installed = idct_pair_put_for(idct_int_rows_cols)) puts.push_back({"installed", installed});
  // Block pairs of one 4:2:0 macroblock: the two luma blocks of a row or of a column, the two
  // chroma blocks, and a luma block with a chroma block (whose rows follow one another even
  // when the luma rows are interleaved, so that the two steps differ).
  constexpr int kPairs[][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {4, 5}, {3, 4}, {1, 5}};
  constexpr int kPairCount = sizeof kPairs / sizeof kPairs[0];
  constexpr int kSize = 16;
  PictureBuffer* expected = picture_new(kSize, kSize);
  PictureBuffer* actual = picture_new(kSize, kSize);
  ASSERT_NE(expected, nullptr);
  ASSERT_NE(actual, nullptr);
  auto wa = std::make_unique<DecoderWorkArea>();
  wa->chroma_format = 1;
  wa->picture_structure = 3;
  RandomBlocks blocks(2109);
  std::mt19937 rng(2110);
  for (const NamedPut& put : puts) {
    SCOPED_TRACE(put.name);
    for (int b = 0; b < 20000; ++b) {
      const int shape_a = b % kBlockShapes, shape_b = (b / kBlockShapes) % kBlockShapes;
      const int* pair = kPairs[(b / 3) % kPairCount];
      wa->intra = b % 2;
      wa->dct_type = (b / 2) % 2;
      int16_t a[64], b_block[64];
      blocks.make(shape_a, b / kBlockShapes, a);
      blocks.make(shape_b, b / (kBlockShapes * kBlockShapes), b_block);
      for (uint8_t* plane : {expected->y, expected->cb, expected->cr})
        for (int i = 0; i < kSize * kSize; ++i) plane[i] = static_cast<uint8_t>(rng());
      std::memcpy(actual->y, expected->y, kSize * kSize);
      std::memcpy(actual->cb, expected->cb, kSize * kSize);
      std::memcpy(actual->cr, expected->cr, kSize * kSize);
      int16_t plain_a[64], plain_b[64];
      std::memcpy(plain_a, a, sizeof a);
      std::memcpy(plain_b, b_block, sizeof b_block);
      idct_int_rows_cols_plain(plain_a);
      idct_int_rows_cols_plain(plain_b);
      store_block_plain(plain_a, expected, wa.get(), 0, 0, pair[0]);
      store_block_plain(plain_b, expected, wa.get(), 0, 0, pair[1]);
      // Block i's first sample and row step: luma rows interleaved with the other block of
      // their column when the macroblock is coded by field; chroma blocks at the top left of
      // their planes, whose rows are as long as the luma rows.
      auto target = [&](int i) {
        if (i >= 4) return BlockTarget{i == 4 ? actual->cb : actual->cr, kSize};
        const int row = i < 2 ? 0 : wa->dct_type ? 1 : 8;
        return BlockTarget{actual->y + row * kSize + 8 * (i & 1), wa->dct_type ? 2 * kSize : kSize};
      };
      put.fn(a, b_block, target(pair[0]), target(pair[1]), !wa->intra);
      ASSERT_TRUE(std::memcmp(actual->y, expected->y, kSize * kSize) == 0 &&
                  std::memcmp(actual->cb, expected->cb, kSize * kSize) == 0 &&
                  std::memcmp(actual->cr, expected->cr, kSize * kSize) == 0)
          << "pair " << b << ", blocks " << pair[0] << " " << pair[1] << ", shapes " << shape_a << " " << shape_b
          << (wa->intra ? ", intra" : ", predicted") << (wa->dct_type ? ", field rows" : ", frame rows");
    }
  }
  picture_release(expected);
  picture_release(actual);
}

// The single-block put against the plain transform and store, on blocks of every shape and on
// first rows alone whose row results pass the 16-bit range (which the short first-row way must
// hand to the plain transform), onto every block place of a 4:2:0 macroblock.
TEST(Idct, PutMatchesThePlainTransformThenStore) {
  struct NamedPut {
    const char* name;
    IdctPutFn fn;
  };
  const NamedPut puts[] = {{"plain", idct_int_rows_cols_put_plain}, {"installed", idct_put_for(idct_int_rows_cols)}};
  ASSERT_NE(puts[1].fn, nullptr);
  constexpr int kSize = 16;
  PictureBuffer* expected = picture_new(kSize, kSize);
  PictureBuffer* actual = picture_new(kSize, kSize);
  ASSERT_NE(expected, nullptr);
  ASSERT_NE(actual, nullptr);
  auto wa = std::make_unique<DecoderWorkArea>();
  wa->chroma_format = 1;
  wa->picture_structure = 3;
  // A first row of 12-bit extremes with the signs of row table A (or the opposite signs),
  // whose first result passes 32767: shape kBlockShapes.
  auto wrapping_first_row = [](int variant, int16_t input[64]) {
    const int32_t* t = idct_row_table_of_row(0);
    std::fill_n(input, 64, int16_t{0});
    const bool positive = variant % 2 == 0;
    for (int n = 0; n < 4; ++n) {
      input[2 * n] = static_cast<int16_t>((t[n] >= 0) == positive ? 2047 : -2048);
      input[2 * n + 1] = static_cast<int16_t>((t[16 + n] >= 0) == positive ? 2047 : -2048);
    }
  };
  RandomBlocks blocks(2111);
  std::mt19937 rng(2112);
  for (const NamedPut& put : puts) {
    SCOPED_TRACE(put.name);
    for (int b = 0; b < 20000; ++b) {
      const int shape = b % (kBlockShapes + 1);
      const int place = (b / 3) % 6;
      wa->intra = b % 2;
      wa->dct_type = (b / 2) % 2;
      int16_t block[64];
      if (shape == kBlockShapes)
        wrapping_first_row(b / kBlockShapes, block);
      else
        blocks.make(shape, b / kBlockShapes, block);
      for (uint8_t* plane : {expected->y, expected->cb, expected->cr})
        for (int i = 0; i < kSize * kSize; ++i) plane[i] = static_cast<uint8_t>(rng());
      std::memcpy(actual->y, expected->y, kSize * kSize);
      std::memcpy(actual->cb, expected->cb, kSize * kSize);
      std::memcpy(actual->cr, expected->cr, kSize * kSize);
      int16_t plain[64];
      std::memcpy(plain, block, sizeof block);
      idct_int_rows_cols_plain(plain);
      store_block_plain(plain, expected, wa.get(), 0, 0, place);
      BlockTarget target;
      if (place >= 4) {
        target = BlockTarget{place == 4 ? actual->cb : actual->cr, kSize};
      } else {
        const int row = place < 2 ? 0 : wa->dct_type ? 1 : 8;
        target = BlockTarget{actual->y + row * kSize + 8 * (place & 1), wa->dct_type ? 2 * kSize : kSize};
      }
      put.fn(block, target, !wa->intra);
      ASSERT_TRUE(std::memcmp(actual->y, expected->y, kSize * kSize) == 0 &&
                  std::memcmp(actual->cb, expected->cb, kSize * kSize) == 0 &&
                  std::memcmp(actual->cr, expected->cr, kSize * kSize) == 0)
          << "block " << b << ", place " << place << ", shape " << shape << (wa->intra ? ", intra" : ", predicted")
          << (wa->dct_type ? ", field rows" : ", frame rows");
    }
  }
  picture_release(expected);
  picture_release(actual);
}

TEST(Idct, PairedFormOnlyForTheRowsColsTransform) {
  EXPECT_EQ(idct_pair_for(idct_reference), nullptr);
  EXPECT_EQ(idct_pair_for(idct_int_13bit), nullptr);
  EXPECT_EQ(idct_pair_for(idct_int_rows_cols_plain), nullptr);
  EXPECT_EQ(idct_pair_for(idct_int_rows_cols) != nullptr, simd_level() >= kSimdAvx2);
  EXPECT_EQ(idct_pair_put_for(idct_reference), nullptr);
  EXPECT_EQ(idct_pair_put_for(idct_int_rows_cols_plain), nullptr);
  EXPECT_EQ(idct_pair_put_for(idct_int_rows_cols) != nullptr, simd_level() >= kSimdAvx2);
  EXPECT_EQ(idct_put_for(idct_reference), nullptr);
  EXPECT_EQ(idct_put_for(idct_int_rows_cols_plain), nullptr);
}

// Rows whose results pass the 16-bit range: 12-bit extremes with the signs of a row table, so
// that every product of one output adds up. The plain transform keeps the low 16 bits of each
// such result; the installed one must give the same, whether the row is alone in the block
// (its short way) or among others.
TEST(Idct, RowsColsMatchesItsPlainFormWhereRowResultsWrap) {
  struct Case {
    const char* name;
    int row;           // the row filled
    int sign;          // 1: 2047 with the signs of the row's table, -1: the opposite signs
    bool other_rows;   // a small value in every other row as well
  };
  const Case cases[] = {
      {"first row alone", 0, 1, false},  {"first row alone, negated", 0, -1, false},
      {"second row alone", 1, 1, false}, {"last row alone", 7, -1, false},
      {"first row among others", 0, 1, true}, {"fourth row among others", 3, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t* t = idct_row_table_of_row(c.row);
    int16_t input[64] = {};
    if (c.other_rows)
      for (int r = 0; r < 8; ++r) input[8 * r + r] = 5;
    // Output 0 is the sum of e_0 (factors t[0..3] of x0, x2, x4, x6) and o_0 (t[16..19] of x1,
    // x3, x5, x7).
    auto extreme = [&](int32_t factor) { return static_cast<int16_t>((factor >= 0) == (c.sign > 0) ? 2047 : -2048); };
    int64_t sum = 1024;
    for (int n = 0; n < 4; ++n) {
      input[8 * c.row + 2 * n] = extreme(t[n]);
      input[8 * c.row + 2 * n + 1] = extreme(t[16 + n]);
      sum += int64_t{input[8 * c.row + 2 * n]} * t[n] + int64_t{input[8 * c.row + 2 * n + 1]} * t[16 + n];
    }
    ASSERT_GT(std::abs(sum >> 11), 32767) << "the row's first result must pass the 16-bit range";
    int16_t fast[64], plain[64];
    std::memcpy(fast, input, sizeof fast);
    std::memcpy(plain, input, sizeof plain);
    idct_int_rows_cols(fast);
    idct_int_rows_cols_plain(plain);
    EXPECT_EQ(std::memcmp(fast, plain, sizeof fast), 0);
    // Through the pair, in either place, beside a block the pair could take on its own.
    for (int place = 0; place < 2; ++place) {
      int16_t wrapping[64], small[64] = {}, small_plain[64] = {};
      std::memcpy(wrapping, input, sizeof wrapping);
      small[0] = small_plain[0] = 40;
      small[9] = small_plain[9] = -3;
      if (place == 0)
        idct_int_rows_cols_pair(wrapping, small);
      else
        idct_int_rows_cols_pair(small, wrapping);
      idct_int_rows_cols_plain(small_plain);
      EXPECT_EQ(std::memcmp(wrapping, plain, sizeof wrapping), 0) << "pair, place " << place;
      EXPECT_EQ(std::memcmp(small, small_plain, sizeof small), 0) << "pair, place " << place;
    }
  }
}

TEST(Idct, ChoiceSelectsTransform) {
  EXPECT_EQ(idct_by_choice(0), &idct_reference);
  EXPECT_EQ(idct_by_choice(1), &idct_int_13bit);
  EXPECT_EQ(idct_by_choice(2), &idct_int_rows_cols);
  EXPECT_EQ(idct_by_choice(-7), &idct_int_rows_cols);
}

}  // namespace
