// Inverse DCTs. The plain integer transforms are computed in 64-bit arithmetic: for every
// block the block layer can produce (coefficients within -2048..2047) each intermediate value
// fits in 32 bits, so the results are those of 32-bit arithmetic, while arbitrary 16-bit input
// cannot overflow. The installed idct_int_rows_cols computes such blocks in 32 bits and hands
// any other block to the plain transform, so its results are the plain ones for every input.
#include "decode/idct.h"

#include "platform/cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

struct BasisTable {
  double c[8][8];
  BasisTable() {
    for (int k = 0; k < 8; ++k) {
      const double ck = k == 0 ? std::sqrt(0.5) : 1.0;
      for (int n = 0; n < 8; ++n) c[k][n] = ck / 2.0 * std::cos((2 * n + 1) * k * kPi / 16.0);
    }
  }
};

struct RowTables {
  int32_t t[4][32];
  RowTables() {
    static const int kM[4] = {4, 1, 2, 3};  // A, B, C, D
    for (int i = 0; i < 4; ++i) {
      int32_t c[8];
      for (int k = 1; k < 8; ++k)
        c[k] = static_cast<int32_t>(
            std::lround(32768.0 * std::cos(k * kPi / 16.0) * std::cos(kM[i] * kPi / 16.0)));
      const int32_t v[32] = {
          c[4], c[2],  c[4],  c[6],   // e0
          c[4], c[6],  -c[4], -c[2],  // e1
          c[4], -c[6], -c[4], c[2],   // e2
          c[4], -c[2], c[4],  -c[6],  // e3
          c[1], c[3],  c[5],  c[7],   // o0
          c[3], -c[7], -c[1], -c[5],  // o1
          c[5], -c[1], c[7],  c[3],   // o2
          c[7], -c[5], c[3],  -c[1],  // o3
      };
      for (int j = 0; j < 32; ++j) t[i][j] = v[j];
    }
  }
};

// Built once at start-up, before any decoder exists.
const BasisTable kBasis;
const RowTables kRowTables;

inline const BasisTable& basis() { return kBasis; }
inline const RowTables& row_tables() { return kRowTables; }

inline int16_t saturate_256(int64_t v) {
  return static_cast<int16_t>(v < -256 ? -256 : (v > 255 ? 255 : v));
}

}  // namespace

double idct_basis(int k, int n) { return basis().c[k][n]; }

const int32_t* idct_row_table(int i) { return row_tables().t[i]; }

const int32_t* idct_row_table_of_row(int r) {
  static const int kTableOfRow[8] = {0, 1, 2, 3, 0, 3, 2, 1};
  return row_tables().t[kTableOfRow[r]];
}

void idct_reference(int16_t* block) {
  const double (*c)[8] = basis().c;
  double tmp[8][8];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double s = 0.0;
      for (int k = 0; k < 8; ++k) s += c[k][j] * block[8 * i + k];
      tmp[i][j] = s;
    }
  }
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      double s = 0.0;
      for (int k = 0; k < 8; ++k) s += c[k][i] * tmp[k][j];
      block[8 * i + j] = saturate_256(static_cast<int64_t>(std::floor(s + 0.5)));
    }
  }
}

namespace {

// The even and odd parts shared by both passes of idct_int_13bit; out[k] is the k-th sum
// before rounding and scaling.
inline void idct13_butterfly(const int64_t x[8], int64_t out[8]) {
  int64_t z1 = (x[2] + x[6]) * 4433;
  const int64_t tmp2 = z1 - 15137 * x[6];
  const int64_t tmp3 = z1 + 6270 * x[2];
  const int64_t tmp0 = (x[0] + x[4]) * 8192;
  const int64_t tmp1 = (x[0] - x[4]) * 8192;
  const int64_t tmp10 = tmp0 + tmp3;
  const int64_t tmp13 = tmp0 - tmp3;
  const int64_t tmp11 = tmp1 + tmp2;
  const int64_t tmp12 = tmp1 - tmp2;

  int64_t p0 = x[7], p1 = x[5], p2 = x[3], p3 = x[1];
  z1 = p0 + p3;
  int64_t z2 = p1 + p2;
  int64_t z3 = p0 + p2;
  int64_t z4 = p1 + p3;
  const int64_t z5 = (z3 + z4) * 9633;
  p0 *= 2446;
  p1 *= 16819;
  p2 *= 25172;
  p3 *= 12299;
  z1 *= -7373;
  z2 *= -20995;
  z3 *= -16069;
  z4 *= -3196;
  z3 += z5;
  z4 += z5;
  p0 += z1 + z3;
  p1 += z2 + z4;
  p2 += z2 + z3;
  p3 += z1 + z4;

  out[0] = tmp10 + p3;
  out[1] = tmp11 + p2;
  out[2] = tmp12 + p1;
  out[3] = tmp13 + p0;
  out[4] = tmp13 - p0;
  out[5] = tmp12 - p1;
  out[6] = tmp11 - p2;
  out[7] = tmp10 - p3;
}

}  // namespace

void idct_int_13bit(int16_t* block) {
  int64_t ws[64];
  for (int r = 0; r < 8; ++r) {
    const int16_t* in = block + 8 * r;
    int64_t* w = ws + 8 * r;
    if ((in[1] | in[2] | in[3] | in[4] | in[5] | in[6] | in[7]) == 0) {
      const int64_t dc = static_cast<int64_t>(in[0]) * 16;
      for (int k = 0; k < 8; ++k) w[k] = dc;
      continue;
    }
    int64_t x[8], out[8];
    for (int k = 0; k < 8; ++k) x[k] = in[k];
    idct13_butterfly(x, out);
    for (int k = 0; k < 8; ++k) w[k] = (out[k] + 256) >> 9;
  }
  for (int c = 0; c < 8; ++c) {
    int64_t x[8];
    for (int k = 0; k < 8; ++k) x[k] = ws[8 * k + c];
    if ((x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0) {
      const int64_t v = (x[0] >= 0 ? x[0] + 64 : x[0] - 64) / 128;
      const int16_t s = saturate_256(v);
      for (int k = 0; k < 8; ++k) block[8 * k + c] = s;
      continue;
    }
    int64_t out[8];
    idct13_butterfly(x, out);
    for (int k = 0; k < 8; ++k) block[8 * k + c] = saturate_256((out[k] + 0x80000) >> 20);
  }
}

void idct_row(int16_t* row, const int32_t* t) {
  const int64_t x0 = row[0], x1 = row[1], x2 = row[2], x3 = row[3];
  const int64_t x4 = row[4], x5 = row[5], x6 = row[6], x7 = row[7];
  for (int k = 0; k < 4; ++k) {
    const int64_t e = x0 * t[4 * k] + x2 * t[4 * k + 1] + x4 * t[4 * k + 2] + x6 * t[4 * k + 3];
    const int64_t o =
        x1 * t[16 + 4 * k] + x3 * t[17 + 4 * k] + x5 * t[18 + 4 * k] + x7 * t[19 + 4 * k];
    // Stored as 16-bit values (two's complement wrap, as the transform defines it).
    row[k] = static_cast<int16_t>((e + o + 1024) >> 11);
    row[7 - k] = static_cast<int16_t>((e - o + 1024) >> 11);
  }
}

namespace {

constexpr int64_t kT1 = 13036;
constexpr int64_t kT2 = 27146;
constexpr int64_t kT3 = 43790;
constexpr int64_t kC4 = 46341;

inline int64_t mul16(int64_t a, int64_t k) { return (a * k) >> 16; }

}  // namespace

void idct_column(int16_t* col) {
  const int64_t x0 = col[0], x1 = col[8], x2 = col[16], x3 = col[24];
  const int64_t x4 = col[32], x5 = col[40], x6 = col[48], x7 = col[56];

  const int64_t tp17 = x1 + mul16(x7, kT1);
  const int64_t tm17 = mul16(x1, kT1) - x7;
  const int64_t tp35 = mul16(x5, kT3) + x3;
  const int64_t tm35 = x5 - mul16(x3, kT3);

  const int64_t b0 = tp17 + tp35 + 1;
  const int64_t t1 = tp17 - tp35;
  const int64_t b3 = tm17 + tm35;
  const int64_t t2 = tm17 - tm35 + 1;
  const int64_t b1 = mul16(t1 + t2, kC4) | 1;
  const int64_t b2 = mul16(t1 - t2, kC4) | 1;

  const int64_t tp04 = x0 + x4;
  const int64_t tm04 = x0 - x4;
  const int64_t tp26 = x2 + mul16(x6, kT2);
  const int64_t tm26 = mul16(x2, kT2) - x6;

  const int64_t a0 = tp04 + tp26;
  const int64_t a3 = tp04 - tp26;
  const int64_t a1 = tm04 + tm26;
  const int64_t a2 = tm04 - tm26;

  col[0] = static_cast<int16_t>((a0 + b0 + 32) >> 6);
  col[8] = static_cast<int16_t>((a1 + b1 + 32) >> 6);
  col[16] = static_cast<int16_t>((a2 + b2 + 31) >> 6);
  col[24] = static_cast<int16_t>((a3 + b3 + 31) >> 6);
  col[32] = static_cast<int16_t>((a3 - b3 + 31) >> 6);
  col[40] = static_cast<int16_t>((a2 - b2 + 31) >> 6);
  col[48] = static_cast<int16_t>((a1 - b1 + 32) >> 6);
  col[56] = static_cast<int16_t>((a0 - b0 + 32) >> 6);
}

void idct_int_rows_cols_plain(int16_t* block) {
  const RowTables& t = row_tables();
  idct_row(block + 0, t.t[0]);
  idct_row(block + 8, t.t[1]);
  idct_row(block + 16, t.t[2]);
  idct_row(block + 24, t.t[3]);
  idct_row(block + 32, t.t[0]);
  idct_row(block + 40, t.t[3]);
  idct_row(block + 48, t.t[2]);
  idct_row(block + 56, t.t[1]);
  for (int c = 0; c < 8; ++c) idct_column(block + c);
}

namespace {

// The row tables rearranged for the 32-bit transform: for row table i, even[i][n][k] is the
// factor of input 2n in e_k and odd[i][n][k] that of input 2n + 1 in o_k, so that the four
// sums of one kind are one plain loop over k.
struct RowFactors {
  int32_t even[4][4][4];
  int32_t odd[4][4][4];
  RowFactors() {
    for (int i = 0; i < 4; ++i)
      for (int n = 0; n < 4; ++n)
        for (int k = 0; k < 4; ++k) {
          even[i][n][k] = row_tables().t[i][4 * k + n];
          odd[i][n][k] = row_tables().t[i][16 + 4 * k + n];
        }
  }
};
const RowFactors kRowFactors;

constexpr int kTableOfRow[8] = {0, 1, 2, 3, 0, 3, 2, 1};
constexpr int32_t kCoefficientLimit = 2048;  // the block layer saturates to -2048..2047

// (a * k) >> 16 for the column constant C4 = 46341, exact in 32 bits for any |a| < 2^31 / 4:
// a = high * 65536 + low with low in 0..65535, and low * C4 fits in 32 unsigned bits.
inline int32_t mul_c4(int32_t a) {
  const int32_t high = a >> 16;
  const uint32_t low = static_cast<uint32_t>(a) & 0xFFFFu;
  return high * 46341 + static_cast<int32_t>((low * 46341u) >> 16);
}

// (a * k) >> 16 of a 16-bit a and a 16-bit k: the high half of a 16-bit product, which the
// compiler computes eight columns at a time.
inline int16_t mul_high(int16_t a, int16_t k) {
  return static_cast<int16_t>((int32_t{a} * int32_t{k}) >> 16);
}

// The column pass on all eight columns at once, lane c being column c. The products with T1,
// T2 and T3 are those of 16-bit values (the rows are stored as 16 bits): T3 = 43790 is
// 65536 - 21746, so (a T3) >> 16 = a + ((a (-21746)) >> 16), a value that fits in 16 bits.
// The sums are 32-bit; mul_c4 takes the C4 products exactly.
[[maybe_unused]] void columns_32(int16_t* block) {
  int16_t x[8][8];
  std::memcpy(x, block, sizeof x);
  int16_t m1[8], m7[8], m3[8], m5[8], m2[8], m6[8];
  for (int c = 0; c < 8; ++c) {
    m1[c] = mul_high(x[1][c], 13036);
    m7[c] = mul_high(x[7][c], 13036);
    m3[c] = static_cast<int16_t>(x[3][c] + mul_high(x[3][c], -21746));
    m5[c] = static_cast<int16_t>(x[5][c] + mul_high(x[5][c], -21746));
    m2[c] = mul_high(x[2][c], 27146);
    m6[c] = mul_high(x[6][c], 27146);
  }
  for (int c = 0; c < 8; ++c) {
    const int32_t tp17 = x[1][c] + m7[c];
    const int32_t tm17 = m1[c] - x[7][c];
    const int32_t tp35 = m5[c] + x[3][c];
    const int32_t tm35 = x[5][c] - m3[c];
    const int32_t b0 = tp17 + tp35 + 1;
    const int32_t t1 = tp17 - tp35;
    const int32_t b3 = tm17 + tm35;
    const int32_t t2 = tm17 - tm35 + 1;
    const int32_t b1 = mul_c4(t1 + t2) | 1;
    const int32_t b2 = mul_c4(t1 - t2) | 1;
    const int32_t tp04 = x[0][c] + x[4][c];
    const int32_t tm04 = x[0][c] - x[4][c];
    const int32_t tp26 = x[2][c] + m6[c];
    const int32_t tm26 = m2[c] - x[6][c];
    const int32_t a0 = tp04 + tp26;
    const int32_t a3 = tp04 - tp26;
    const int32_t a1 = tm04 + tm26;
    const int32_t a2 = tm04 - tm26;
    block[c] = static_cast<int16_t>((a0 + b0 + 32) >> 6);
    block[8 + c] = static_cast<int16_t>((a1 + b1 + 32) >> 6);
    block[16 + c] = static_cast<int16_t>((a2 + b2 + 31) >> 6);
    block[24 + c] = static_cast<int16_t>((a3 + b3 + 31) >> 6);
    block[32 + c] = static_cast<int16_t>((a3 - b3 + 31) >> 6);
    block[40 + c] = static_cast<int16_t>((a2 - b2 + 31) >> 6);
    block[48 + c] = static_cast<int16_t>((a1 - b1 + 32) >> 6);
    block[56 + c] = static_cast<int16_t>((a0 - b0 + 32) >> 6);
  }
}

// The column pass when only row 0 holds values: with x1..x7 zero the column formulas leave
// b0 = 1, b1 = 1, b2 = -1, b3 = 0 and a0..a3 = x0.
void columns_first_row(int16_t* block) {
  static constexpr int32_t kAdd[8] = {33, 33, 30, 31, 31, 32, 31, 31};
  int32_t x0[8];
  for (int c = 0; c < 8; ++c) x0[c] = block[c];
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) block[8 * r + c] = static_cast<int16_t>((x0[c] + kAdd[r]) >> 6);
}


#if defined(__SSE2__)

// The row tables as pairs of 16-bit factors for _mm_madd_epi16 (every factor is below 2^15):
// lane k of pairs[i][0] is (factor of x0, of x2) in e_k, pairs[i][1] (x4, x6) in e_k,
// pairs[i][2] (x1, x3) in o_k and pairs[i][3] (x5, x7) in o_k.
struct alignas(16) RowPairs {
  int16_t pairs[4][4][8];
  RowPairs() {
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k)
        for (int h = 0; h < 2; ++h) {
          pairs[i][0][2 * k + h] = static_cast<int16_t>(kRowFactors.even[i][h][k]);
          pairs[i][1][2 * k + h] = static_cast<int16_t>(kRowFactors.even[i][2 + h][k]);
          pairs[i][2][2 * k + h] = static_cast<int16_t>(kRowFactors.odd[i][h][k]);
          pairs[i][3][2 * k + h] = static_cast<int16_t>(kRowFactors.odd[i][2 + h][k]);
        }
  }
};
const RowPairs kRowPairs;

// One row with table t, from and into a register: the four products of each sum by two
// multiply-adds of pairs. The sums are exact integers, so their order does not change them.
// The results are packed with saturation, which equals the plain transform's 16-bit store
// wherever a result lies within -32768..32767; a lane at either end may have been saturated,
// and the caller hands such a block to the plain transform.
inline __m128i row_sse2(__m128i x, int t) {
  const __m128i* w = reinterpret_cast<const __m128i*>(kRowPairs.pairs[t]);
  // 32-bit lanes (x0 x2) (x1 x3) (x4 x6) (x5 x7).
  x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
  x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
  const __m128i x02 = _mm_shuffle_epi32(x, 0x00), x13 = _mm_shuffle_epi32(x, 0x55);
  const __m128i x46 = _mm_shuffle_epi32(x, 0xAA), x57 = _mm_shuffle_epi32(x, 0xFF);
  const __m128i e = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(x02, w[0]), _mm_madd_epi16(x46, w[1])),
                                  _mm_set1_epi32(1024));
  const __m128i o = _mm_add_epi32(_mm_madd_epi16(x13, w[2]), _mm_madd_epi16(x57, w[3]));
  const __m128i first = _mm_srai_epi32(_mm_add_epi32(e, o), 11);
  // Outputs 7 - k, reversed into places 4..7.
  const __m128i last = _mm_shuffle_epi32(_mm_srai_epi32(_mm_sub_epi32(e, o), 11), _MM_SHUFFLE(0, 1, 2, 3));
  return _mm_packs_epi32(first, last);
}

// The low 16 bits of each 32-bit lane, sign-extended: what a store as int16_t keeps.
inline __m128i wrap_16(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

// Lanes of 16-bit values widened to 32 bits: the first four, the last four.
inline __m128i widen_low(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i widen_high(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

// mul_c4 on four 32-bit lanes: high * 46341 as high * (46341 - 65536) + high * 65536 (the low
// half of each lane of 46341 read as a signed factor is 46341 - 65536, its high half 0), and
// the unsigned high product of low and 46341.
inline __m128i mul_c4_sse2(__m128i a) {
  const __m128i high = _mm_srai_epi32(a, 16);
  const __m128i by_high = _mm_madd_epi16(high, _mm_set1_epi32(46341));
  const __m128i high_part = _mm_and_si128(a, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u)));
  const __m128i by_low = _mm_mulhi_epu16(a, _mm_set1_epi32(46341));
  return _mm_add_epi32(_mm_add_epi32(by_high, high_part), by_low);
}

// The column pass of columns_32 for four columns, the rows' values widened to 32 bits; the
// 16-bit products come in already made.
struct ColumnInputs {
  __m128i x0, x1, x2, x3, x4, x5, x6, x7, m1, m7, m3, m5, m2, m6;
};

inline void columns_half(const ColumnInputs& v, __m128i out[8]) {
  const __m128i one = _mm_set1_epi32(1);
  const __m128i tp17 = _mm_add_epi32(v.x1, v.m7);
  const __m128i tm17 = _mm_sub_epi32(v.m1, v.x7);
  const __m128i tp35 = _mm_add_epi32(v.m5, v.x3);
  const __m128i tm35 = _mm_sub_epi32(v.x5, v.m3);
  const __m128i b0 = _mm_add_epi32(_mm_add_epi32(tp17, tp35), one);
  const __m128i t1 = _mm_sub_epi32(tp17, tp35);
  const __m128i b3 = _mm_add_epi32(tm17, tm35);
  const __m128i t2 = _mm_add_epi32(_mm_sub_epi32(tm17, tm35), one);
  const __m128i b1 = _mm_or_si128(mul_c4_sse2(_mm_add_epi32(t1, t2)), one);
  const __m128i b2 = _mm_or_si128(mul_c4_sse2(_mm_sub_epi32(t1, t2)), one);
  const __m128i tp04 = _mm_add_epi32(v.x0, v.x4);
  const __m128i tm04 = _mm_sub_epi32(v.x0, v.x4);
  const __m128i tp26 = _mm_add_epi32(v.x2, v.m6);
  const __m128i tm26 = _mm_sub_epi32(v.m2, v.x6);
  const __m128i a0 = _mm_add_epi32(tp04, tp26);
  const __m128i a3 = _mm_sub_epi32(tp04, tp26);
  const __m128i a1 = _mm_add_epi32(tm04, tm26);
  const __m128i a2 = _mm_sub_epi32(tm04, tm26);
  const __m128i r32 = _mm_set1_epi32(32), r31 = _mm_set1_epi32(31);
  out[0] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a0, b0), r32), 6);
  out[1] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a1, b1), r32), 6);
  out[2] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a2, b2), r31), 6);
  out[3] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a3, b3), r31), 6);
  out[4] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(a3, b3), r31), 6);
  out[5] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(a2, b2), r31), 6);
  out[6] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(a1, b1), r32), 6);
  out[7] = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(a0, b0), r32), 6);
}

// columns_32 with SSE2: the 16-bit products eight columns at a time, the 32-bit sums four.
void columns_32_sse2(const __m128i x[8], int16_t* block) {
  const __m128i t1 = _mm_set1_epi16(13036), t3 = _mm_set1_epi16(-21746), t2 = _mm_set1_epi16(27146);
  const __m128i m1 = _mm_mulhi_epi16(x[1], t1), m7 = _mm_mulhi_epi16(x[7], t1);
  const __m128i m3 = _mm_add_epi16(x[3], _mm_mulhi_epi16(x[3], t3));
  const __m128i m5 = _mm_add_epi16(x[5], _mm_mulhi_epi16(x[5], t3));
  const __m128i m2 = _mm_mulhi_epi16(x[2], t2), m6 = _mm_mulhi_epi16(x[6], t2);
  __m128i low[8], high[8];
  columns_half({widen_low(x[0]), widen_low(x[1]), widen_low(x[2]), widen_low(x[3]), widen_low(x[4]),
                widen_low(x[5]), widen_low(x[6]), widen_low(x[7]), widen_low(m1), widen_low(m7),
                widen_low(m3), widen_low(m5), widen_low(m2), widen_low(m6)},
               low);
  columns_half({widen_high(x[0]), widen_high(x[1]), widen_high(x[2]), widen_high(x[3]), widen_high(x[4]),
                widen_high(x[5]), widen_high(x[6]), widen_high(x[7]), widen_high(m1), widen_high(m7),
                widen_high(m3), widen_high(m5), widen_high(m2), widen_high(m6)},
               high);
  for (int r = 0; r < 8; ++r)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r),
                     _mm_packs_epi32(wrap_16(low[r]), wrap_16(high[r])));
}

// Column inputs within -kNarrowColumnLimit..kNarrowColumnLimit - 1 keep every sum of the
// column pass within 16 bits (the largest, a1 + b1 + 32, stays below 7.5 times the limit), so
// columns_16_sse2 gives columns_32's results with eight columns in one register. Input 0 (the
// first row's result, which holds the DC term and is large in every intra block) may take any
// value the row pass did not saturate: it enters the column pass only as an addend, so it is
// split as x0 = 64 q + r with r in 0..63, r takes its place in the sums and q is added to each
// output, (64 q + s) >> 6 being q + (s >> 6).
constexpr int16_t kNarrowColumnLimit = 4096;
constexpr int16_t kColumnShift = 6;  // the column pass's final shift

// How the row results of a block stand: rows 1..7 within the narrow limit and row 0 not
// saturated, beyond that, or possibly saturated by the row pass.
enum class RowRange { kNarrow, kWide, kSaturated };

inline RowRange row_range(const __m128i y[8]) {
  __m128i high = y[1], low = y[1];
  for (int r = 2; r < 8; ++r) {
    high = _mm_max_epi16(high, y[r]);
    low = _mm_min_epi16(low, y[r]);
  }
  const __m128i row0_at_bound = _mm_or_si128(_mm_cmpeq_epi16(y[0], _mm_set1_epi16(32767)),
                                             _mm_cmpeq_epi16(y[0], _mm_set1_epi16(-32768)));
  const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(high, _mm_set1_epi16(kNarrowColumnLimit - 1)),
                                       _mm_cmplt_epi16(low, _mm_set1_epi16(-kNarrowColumnLimit)));
  if (_mm_movemask_epi8(_mm_or_si128(outside, row0_at_bound)) == 0) return RowRange::kNarrow;
  const __m128i at_bound = _mm_or_si128(_mm_cmpeq_epi16(high, _mm_set1_epi16(32767)),
                                        _mm_cmpeq_epi16(low, _mm_set1_epi16(-32768)));
  return _mm_movemask_epi8(_mm_or_si128(at_bound, row0_at_bound)) == 0 ? RowRange::kWide : RowRange::kSaturated;
}

// columns_32 in 16-bit lanes for narrow inputs, the results left in registers (out[r] row r).
// (a C4) >> 16 = a + ((a (C4 - 65536)) >> 16).
inline void columns_16_sse2_rows(const __m128i x[8], __m128i out[8]) {
  const __m128i t1 = _mm_set1_epi16(13036), t3 = _mm_set1_epi16(-21746), t2 = _mm_set1_epi16(27146);
  const __m128i c4 = _mm_set1_epi16(46341 - 65536);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i q = _mm_srai_epi16(x[0], kColumnShift);
  const __m128i r0 = _mm_and_si128(x[0], _mm_set1_epi16((1 << kColumnShift) - 1));
  const __m128i m1 = _mm_mulhi_epi16(x[1], t1), m7 = _mm_mulhi_epi16(x[7], t1);
  const __m128i m3 = _mm_add_epi16(x[3], _mm_mulhi_epi16(x[3], t3));
  const __m128i m5 = _mm_add_epi16(x[5], _mm_mulhi_epi16(x[5], t3));
  const __m128i m2 = _mm_mulhi_epi16(x[2], t2), m6 = _mm_mulhi_epi16(x[6], t2);
  const __m128i tp17 = _mm_add_epi16(x[1], m7);
  const __m128i tm17 = _mm_sub_epi16(m1, x[7]);
  const __m128i tp35 = _mm_add_epi16(m5, x[3]);
  const __m128i tm35 = _mm_sub_epi16(x[5], m3);
  const __m128i b0 = _mm_add_epi16(_mm_add_epi16(tp17, tp35), one);
  const __m128i u1 = _mm_sub_epi16(tp17, tp35);
  const __m128i b3 = _mm_add_epi16(tm17, tm35);
  const __m128i u2 = _mm_add_epi16(_mm_sub_epi16(tm17, tm35), one);
  const __m128i s12 = _mm_add_epi16(u1, u2), d12 = _mm_sub_epi16(u1, u2);
  const __m128i b1 = _mm_or_si128(_mm_add_epi16(s12, _mm_mulhi_epi16(s12, c4)), one);
  const __m128i b2 = _mm_or_si128(_mm_add_epi16(d12, _mm_mulhi_epi16(d12, c4)), one);
  const __m128i tp04 = _mm_add_epi16(r0, x[4]);
  const __m128i tm04 = _mm_sub_epi16(r0, x[4]);
  const __m128i tp26 = _mm_add_epi16(x[2], m6);
  const __m128i tm26 = _mm_sub_epi16(m2, x[6]);
  const __m128i a0 = _mm_add_epi16(tp04, tp26);
  const __m128i a3 = _mm_sub_epi16(tp04, tp26);
  const __m128i a1 = _mm_add_epi16(tm04, tm26);
  const __m128i a2 = _mm_sub_epi16(tm04, tm26);
  const __m128i r32 = _mm_set1_epi16(32), r31 = _mm_set1_epi16(31);
  const auto output = [q](__m128i sum, __m128i round) {
    return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(sum, round), kColumnShift), q);
  };
  out[0] = output(_mm_add_epi16(a0, b0), r32);
  out[1] = output(_mm_add_epi16(a1, b1), r32);
  out[2] = output(_mm_add_epi16(a2, b2), r31);
  out[3] = output(_mm_add_epi16(a3, b3), r31);
  out[4] = output(_mm_sub_epi16(a3, b3), r31);
  out[5] = output(_mm_sub_epi16(a2, b2), r31);
  out[6] = output(_mm_sub_epi16(a1, b1), r32);
  out[7] = output(_mm_sub_epi16(a0, b0), r32);
}

// columns_16_sse2_rows with the results stored in the block.
inline void columns_16_sse2(const __m128i x[8], int16_t* block) {
  __m128i out[8];
  columns_16_sse2_rows(x, out);
  for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r), out[r]);
}

// One transformed row (eight 16-bit values) onto its eight samples: added to the prediction
// there with 16-bit saturation when Add, then packed to 0..255. A sum saturated to 16 bits and
// then packed is the plain put's sample: a value beyond -256..255 drives either to the same end.
template <bool Add>
inline void put_row_sse2(uint8_t* dst, __m128i v) {
  if constexpr (Add)
    v = _mm_adds_epi16(v, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), _mm_setzero_si128()));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
}

// One block's eight transformed rows (16-bit) onto its samples.
template <bool Add>
inline void put_rows_sse2(uint8_t* dst, int64_t step, const int16_t* block) {
  for (int r = 0; r < 8; ++r, dst += step)
    put_row_sse2<Add>(dst, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r)));
}

#endif  // __SSE2__

#if defined(__x86_64__) || defined(__i386__)
#define TARVO_IDCT_PAIR_AVX2 1
// kRowPairs with each 128-bit set twice, for multiply-adds on both blocks of a 256-bit register
// that take their factors straight from memory. Built before the AVX2 functions below, as
// plain code that any processor runs at start-up.
struct alignas(32) RowPairsWide {
  int16_t pairs[4][4][16];
  RowPairsWide() {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 16; ++k) pairs[i][j][k] = kRowPairs.pairs[i][j][k % 8];
  }
};
const RowPairsWide kRowPairsWide;

// The constants of the two-block passes as 256-bit values in memory, filled at start-up (so
// the compiler takes each with one load instead of building it from an immediate in three
// instructions): eight 16-bit lanes twice over, and the row rounding in eight 32-bit lanes.
struct alignas(32) WideSplat {
  int16_t lanes[16];
};
struct WideConstants {
  WideSplat coefficient_bias, coefficient_high, narrow_top, narrow_bottom, top, bottom;
  WideSplat t1, t3, t2, c4, one, round32, round31, low_bits;
  alignas(32) int32_t row_round[8];
  static WideSplat splat(int v) {
    WideSplat s;
    for (int16_t& l : s.lanes) l = static_cast<int16_t>(v);
    return s;
  }
  WideConstants()
      : coefficient_bias(splat(kCoefficientLimit)),
        coefficient_high(splat(-4096)),  // 0xF000
        narrow_top(splat(kNarrowColumnLimit - 1)),
        narrow_bottom(splat(-kNarrowColumnLimit)),
        top(splat(32767)),
        bottom(splat(-32768)),
        t1(splat(13036)),
        t3(splat(-21746)),
        t2(splat(27146)),
        c4(splat(46341 - 65536)),
        one(splat(1)),
        round32(splat(32)),
        round31(splat(31)),
        low_bits(splat((1 << kColumnShift) - 1)) {
    for (int32_t& r : row_round) r = 1024;
  }
};
const WideConstants kWide;

// Every function up to the matching pop is compiled for AVX2 (both compilers' forms).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

// Two blocks in one register, block a in the low 128 bits and block b in the high: the row
// pass and the narrow column pass of the SSE2 transform, every step of which works within
// each 128-bit half, so each half gives its block's results.
inline __m256i load_wide(const WideSplat& s) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lanes)); }
inline __m256i load_wide(const int32_t (&lanes)[8]) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes)); }

inline __m256i row_avx2(__m256i x, int t) {
  const __m256i* w = reinterpret_cast<const __m256i*>(kRowPairsWide.pairs[t]);
  // Each pair of inputs in every 32-bit lane of its half: (x0 x2), (x1 x3), (x4 x6), (x5 x7).
  const __m256i x02 = _mm256_shuffle_epi8(x, _mm256_set1_epi32(0x05040100));
  const __m256i x13 = _mm256_shuffle_epi8(x, _mm256_set1_epi32(0x07060302));
  const __m256i x46 = _mm256_shuffle_epi8(x, _mm256_set1_epi32(0x0D0C0908));
  const __m256i x57 = _mm256_shuffle_epi8(x, _mm256_set1_epi32(0x0F0E0B0A));
  const __m256i e = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(x02, w[0]), _mm256_madd_epi16(x46, w[1])),
                                     load_wide(kWide.row_round));
  const __m256i o = _mm256_add_epi32(_mm256_madd_epi16(x13, w[2]), _mm256_madd_epi16(x57, w[3]));
  const __m256i first = _mm256_srai_epi32(_mm256_add_epi32(e, o), 11);
  const __m256i last = _mm256_shuffle_epi32(_mm256_srai_epi32(_mm256_sub_epi32(e, o), 11), _MM_SHUFFLE(0, 1, 2, 3));
  return _mm256_packs_epi32(first, last);
}

// Whether both blocks hold only coefficients of the block layer's range: x + 2048 in 0..4095.
inline bool pair_in_coefficient_range(const __m256i x[8]) {
  __m256i high = _mm256_setzero_si256();
  for (int r = 0; r < 8; ++r) high = _mm256_or_si256(high, _mm256_add_epi16(x[r], load_wide(kWide.coefficient_bias)));
  high = _mm256_and_si256(high, load_wide(kWide.coefficient_high));
  return _mm256_testz_si256(high, high) != 0;
}

// Whether the row results of both blocks take the narrow column pass: rows 1..7 within the
// narrow column limit (so none was saturated either), row 0 not saturated.
inline bool pair_rows_narrow(const __m256i y[8]) {
  __m256i high = y[1], low = y[1];
  for (int r = 2; r < 8; ++r) {
    high = _mm256_max_epi16(high, y[r]);
    low = _mm256_min_epi16(low, y[r]);
  }
  const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi16(high, load_wide(kWide.narrow_top)),
                                          _mm256_cmpgt_epi16(load_wide(kWide.narrow_bottom), low));
  const __m256i row0_at_bound = _mm256_or_si256(_mm256_cmpeq_epi16(y[0], load_wide(kWide.top)),
                                                _mm256_cmpeq_epi16(y[0], load_wide(kWide.bottom)));
  const __m256i either = _mm256_or_si256(outside, row0_at_bound);
  return _mm256_testz_si256(either, either) != 0;
}

// columns_16_sse2 on both blocks.
inline void columns_16_avx2(const __m256i x[8], __m256i out[8]) {
  const __m256i t1 = load_wide(kWide.t1), t3 = load_wide(kWide.t3), t2 = load_wide(kWide.t2);
  const __m256i c4 = load_wide(kWide.c4);
  const __m256i one = load_wide(kWide.one);
  const __m256i q = _mm256_srai_epi16(x[0], kColumnShift);
  const __m256i r0 = _mm256_and_si256(x[0], load_wide(kWide.low_bits));
  const __m256i m1 = _mm256_mulhi_epi16(x[1], t1), m7 = _mm256_mulhi_epi16(x[7], t1);
  const __m256i m3 = _mm256_add_epi16(x[3], _mm256_mulhi_epi16(x[3], t3));
  const __m256i m5 = _mm256_add_epi16(x[5], _mm256_mulhi_epi16(x[5], t3));
  const __m256i m2 = _mm256_mulhi_epi16(x[2], t2), m6 = _mm256_mulhi_epi16(x[6], t2);
  const __m256i tp17 = _mm256_add_epi16(x[1], m7);
  const __m256i tm17 = _mm256_sub_epi16(m1, x[7]);
  const __m256i tp35 = _mm256_add_epi16(m5, x[3]);
  const __m256i tm35 = _mm256_sub_epi16(x[5], m3);
  const __m256i b0 = _mm256_add_epi16(_mm256_add_epi16(tp17, tp35), one);
  const __m256i u1 = _mm256_sub_epi16(tp17, tp35);
  const __m256i b3 = _mm256_add_epi16(tm17, tm35);
  const __m256i u2 = _mm256_add_epi16(_mm256_sub_epi16(tm17, tm35), one);
  const __m256i s12 = _mm256_add_epi16(u1, u2), d12 = _mm256_sub_epi16(u1, u2);
  const __m256i b1 = _mm256_or_si256(_mm256_add_epi16(s12, _mm256_mulhi_epi16(s12, c4)), one);
  const __m256i b2 = _mm256_or_si256(_mm256_add_epi16(d12, _mm256_mulhi_epi16(d12, c4)), one);
  const __m256i tp04 = _mm256_add_epi16(r0, x[4]);
  const __m256i tm04 = _mm256_sub_epi16(r0, x[4]);
  const __m256i tp26 = _mm256_add_epi16(x[2], m6);
  const __m256i tm26 = _mm256_sub_epi16(m2, x[6]);
  const __m256i a0 = _mm256_add_epi16(tp04, tp26);
  const __m256i a3 = _mm256_sub_epi16(tp04, tp26);
  const __m256i a1 = _mm256_add_epi16(tm04, tm26);
  const __m256i a2 = _mm256_sub_epi16(tm04, tm26);
  const __m256i r32 = load_wide(kWide.round32), r31 = load_wide(kWide.round31);
  const auto output = [q](__m256i sum, __m256i round) {
    return _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sum, round), kColumnShift), q);
  };
  out[0] = output(_mm256_add_epi16(a0, b0), r32);
  out[1] = output(_mm256_add_epi16(a1, b1), r32);
  out[2] = output(_mm256_add_epi16(a2, b2), r31);
  out[3] = output(_mm256_add_epi16(a3, b3), r31);
  out[4] = output(_mm256_sub_epi16(a3, b3), r31);
  out[5] = output(_mm256_sub_epi16(a2, b2), r31);
  out[6] = output(_mm256_sub_epi16(a1, b1), r32);
  out[7] = output(_mm256_sub_epi16(a0, b0), r32);
}

// mul_c4_sse2 on eight 32-bit lanes.
inline __m256i mul_c4_avx2(__m256i a) {
  const __m256i high = _mm256_srai_epi32(a, 16);
  const __m256i by_high = _mm256_madd_epi16(high, _mm256_set1_epi32(46341));
  const __m256i high_part = _mm256_and_si256(a, _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u)));
  const __m256i by_low = _mm256_mulhi_epu16(a, _mm256_set1_epi32(46341));
  return _mm256_add_epi32(_mm256_add_epi32(by_high, high_part), by_low);
}

// Eight 16-bit lanes widened to eight 32-bit lanes.
inline __m256i wide(__m128i v) { return _mm256_cvtepi16_epi32(v); }

// columns_32_sse2 with all eight columns of one block in the 32-bit lanes of one register.
inline void columns_32_avx2(const __m128i x[8], int16_t* block) {
  const __m128i t1 = _mm_set1_epi16(13036), t3 = _mm_set1_epi16(-21746), t2 = _mm_set1_epi16(27146);
  const __m128i m1 = _mm_mulhi_epi16(x[1], t1), m7 = _mm_mulhi_epi16(x[7], t1);
  const __m128i m3 = _mm_add_epi16(x[3], _mm_mulhi_epi16(x[3], t3));
  const __m128i m5 = _mm_add_epi16(x[5], _mm_mulhi_epi16(x[5], t3));
  const __m128i m2 = _mm_mulhi_epi16(x[2], t2), m6 = _mm_mulhi_epi16(x[6], t2);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i tp17 = _mm256_add_epi32(wide(x[1]), wide(m7));
  const __m256i tm17 = _mm256_sub_epi32(wide(m1), wide(x[7]));
  const __m256i tp35 = _mm256_add_epi32(wide(m5), wide(x[3]));
  const __m256i tm35 = _mm256_sub_epi32(wide(x[5]), wide(m3));
  const __m256i b0 = _mm256_add_epi32(_mm256_add_epi32(tp17, tp35), one);
  const __m256i u1 = _mm256_sub_epi32(tp17, tp35);
  const __m256i b3 = _mm256_add_epi32(tm17, tm35);
  const __m256i u2 = _mm256_add_epi32(_mm256_sub_epi32(tm17, tm35), one);
  const __m256i b1 = _mm256_or_si256(mul_c4_avx2(_mm256_add_epi32(u1, u2)), one);
  const __m256i b2 = _mm256_or_si256(mul_c4_avx2(_mm256_sub_epi32(u1, u2)), one);
  const __m256i x0 = wide(x[0]), x4 = wide(x[4]);
  const __m256i tp04 = _mm256_add_epi32(x0, x4);
  const __m256i tm04 = _mm256_sub_epi32(x0, x4);
  const __m256i tp26 = _mm256_add_epi32(wide(x[2]), wide(m6));
  const __m256i tm26 = _mm256_sub_epi32(wide(m2), wide(x[6]));
  const __m256i a0 = _mm256_add_epi32(tp04, tp26);
  const __m256i a3 = _mm256_sub_epi32(tp04, tp26);
  const __m256i a1 = _mm256_add_epi32(tm04, tm26);
  const __m256i a2 = _mm256_sub_epi32(tm04, tm26);
  const __m256i r32 = _mm256_set1_epi32(32), r31 = _mm256_set1_epi32(31);
  const __m256i out[8] = {
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, b0), r32), 6),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a1, b1), r32), 6),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a2, b2), r31), 6),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a3, b3), r31), 6),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(a3, b3), r31), 6),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(a2, b2), r31), 6),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(a1, b1), r32), 6),
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(a0, b0), r32), 6),
  };
  // The low 16 bits of each lane, as the 16-bit store keeps them: rows r and r + 1 packed
  // into one register, whose 128-bit halves pack in place (row r's lanes 0..3 and 4..7 lie in
  // the low and high half), then put back in column order.
  for (int r = 0; r < 8; r += 2) {
    const __m256i wrapped = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(out[r], 16), 16),
                                               _mm256_srai_epi32(_mm256_slli_epi32(out[r + 1], 16), 16));
    const __m256i rows = _mm256_permute4x64_epi64(wrapped, _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 8 * r), rows);
  }
}

// The column pass of one block of a pair whose row results are not narrow: as the single
// transform takes it.
inline void columns_of_half(const __m128i y[8], int16_t* block) {
  switch (row_range(y)) {
    case RowRange::kNarrow:
      columns_16_sse2(y, block);
      break;
    case RowRange::kWide:
      columns_32_avx2(y, block);
      break;
    case RowRange::kSaturated:
      idct_int_rows_cols_plain(block);  // its coefficients are still in place
      break;
  }
}

// The column pass of a pair whose rows are not both narrow: each block by its own range.
inline void columns_of_each(const __m256i y[8], int16_t* a, int16_t* b) {
  __m128i ya[8], yb[8];
  for (int r = 0; r < 8; ++r) {
    ya[r] = _mm256_castsi256_si128(y[r]);
    yb[r] = _mm256_extracti128_si256(y[r], 1);
  }
  columns_of_half(ya, a);
  columns_of_half(yb, b);
}

// Both blocks through the rows together, then through the columns together when both are
// narrow, each by its own range otherwise. The full way gives the short ways' results too
// (they are the same formulas with zeros put in), so blocks with only a first row need no way
// of their own here.
void idct_int_rows_cols_pair_avx2(int16_t* a, int16_t* b) {
  __m256i x[8];
  for (int r = 0; r < 8; ++r)
    x[r] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 8 * r), reinterpret_cast<const __m128i*>(a + 8 * r));
  if (!pair_in_coefficient_range(x)) {
    idct_int_rows_cols(a);
    idct_int_rows_cols(b);
    return;
  }
  __m256i y[8];
  for (int r = 0; r < 8; ++r) y[r] = row_avx2(x[r], kTableOfRow[r]);
  if (pair_rows_narrow(y)) {
    __m256i out[8];
    columns_16_avx2(y, out);
    for (int r = 0; r < 8; ++r)
      _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(b + 8 * r), reinterpret_cast<__m128i*>(a + 8 * r), out[r]);
    return;
  }
  columns_of_each(y, a, b);
}

// The row pass of both blocks, the rows that are zero in both left out where they come in
// runs: rows 4..6, and rows 1..3 with them (a zero row's results are zeros). Row 7 is always
// taken, as mismatch control leaves a value in F[63] of about every other block.
inline void pair_rows_avx2(const __m256i x[8], __m256i y[8]) {
  const __m256i upper = _mm256_or_si256(_mm256_or_si256(x[4], x[5]), x[6]);
  if (!_mm256_testz_si256(upper, upper)) {
    for (int r = 0; r < 8; ++r) y[r] = row_avx2(x[r], kTableOfRow[r]);
    return;
  }
  const __m256i zero = _mm256_setzero_si256();
  y[0] = row_avx2(x[0], kTableOfRow[0]);
  const __m256i lower = _mm256_or_si256(_mm256_or_si256(x[1], x[2]), x[3]);
  if (_mm256_testz_si256(lower, lower)) {
    y[1] = y[2] = y[3] = zero;
  } else {
    for (int r = 1; r < 4; ++r) y[r] = row_avx2(x[r], kTableOfRow[r]);
  }
  y[4] = y[5] = y[6] = zero;
  y[7] = row_avx2(x[7], kTableOfRow[7]);
}

// idct_int_rows_cols_pair_avx2 with the samples written in the same pass: on the narrow way
// the column results go from registers to the picture (the same saturating add and pack as
// the separate store), so the blocks are neither stored nor read back. On every other way
// the blocks are transformed in place as idct_int_rows_cols_pair_avx2 does and then put.
template <bool Add>
void pair_put_avx2(int16_t* a, int16_t* b, const BlockTarget& ta, const BlockTarget& tb) {
  __m256i x[8];
  for (int r = 0; r < 8; ++r)
    x[r] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 8 * r), reinterpret_cast<const __m128i*>(a + 8 * r));
  if (!pair_in_coefficient_range(x)) {
    idct_int_rows_cols(a);
    idct_int_rows_cols(b);
  } else {
    __m256i y[8];
    // Intra blocks, whose coefficients gather in the first rows, skip their zero rows; in
    // predicted blocks the rows are seldom zero in runs, and the tests would cost more than
    // they save.
    if constexpr (Add) {
      for (int r = 0; r < 8; ++r) y[r] = row_avx2(x[r], kTableOfRow[r]);
    } else {
      pair_rows_avx2(x, y);
    }
    if (pair_rows_narrow(y)) {
      __m256i out[8];
      columns_16_avx2(y, out);
      uint8_t* da = ta.dst;
      uint8_t* db = tb.dst;
      const int64_t step_a = ta.step, step_b = tb.step;  // not reread after each store
      for (int r = 0; r < 8; ++r, da += step_a, db += step_b) {
        __m256i v = out[r];
        if constexpr (Add) {
          const __m128i pa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(da));
          const __m128i pb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(db));
          v = _mm256_adds_epi16(v, _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(pa, pb)));
        }
        // Packed within each half: block a's eight samples in the low 64 bits, b's in bits
        // 128..191.
        const __m256i packed = _mm256_packus_epi16(v, v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(da), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(db), _mm256_extracti128_si256(packed, 1));
      }
      return;
    }
    columns_of_each(y, a, b);
  }
  put_rows_sse2<Add>(ta.dst, ta.step, a);
  put_rows_sse2<Add>(tb.dst, tb.step, b);
}

void idct_int_rows_cols_pair_put_avx2(int16_t* a, int16_t* b, const BlockTarget& ta, const BlockTarget& tb, bool add) {
  if (add)
    pair_put_avx2<true>(a, b, ta, tb);
  else
    pair_put_avx2<false>(a, b, ta, tb);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

}  // namespace

// With coefficients within -2048..2047 every row sum stays below 2^29, and the column pass
// reads 16-bit values, for which columns_32 is exact. So the 32-bit transform gives the plain
// transform's samples bit for bit. A block whose only values lie in its first row gives equal
// rows or columns and takes a short way.
#if defined(__SSE2__)
namespace {

// Where rows_cols_sse2 leaves its results: the ways of the transform end in one of four calls.
// none: every coefficient is zero (the block is all zeros). first_row(y0): only the first row
// held values and y0 is its row result, which the short column pass spreads. rows(out): the
// narrow column pass's results, row r in out[r]. transformed: the block holds the results.
struct StoreInBlock {
  int16_t* block;
  void none() {}
  void first_row(__m128i y0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), y0);
    columns_first_row(block);
  }
  void rows(const __m128i out[8]) {
    for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r), out[r]);
  }
  void transformed() {}
};

// The results put onto the samples of target as they come, without the block in between.
template <bool Add>
struct PutOnSamples {
  int16_t* block;
  BlockTarget target;
  void none() {
    if constexpr (!Add) first_row(_mm_setzero_si128());
  }
  // Row r of columns_first_row is (x0 + kAdd[r]) >> 6 in every column, taken as
  // (x0 >> 6) + (((x0 & 63) + kAdd[r]) >> 6) so that each sum stays within 16 bits.
  void first_row(__m128i y0) {
    static constexpr int16_t kAdd[8] = {33, 33, 30, 31, 31, 32, 31, 31};
    const __m128i q = _mm_srai_epi16(y0, kColumnShift);
    const __m128i r = _mm_and_si128(y0, _mm_set1_epi16((1 << kColumnShift) - 1));
    uint8_t* dst = target.dst;
    for (int k = 0; k < 8; ++k, dst += target.step)
      put_row_sse2<Add>(dst, _mm_add_epi16(q, _mm_srai_epi16(_mm_add_epi16(r, _mm_set1_epi16(kAdd[k])), kColumnShift)));
  }
  void rows(const __m128i out[8]) {
    uint8_t* dst = target.dst;
    for (int r = 0; r < 8; ++r, dst += target.step) put_row_sse2<Add>(dst, out[r]);
  }
  void transformed() { put_rows_sse2<Add>(target.dst, target.step, block); }
};

template <typename Sink>
inline void rows_cols_sse2(int16_t* block, Sink sink) {
  // The block stays in registers until the results are stored, so that a block the fast
  // forms cannot take is still whole for the plain transform.
  __m128i x[8];
  for (int r = 0; r < 8; ++r) x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
  const __m128i zero = _mm_setzero_si128();
  // x + 2048 lies in 0..4095 exactly for the coefficients the block layer makes.
  __m128i high = _mm_add_epi16(x[0], _mm_set1_epi16(kCoefficientLimit));
  __m128i below = zero;  // rows 1..7
  for (int r = 1; r < 8; ++r) {
    high = _mm_or_si128(high, _mm_add_epi16(x[r], _mm_set1_epi16(kCoefficientLimit)));
    below = _mm_or_si128(below, x[r]);
  }
  high = _mm_and_si128(high, _mm_set1_epi16(static_cast<int16_t>(0xF000)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF) {
    idct_int_rows_cols_plain(block);
    sink.transformed();
    return;
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(below, zero)) == 0xFFFF) {
    // Only the first row holds values.
    const int first = _mm_movemask_epi8(_mm_cmpeq_epi16(x[0], zero));
    if (first == 0xFFFF) {
      sink.none();
      return;
    }
    if ((first | 3) == 0xFFFF) {
      // e_k = x0 * c4 of table A for every k, o_k = 0; then the short column pass.
      sink.first_row(_mm_set1_epi16(static_cast<int16_t>((block[0] * kRowFactors.even[0][0][0] + 1024) >> 11)));
      return;
    }
    const __m128i y0 = row_sse2(x[0], 0);
    const __m128i at_bound = _mm_or_si128(_mm_cmpeq_epi16(y0, _mm_set1_epi16(32767)),
                                          _mm_cmpeq_epi16(y0, _mm_set1_epi16(-32768)));
    if (_mm_movemask_epi8(at_bound) != 0) {
      idct_int_rows_cols_plain(block);
      sink.transformed();
      return;
    }
    sink.first_row(y0);
    return;
  }
  // Every row, zero rows too: they give zeros, and a fixed loop costs less than the branches
  // that would skip them.
  __m128i y[8];
  for (int r = 0; r < 8; ++r) y[r] = row_sse2(x[r], kTableOfRow[r]);
  switch (row_range(y)) {
    case RowRange::kNarrow: {
      __m128i out[8];
      columns_16_sse2_rows(y, out);
      sink.rows(out);
      break;
    }
    case RowRange::kWide:
      columns_32_sse2(y, block);
      sink.transformed();
      break;
    case RowRange::kSaturated:
      idct_int_rows_cols_plain(block);
      sink.transformed();
      break;
  }
}

}  // namespace

void idct_int_rows_cols(int16_t* block) { rows_cols_sse2(block, StoreInBlock{block}); }

void idct_int_rows_cols_put(int16_t* block, const BlockTarget& target, bool add) {
  if (add)
    rows_cols_sse2(block, PutOnSamples<true>{block, target});
  else
    rows_cols_sse2(block, PutOnSamples<false>{block, target});
}
#else
void idct_int_rows_cols(int16_t* block) {
  // x + 2048 lies in 0..4095 exactly for the coefficients the block layer makes; coded_rows
  // has a bit for each row with a value.
  uint32_t coded_rows = 0;
  uint16_t high = 0;
  for (int r = 0; r < 8; ++r) {
    uint16_t any = 0;
    for (int i = 0; i < 8; ++i) {
      const uint16_t v = static_cast<uint16_t>(block[8 * r + i]);
      high |= static_cast<uint16_t>(v + uint16_t{kCoefficientLimit});
      any |= v;
    }
    coded_rows |= (any != 0 ? 1u : 0u) << r;
  }
  if ((high & 0xF000u) != 0) {
    idct_int_rows_cols_plain(block);
    return;
  }
  if (coded_rows == 0) return;
  if (coded_rows == 1) {
    int16_t* row = block;
    uint64_t words[2];
    std::memcpy(words, row, sizeof words);
    if (((words[0] & ~uint64_t{0xFFFF}) | words[1]) == 0) {
      // e_k = x0 * c4 of table A for every k, o_k = 0; then the short column pass.
      const int16_t v = static_cast<int16_t>((row[0] * kRowFactors.even[0][0][0] + 1024) >> 11);
      for (int k = 0; k < 8; ++k) row[k] = v;
      columns_first_row(block);
      return;
    }
  }
  const int rows = 32 - __builtin_clz(coded_rows);
  for (int r = 0; r < rows; ++r) {
    int16_t* row = block + 8 * r;
    const int t = kTableOfRow[r];
    const int32_t x0 = row[0], x1 = row[1], x2 = row[2], x3 = row[3];
    const int32_t x4 = row[4], x5 = row[5], x6 = row[6], x7 = row[7];
    const int32_t (*ev)[4] = kRowFactors.even[t];
    const int32_t (*od)[4] = kRowFactors.odd[t];
    int32_t e[4], o[4];
    for (int k = 0; k < 4; ++k) {
      e[k] = x0 * ev[0][k] + x2 * ev[1][k] + x4 * ev[2][k] + x6 * ev[3][k] + 1024;
      o[k] = x1 * od[0][k] + x3 * od[1][k] + x5 * od[2][k] + x7 * od[3][k];
    }
    for (int k = 0; k < 4; ++k) {
      row[k] = static_cast<int16_t>((e[k] + o[k]) >> 11);
      row[7 - k] = static_cast<int16_t>((e[k] - o[k]) >> 11);
    }
  }
  if (rows == 1)
    columns_first_row(block);
  else
    columns_32(block);
}
#endif

void idct_int_rows_cols_pair(int16_t* a, int16_t* b) {
#if defined(TARVO_IDCT_PAIR_AVX2)
  if (simd_level() >= kSimdAvx2) {
    idct_int_rows_cols_pair_avx2(a, b);
    return;
  }
#endif
  idct_int_rows_cols(a);
  idct_int_rows_cols(b);
}

IdctPairFn idct_pair_for(IdctFn idct) {
#if defined(TARVO_IDCT_PAIR_AVX2)
  if (idct == idct_int_rows_cols && simd_level() >= kSimdAvx2) return idct_int_rows_cols_pair_avx2;
#endif
  return nullptr;
}

namespace {

// A transformed block onto its samples, one sample at a time: the value brought into
// -256..255, plus the prediction when add, then into 0..255.
void put_block_plain(const int16_t* block, const BlockTarget& target, bool add) {
  uint8_t* dst = target.dst;
  for (int r = 0; r < 8; ++r, dst += target.step)
    for (int c = 0; c < 8; ++c) {
      int32_t v = std::clamp<int32_t>(block[8 * r + c], -256, 255);
      if (add) v += dst[c];
      dst[c] = static_cast<uint8_t>(std::clamp<int32_t>(v, 0, 255));
    }
}

}  // namespace

void idct_int_rows_cols_pair_put_plain(int16_t* a, int16_t* b, const BlockTarget& ta, const BlockTarget& tb, bool add) {
  idct_int_rows_cols_plain(a);
  idct_int_rows_cols_plain(b);
  put_block_plain(a, ta, add);
  put_block_plain(b, tb, add);
}

void idct_int_rows_cols_put_plain(int16_t* block, const BlockTarget& target, bool add) {
  idct_int_rows_cols_plain(block);
  put_block_plain(block, target, add);
}

#if !defined(__SSE2__)
void idct_int_rows_cols_put(int16_t* block, const BlockTarget& target, bool add) {
  idct_int_rows_cols(block);
  put_block_plain(block, target, add);
}
#endif

IdctPutFn idct_put_for(IdctFn idct) { return idct == idct_int_rows_cols ? idct_int_rows_cols_put : nullptr; }

IdctPairPutFn idct_pair_put_for(IdctFn idct) {
#if defined(TARVO_IDCT_PAIR_AVX2)
  if (idct == idct_int_rows_cols && simd_level() >= kSimdAvx2) return idct_int_rows_cols_pair_put_avx2;
#endif
  (void)idct;
  return nullptr;
}

IdctFn idct_by_choice(int32_t choice) {
  if (choice == 0) return idct_reference;
  if (choice == 1) return idct_int_13bit;
  return idct_int_rows_cols;
}
