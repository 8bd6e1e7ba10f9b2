// MPEG-1 Layer II audio decoding: header parsing, requantisation and the polyphase synthesis.
#include "decode/layer2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "decode/layer2_tables.h"
#include "input/pes.h"
#include "platform/cpu_features.h"

namespace {

constexpr int32_t kBitRates[16] = {0,      32000,  48000,  56000,  64000,  80000,  96000,  112000,
                                   128000, 160000, 192000, 224000, 256000, 320000, 384000, 0};
constexpr int32_t kSampleRates[4] = {44100, 48000, 32000, 0};

constexpr int32_t kGranules = 12;
constexpr int32_t kSubbands = 32;

// Matrixing coefficients N[i][k] = cos((16 + i)(2k + 1) pi / 64), and the same values by
// subband (by_subband[k][i] = N[i][k]), so that the rows of one subband lie side by side.
struct Matrix {
  double n[64][kSubbands];
  alignas(32) double by_subband[kSubbands][64];
  Matrix() {
    for (int i = 0; i < 64; ++i)
      for (int k = 0; k < kSubbands; ++k) {
        n[i][k] = std::cos(static_cast<double>((16 + i) * (2 * k + 1)) * std::numbers::pi / 64.0);
        by_subband[k][i] = n[i][k];
      }
  }
};

const Matrix& matrix() {
  static const Matrix m;
  return m;
}

// Requantised samples of one frame: [granule][row][channel][subband], so that a row's values of
// every channel lie together as the filter bank takes them.
template <int NCH>
struct FrameSamples {
  double x[kGranules][3][NCH][kSubbands];
};

// Runs one row of 32 subband values per channel through the filter bank and writes 32 samples
// per channel (interleaved for two channels). The plain form: one product at a time, in the
// order that fixes the results.
template <int NCH>
void synthesize_row_plain(MpaSynthesisState* s, const double (*x)[kSubbands], int32_t sblimit,
                          int16_t* out) {
  const Matrix& m = matrix();
  double* ring = s->ring;
  s->offset = (s->offset - 64 * NCH) & 2047;
  const int32_t offset = s->offset;
  for (int i = 0; i < 64; ++i) {
    const double* n = m.n[i];
    for (int c = 0; c < NCH; ++c) {
      const double* xc = x[c];
      double v = n[0] * xc[0];
      for (int k = 1; k < sblimit; ++k) v = v + n[k] * xc[k];
      ring[(offset + NCH * i + c) & 2047] = v;
    }
  }
  if (!out) return;  // the history alone
  for (int c = 0; c < NCH; ++c) {
    double w[512];
    for (int j = 0; j < 8; ++j) {
      const int32_t a = (offset + 128 * NCH * j) & 2047;
      const int32_t b = (offset + 128 * NCH * j + 96 * NCH) & 2047;
      const double* d = kMpaWindow + 64 * j;
      for (int i = 0; i < 32; ++i) {
        w[64 * j + i] = ring[(a + NCH * i + c) & 2047] * d[i];
        w[64 * j + 32 + i] = ring[(b + NCH * i + c) & 2047] * d[32 + i];
      }
    }
    for (int j = 0; j < 32; ++j) {
      double sum = w[j];
      for (int n = 1; n < 16; ++n) sum = w[j + 32 * n] + sum;
      out[NCH * j + c] = mpa_pcm_sample(sum);
    }
  }
}

// The subbands a row's sums need: from the first to the last subband below the limit whose
// value in either channel is other than zero (of either sign); first == end when there is none.
// A term of a value of zero is itself a zero, so a sum over the run is the sum over every
// subband to the bit unless it is zero, whose sign the terms left out may change: such sums are
// formed again over every subband. Rows of real streams leave their upper subbands empty (no
// bits allocated) and often the lower ones too, so most of their terms are left out.
struct SubbandRun {
  int32_t first, end;
};

inline SubbandRun run_of_bits(uint32_t nonzero, int32_t limit) {
  if (limit < 32) nonzero &= (uint32_t{1} << limit) - 1;
  if (!nonzero) return {0, 0};
  return {__builtin_ctz(nonzero), 32 - __builtin_clz(nonzero)};
}

#if defined(__SSE2__)

template <int NCH>
SubbandRun sse2_nonzero_run(const double (*x)[kSubbands], int32_t limit) {
  const __m128d zero = _mm_setzero_pd();
  uint32_t nonzero = 0;
  for (int c = 0; c < NCH; ++c) {
    const double* v = x[c];
    for (int q = 0; q < 16; ++q, v += 2)
      nonzero |= static_cast<uint32_t>(_mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(v), zero))) << (2 * q);
  }
  return run_of_bits(nonzero, limit);
}

// Four registers of matrixing sums: 8 rows of one channel, or 4 rows of each of two.
struct Sse2Sums4 {
  __m128d v0, v1, v2, v3;
};

// Matrixing of one pass over subbands first .. end - 1 (first < end), the columns of its rows
// from column (subband 0) on.
template <int NCH>
inline __attribute__((always_inline)) Sse2Sums4 sse2_matrix_rows(const double* column, const double* x0,
                                                                 const double* x1, int32_t first, int32_t end) {
  column += 64 * first;
  x0 += first;
  x1 += first;
  __m128d a = _mm_set1_pd(*x0), b = _mm_set1_pd(*x1);
  __m128d v0 = _mm_mul_pd(_mm_load_pd(column), a);
  __m128d v1 = _mm_mul_pd(_mm_load_pd(column + 2), a);
  __m128d v2 = _mm_mul_pd(_mm_load_pd(column + (NCH == 1 ? 4 : 0)), NCH == 1 ? a : b);
  __m128d v3 = _mm_mul_pd(_mm_load_pd(column + (NCH == 1 ? 6 : 2)), NCH == 1 ? a : b);
  for (int k = first + 1; k < end; ++k) {
    column += 64;
    ++x0;
    ++x1;
    a = _mm_set1_pd(*x0);
    b = _mm_set1_pd(*x1);
    v0 = _mm_add_pd(v0, _mm_mul_pd(_mm_load_pd(column), a));
    v1 = _mm_add_pd(v1, _mm_mul_pd(_mm_load_pd(column + 2), a));
    v2 = _mm_add_pd(v2, _mm_mul_pd(_mm_load_pd(column + (NCH == 1 ? 4 : 0)), NCH == 1 ? a : b));
    v3 = _mm_add_pd(v3, _mm_mul_pd(_mm_load_pd(column + (NCH == 1 ? 6 : 2)), NCH == 1 ? a : b));
  }
  return {v0, v1, v2, v3};
}

inline bool sse2_any_zero(Sse2Sums4 v) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d eq = _mm_or_pd(_mm_or_pd(_mm_cmpeq_pd(v.v0, zero), _mm_cmpeq_pd(v.v1, zero)),
                               _mm_or_pd(_mm_cmpeq_pd(v.v2, zero), _mm_cmpeq_pd(v.v3, zero)));
  return _mm_movemask_pd(eq) != 0;
}

#endif

#if defined(__SSE2__)

// The same filter bank with two values per register: every sum is formed in the plain form's
// order, only several independent sums at once (the plain form waits on each addition in turn),
// so the results are the plain form's to the bit. Matrixing takes 8 values of V per pass (8
// rows of one channel, or 4 rows of each of two), the window all 32 samples per channel at
// once, term by term. Under the sanitizers every address computed is checked, so pointers
// move by whole steps and the loads use constant offsets from them.
//
// The ring positions used need no wrap inside a pass: the offset stays a multiple of 64, so a
// run of 32 values of one channel (64 entries for two) that a pass reads begins on a multiple
// of 32 (of 64), and the 8 entries a matrixing pass writes begin on a multiple of 8.
template <int NCH>
void synthesize_row_sse2(MpaSynthesisState* s, const double (*x)[kSubbands], int32_t sblimit,
                         int16_t* out) {
  // A state whose offset was set to other than a multiple of 64 (never by the decoder) is
  // served by the plain form, which wraps every position.
  if (s->offset & 63) return synthesize_row_plain<NCH>(s, x, sblimit, out);
  const Matrix& m = matrix();
  double* ring = s->ring;
  s->offset = (s->offset - 64 * NCH) & 2047;
  const int32_t offset = s->offset;
  constexpr int kRows = 8 / NCH;  // rows of V per pass and channel
  const int32_t limit = sblimit < 1 ? 1 : sblimit;  // subband 0 always takes part
  const SubbandRun run = sse2_nonzero_run<NCH>(x, limit);
  const bool whole = run.first == 0 && run.end == limit;
  for (int i0 = 0; i0 < 64; i0 += kRows) {
    const double* column = m.by_subband[0] + i0;
    Sse2Sums4 v = run.first < run.end ? sse2_matrix_rows<NCH>(column, x[0], x[NCH - 1], run.first, run.end)
                                      : sse2_matrix_rows<NCH>(column, x[0], x[NCH - 1], 0, limit);
    // A sum of zero may owe its sign to the terms left out: formed again over every subband.
    if (run.first < run.end && !whole && sse2_any_zero(v))
      v = sse2_matrix_rows<NCH>(column, x[0], x[NCH - 1], 0, limit);
    double* at = ring + ((offset + NCH * i0) & 2047);
    if (NCH == 1) {
      _mm_storeu_pd(at, v.v0);
      _mm_storeu_pd(at + 2, v.v1);
      _mm_storeu_pd(at + 4, v.v2);
      _mm_storeu_pd(at + 6, v.v3);
    } else {
      // Channel 0's rows in v0 and v1, channel 1's in v2 and v3; the ring interleaves them.
      _mm_storeu_pd(at, _mm_unpacklo_pd(v.v0, v.v2));
      _mm_storeu_pd(at + 2, _mm_unpackhi_pd(v.v0, v.v2));
      _mm_storeu_pd(at + 4, _mm_unpacklo_pd(v.v1, v.v3));
      _mm_storeu_pd(at + 6, _mm_unpackhi_pd(v.v1, v.v3));
    }
  }
  if (!out) return;  // the history alone
  // Window term n of sample j (n = 0..15): ring value j of the n-th run of 32 (runs a and b of
  // each of the 8 segments) times D[32n + j]. Term by term over all samples at once, each
  // sample's sum still in the order n = 0..15.
  constexpr int kPairs = 16 * NCH;  // registers of two values: samples j, j + 1 or channels 0, 1
  __m128d sum[kPairs];
  for (int n = 0; n < 16; ++n) {
    const int32_t segment = (offset + 128 * NCH * (n / 2) + (n & 1) * 96 * NCH) & 2047;
    const double* u = ring + segment;
    const double* d = kMpaWindow + 32 * n;
    for (int p = 0; p < kPairs; ++p) {
      const __m128d w = NCH == 1 ? _mm_mul_pd(_mm_loadu_pd(u + 2 * p), _mm_loadu_pd(d + 2 * p))
                                 : _mm_mul_pd(_mm_loadu_pd(u + 2 * p), _mm_set1_pd(d[p]));
      sum[p] = n == 0 ? w : _mm_add_pd(w, sum[p]);
    }
  }
  for (int p = 0; p < kPairs; ++p) {
    // Two channels: lane c is channel c of sample p; one channel: lane t is sample 2p + t.
    out[2 * p] = mpa_pcm_sample(_mm_cvtsd_f64(sum[p]));
    out[2 * p + 1] = mpa_pcm_sample(_mm_cvtsd_f64(_mm_unpackhi_pd(sum[p], sum[p])));
  }
}

#endif

#if defined(TARVO_AVX2)

// The filter bank with four values per register, formed as the SSE2 form forms them: each sum
// in the plain form's order, only more of them at once. Matrixing takes 32 values of V per pass
// (32 rows of one channel, or 16 rows of each of two), the window 32 ring values per pass (all
// 32 samples of one channel, or 16 samples of two). The eight registers of sums of a pass are
// named one by one, not held in an array: so they stay in registers from the first term to the
// last in every build (clang 14 keeps such an array in memory, where the sanitizers check every
// access). Two channels take the window factor of a sample into both lanes of its pair of
// values. A pass that writes 32 ring entries begins on a multiple of 32, and a run of ring values
// read begins on a multiple of 32 (64 for two channels), so no pass wraps.

// The helpers below are inlined always, and take and give the sums by value: a call, or a
// pointer to them (which the sanitizers' checks of every pointer use keep alive), would hold
// them in memory.
#define TARVO_AVX2_STEP TARVO_AVX2 inline __attribute__((always_inline))

// Four registers of sums.
struct Avx2Sums4 {
  __m256d s0, s1, s2, s3;
};

// Eight: the 32 values of a window pass.
struct Avx2Sums8 {
  Avx2Sums4 lo, hi;
};

TARVO_AVX2_STEP Avx2Sums4 column_products(const double* column, __m256d x) {
  return {_mm256_mul_pd(_mm256_load_pd(column), x), _mm256_mul_pd(_mm256_load_pd(column + 4), x),
          _mm256_mul_pd(_mm256_load_pd(column + 8), x), _mm256_mul_pd(_mm256_load_pd(column + 12), x)};
}

TARVO_AVX2_STEP Avx2Sums4 add_column(Avx2Sums4 v, const double* column, __m256d x) {
  return {_mm256_add_pd(v.s0, _mm256_mul_pd(_mm256_load_pd(column), x)),
          _mm256_add_pd(v.s1, _mm256_mul_pd(_mm256_load_pd(column + 4), x)),
          _mm256_add_pd(v.s2, _mm256_mul_pd(_mm256_load_pd(column + 8), x)),
          _mm256_add_pd(v.s3, _mm256_mul_pd(_mm256_load_pd(column + 12), x))};
}

// Matrixing of 16 rows of V: rows i0 .. i0 + 15 of the coefficients by subband from column
// (subband 0), subbands first .. end - 1 (first < end); lo for channel 0, hi for channel 1 (two
// channels share each column load; one channel leaves hi as lo).
template <int NCH>
TARVO_AVX2_STEP Avx2Sums8 matrix_rows(const double* column, const double* x0, const double* x1, int32_t first,
                                      int32_t end) {
  column += 64 * first;
  x0 += first;
  x1 += first;
  Avx2Sums4 v = column_products(column, _mm256_broadcast_sd(x0));
  Avx2Sums4 w = NCH == 2 ? column_products(column, _mm256_broadcast_sd(x1)) : v;
  for (int k = first + 1; k < end; ++k) {
    column += 64;
    ++x0;
    ++x1;
    v = add_column(v, column, _mm256_broadcast_sd(x0));
    if (NCH == 2) w = add_column(w, column, _mm256_broadcast_sd(x1));
  }
  return {v, w};
}

// The run of subbands a row's sums need (see SubbandRun).
template <int NCH>
TARVO_AVX2_STEP SubbandRun avx2_nonzero_run(const double (*x)[kSubbands], int32_t limit) {
  const __m256d zero = _mm256_setzero_pd();
  uint32_t nonzero = 0;
  for (int c = 0; c < NCH; ++c) {
    const double* v = x[c];
    for (int q = 0; q < 8; ++q, v += 4)
      nonzero |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(v), zero, _CMP_NEQ_UQ)))
                 << (4 * q);
  }
  return run_of_bits(nonzero, limit);
}

TARVO_AVX2_STEP __m256d zero_lanes(Avx2Sums4 v) {
  const __m256d zero = _mm256_setzero_pd();
  return _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(v.s0, zero, _CMP_EQ_OQ), _mm256_cmp_pd(v.s1, zero, _CMP_EQ_OQ)),
                      _mm256_or_pd(_mm256_cmp_pd(v.s2, zero, _CMP_EQ_OQ), _mm256_cmp_pd(v.s3, zero, _CMP_EQ_OQ)));
}

template <int NCH>
TARVO_AVX2_STEP bool any_zero(Avx2Sums8 v) {
  const __m256d eq = NCH == 2 ? _mm256_or_pd(zero_lanes(v.lo), zero_lanes(v.hi)) : zero_lanes(v.lo);
  return _mm256_movemask_pd(eq) != 0;
}

// Window factors for four ring values from d: one channel D[j .. j + 3]; two channels D[j],
// D[j], D[j + 1], D[j + 1] (samples j and j + 1 of both channels).
template <int NCH>
TARVO_AVX2_STEP __m256d window_factors(const double* d) {
  if (NCH == 1) return _mm256_loadu_pd(d);
  return _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(d)), 0x50);
}

// Window term of 32 ring values at u (16 consecutive factors from d for two channels, 32 for
// one).
template <int NCH>
TARVO_AVX2_STEP Avx2Sums8 window_term(const double* u, const double* d) {
  constexpr int kStep = 4 / NCH;  // factors per register
  return {{_mm256_mul_pd(_mm256_loadu_pd(u), window_factors<NCH>(d)),
           _mm256_mul_pd(_mm256_loadu_pd(u + 4), window_factors<NCH>(d + kStep)),
           _mm256_mul_pd(_mm256_loadu_pd(u + 8), window_factors<NCH>(d + 2 * kStep)),
           _mm256_mul_pd(_mm256_loadu_pd(u + 12), window_factors<NCH>(d + 3 * kStep))},
          {_mm256_mul_pd(_mm256_loadu_pd(u + 16), window_factors<NCH>(d + 4 * kStep)),
           _mm256_mul_pd(_mm256_loadu_pd(u + 20), window_factors<NCH>(d + 5 * kStep)),
           _mm256_mul_pd(_mm256_loadu_pd(u + 24), window_factors<NCH>(d + 6 * kStep)),
           _mm256_mul_pd(_mm256_loadu_pd(u + 28), window_factors<NCH>(d + 7 * kStep))}};
}

// The term added to the sums so far: term + sum, as the plain form adds.
TARVO_AVX2_STEP Avx2Sums4 add_term(Avx2Sums4 t, Avx2Sums4 sum) {
  return {_mm256_add_pd(t.s0, sum.s0), _mm256_add_pd(t.s1, sum.s1), _mm256_add_pd(t.s2, sum.s2),
          _mm256_add_pd(t.s3, sum.s3)};
}

TARVO_AVX2_STEP void store_sums(double* at, Avx2Sums4 v) {
  _mm256_storeu_pd(at, v.s0);
  _mm256_storeu_pd(at + 4, v.s1);
  _mm256_storeu_pd(at + 8, v.s2);
  _mm256_storeu_pd(at + 12, v.s3);
}

// Two channels' values of four rows into the ring, interleaved: c0 row r, c1 row r, ...
TARVO_AVX2_STEP void store_interleaved(double* at, __m256d c0, __m256d c1) {
  const __m256d lo = _mm256_unpacklo_pd(c0, c1);  // rows 0 and 2 of the four
  const __m256d hi = _mm256_unpackhi_pd(c0, c1);  // rows 1 and 3
  _mm256_storeu_pd(at, _mm256_permute2f128_pd(lo, hi, 0x20));
  _mm256_storeu_pd(at + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

// The output step (mpa_pcm_sample) of four sums: scaled to 16 bits, held to the 16-bit range
// and cut toward zero. The bound is the first operand of each minimum and maximum, so that a
// sum that is not a number (no finite subband values give one) stays one and converts to the
// integer's lowest value, whose low 16 bits are 0, as the plain step's conversion gives on
// this processor.
TARVO_AVX2_STEP __m128i pcm_values(__m256d sum) {
  const __m256d t = _mm256_mul_pd(sum, _mm256_set1_pd(32768.0));
  const __m256d held = _mm256_max_pd(_mm256_set1_pd(-32768.0), _mm256_min_pd(_mm256_set1_pd(32767.0), t));
  return _mm256_cvttpd_epi32(held);
}

// The low 16 bits of each of the eight integers of a and b, in order (a plain cast of each;
// no saturation, which would make the lowest integer -32768).
TARVO_AVX2_STEP __m128i low_halves(__m128i a, __m128i b) {
  const __m128i pick = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  return _mm_unpacklo_epi64(_mm_shuffle_epi8(a, pick), _mm_shuffle_epi8(b, pick));
}

// Sixteen samples at `at` from four registers of sums, in lane order (no loop over the samples:
// in the fuzzing build every turn of a loop adds to a coverage counter in memory, one waiting
// on the other).
TARVO_AVX2_STEP void store_pcm_samples(int16_t* at, Avx2Sums4 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), low_halves(pcm_values(v.s0), pcm_values(v.s1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8), low_halves(pcm_values(v.s2), pcm_values(v.s3)));
}

// The ring position of the n-th run of 32 values that the window reads (n = 0..15).
template <int NCH>
TARVO_AVX2_STEP int32_t window_run(int32_t offset, int n) {
  return (offset + 128 * NCH * (n / 2) + (n & 1) * 96 * NCH) & 2047;
}

template <int NCH>
TARVO_AVX2 void synthesize_row_avx2(MpaSynthesisState* s, const double (*x)[kSubbands], int32_t sblimit,
                                    int16_t* out) {
  if (s->offset & 63) return synthesize_row_plain<NCH>(s, x, sblimit, out);
  const Matrix& m = matrix();
  double* ring = s->ring;
  s->offset = (s->offset - 64 * NCH) & 2047;
  const int32_t offset = s->offset;
  const int32_t limit = sblimit < 1 ? 1 : sblimit;  // subband 0 always takes part
  const SubbandRun run = avx2_nonzero_run<NCH>(x, limit);
  const bool whole = run.first == 0 && run.end == limit;
  for (int i0 = 0; i0 < 64; i0 += 16) {
    const double* column = m.by_subband[0] + i0;
    Avx2Sums8 v = run.first < run.end ? matrix_rows<NCH>(column, x[0], x[NCH - 1], run.first, run.end)
                                      : matrix_rows<NCH>(column, x[0], x[NCH - 1], 0, limit);
    // A sum of zero may owe its sign to the terms left out: formed again over every subband.
    if (run.first < run.end && !whole && any_zero<NCH>(v))
      v = matrix_rows<NCH>(column, x[0], x[NCH - 1], 0, limit);
    // 16 entries from a multiple of 16 (one channel), 32 from a multiple of 32 (two).
    double* at = ring + ((offset + NCH * i0) & 2047);
    if (NCH == 1) {
      store_sums(at, v.lo);
    } else {
      store_interleaved(at, v.lo.s0, v.hi.s0);
      store_interleaved(at + 8, v.lo.s1, v.hi.s1);
      store_interleaved(at + 16, v.lo.s2, v.hi.s2);
      store_interleaved(at + 24, v.lo.s3, v.hi.s3);
    }
  }
  if (!out) return;  // the history alone
  // Window term n of sample j (n = 0..15): ring value j of the n-th run of 32 times D[32n + j],
  // term by term, each sample's sum in the order n = 0..15. One channel: lane t of register q
  // is sample 4q + t; two: pass g covers samples 16g .. 16g + 15, lane t of register q sample
  // 16g + 2q + t / 2 of channel t % 2, so that the lanes are in the output's order.
  for (int g = 0; g < NCH; ++g) {
    Avx2Sums8 sum = window_term<NCH>(ring + window_run<NCH>(offset, 0) + 32 * g, kMpaWindow + 16 * g);
    for (int n = 1; n < 16; ++n) {
      const Avx2Sums8 t = window_term<NCH>(ring + window_run<NCH>(offset, n) + 32 * g, kMpaWindow + 32 * n + 16 * g);
      sum = {add_term(t.lo, sum.lo), add_term(t.hi, sum.hi)};
    }
    int16_t* o = out + 32 * g;
    store_pcm_samples(o, sum.lo);
    store_pcm_samples(o + 16, sum.hi);
  }
}

#endif

// One row of the filter bank in the form of one instruction-set level; null for a level this
// build has no form of.
using SynthesisRowFn = void (*)(MpaSynthesisState*, const double (*)[kSubbands], int32_t, int16_t*);

template <int NCH>
SynthesisRowFn synthesis_row_form(int32_t level) {
  switch (level) {
    case kSimdPlain:
      return synthesize_row_plain<NCH>;
#if defined(__SSE2__)
    case kSimdSse2:
      return synthesize_row_sse2<NCH>;
#endif
#if defined(TARVO_AVX2)
    case kSimdAvx2:
      return synthesize_row_avx2<NCH>;
#endif
    default:
      return nullptr;
  }
}

// The fastest form this build has and the processor runs, chosen once.
template <int NCH>
SynthesisRowFn best_synthesis_row() {
  for (int32_t level = simd_level(); level > kSimdPlain; --level)
    if (SynthesisRowFn f = synthesis_row_form<NCH>(level)) return f;
  return synthesize_row_plain<NCH>;
}

template <int NCH>
void synthesize_row(MpaSynthesisState* s, const double (*x)[kSubbands], int32_t sblimit, int16_t* out) {
  static const SynthesisRowFn form = best_synthesis_row<NCH>();
  form(s, x, sblimit, out);
}

// Reads the three codes of one subband row and turns them into requantised fractions times C.
inline void read_triplet(MemBitReader* r, const MpaQuantClass& q, double* v3) {
  if (q.grouped) {
    uint32_t code = mem_bits_get(r, q.bits);
    const uint32_t h = static_cast<uint32_t>(q.divisor);
    const double hm1 = static_cast<double>(q.divisor - 1);
    for (int t = 0; t < 3; ++t) {
      const uint32_t v = code % h;
      code /= h;
      const double fraction = (static_cast<double>(v) - hm1) / hm1;
      v3[t] = (fraction + q.d) * q.c;
    }
  } else {
    const double h = static_cast<double>(q.divisor);
    for (int t = 0; t < 3; ++t) {
      const double v = static_cast<double>(mem_bits_get(r, q.bits));
      const double fraction = (v - h) / h;
      v3[t] = (fraction + q.d) * q.c;
    }
  }
}

// Rows of 32 samples per channel in a frame, and the vectors of V the window reads for one row
// (that row's and the 15 before it).
constexpr int32_t kFrameRows = kGranules * 3;
constexpr int32_t kWindowVectors = 16;

// Decodes one frame; with a null out only the filter bank's history that the frames after it
// read (the last rows' vectors of V; no window sums, no samples).
template <int NCH>
int32_t decode_frame(const MpaFrameHeader* h, const uint8_t* data, MpaSynthesisState* state,
                     int16_t* out) {
  MemBitReader r;
  // The reader covers the frame's bytes after the header and nothing beyond them.
  mem_bits_init(&r, data, h->frame_length - 4);
  if (h->protection) mem_bits_get(&r, 16);  // CRC, not checked

  const int32_t sblimit = h->sblimit < 0 ? 0 : h->sblimit > 30 ? 30 : h->sblimit;
  const int32_t bound = NCH == 1 ? sblimit : (h->bound < 0 ? 0 : h->bound > sblimit ? sblimit : h->bound);
  const MpaAllocTable& table = sblimit > 20 ? kMpaAlloc30 : kMpaAlloc12;
  const int32_t coded = sblimit < table.subbands ? sblimit : table.subbands;

  uint8_t klass[2][kSubbands] = {};  // class + 1; 0 = no samples
  for (int sb = 0; sb < coded; ++sb) {
    const int32_t width = table.width[sb];
    if (sb < bound) {
      for (int c = 0; c < NCH; ++c) klass[c][sb] = table.klass[sb][mem_bits_get(&r, width) & 15];
    } else {
      const uint8_t k = table.klass[sb][mem_bits_get(&r, width) & 15];
      for (int c = 0; c < NCH; ++c) klass[c][sb] = k;
    }
  }

  uint8_t scfsi[2][kSubbands] = {};
  for (int sb = 0; sb < coded; ++sb)
    for (int c = 0; c < NCH; ++c)
      if (klass[c][sb]) scfsi[c][sb] = static_cast<uint8_t>(mem_bits_get(&r, 2));

  double scale[2][3][kSubbands] = {};
  for (int sb = 0; sb < coded; ++sb) {
    for (int c = 0; c < NCH; ++c) {
      if (!klass[c][sb]) continue;
      uint32_t i0, i1, i2;
      switch (scfsi[c][sb]) {
        case 0:
          i0 = mem_bits_get(&r, 6);
          i1 = mem_bits_get(&r, 6);
          i2 = mem_bits_get(&r, 6);
          break;
        case 1:
          i0 = i1 = mem_bits_get(&r, 6);
          i2 = mem_bits_get(&r, 6);
          break;
        case 2:
          i0 = i1 = i2 = mem_bits_get(&r, 6);
          break;
        default:
          i0 = mem_bits_get(&r, 6);
          i1 = i2 = mem_bits_get(&r, 6);
          break;
      }
      scale[c][0][sb] = kMpaScaleFactors[i0 & 63];
      scale[c][1][sb] = kMpaScaleFactors[i1 & 63];
      scale[c][2][sb] = kMpaScaleFactors[i2 & 63];
    }
  }

  FrameSamples<NCH> fs;
  std::memset(&fs, 0, sizeof fs);
  for (int g = 0; g < kGranules; ++g) {
    const int part = g / 4;
    for (int sb = 0; sb < coded; ++sb) {
      if (sb < bound) {
        for (int c = 0; c < NCH; ++c) {
          const int32_t k = klass[c][sb];
          if (!k) continue;
          double v3[3];
          read_triplet(&r, kMpaQuantClasses[k - 1], v3);
          const double sf = scale[c][part][sb];
          for (int t = 0; t < 3; ++t) fs.x[g][t][c][sb] = v3[t] * sf;
        }
      } else {
        const int32_t k = klass[0][sb];
        if (!k) continue;
        double v3[3];
        read_triplet(&r, kMpaQuantClasses[k - 1], v3);
        for (int c = 0; c < NCH; ++c) {
          const double sf = scale[c][part][sb];
          for (int t = 0; t < 3; ++t) fs.x[g][t][c][sb] = v3[t] * sf;
        }
      }
    }
  }

  for (int g = 0; g < kGranules; ++g) {
    for (int t = 0; t < 3; ++t) {
      const int32_t at = g * 3 + t;
      if (!out && at < kFrameRows - kWindowVectors) {
        // Its vector of V would be older than any the window reads before it is written over.
        state->offset = (state->offset - 64 * NCH) & 2047;
        continue;
      }
      synthesize_row<NCH>(state, fs.x[g][t], sblimit, out ? out + at * 32 * NCH : nullptr);
    }
  }
  return (r.total + 7) / 8;
}

}  // namespace

int32_t parse_mpa_header(uint32_t w, MpaFrameHeader* h) {
  std::memset(h, 0, sizeof *h);
  if ((w >> 20) != 0xFFF) return 0;
  if (((w >> 19) & 1) != 1) return 0;
  if (((w >> 17) & 3) != 2) return 0;
  const int32_t rate_index = (w >> 12) & 15;
  const int32_t bit_rate = kBitRates[rate_index];
  if (bit_rate == 0) return 0;
  const int32_t sample_rate = kSampleRates[(w >> 10) & 3];
  if (sample_rate == 0) return 0;
  const int32_t mode = (w >> 6) & 3;
  const int32_t channels = mode == 3 ? 1 : 2;
  int32_t bound = mode == 1 ? static_cast<int32_t>(((w >> 4) & 3) + 1) * 4 : 32;
  const int32_t per_channel = channels == 2 ? bit_rate / 2 : bit_rate;
  if (channels == 2 && per_channel < 32000) return 0;
  if (channels == 1 && per_channel > 192000) return 0;
  int32_t sblimit;
  if (per_channel < 56000)
    sblimit = sample_rate == 32000 ? 12 : 8;
  else if (per_channel < 96000)
    sblimit = 27;
  else
    sblimit = sample_rate == 48000 ? 27 : 30;
  if (bound > sblimit) bound = sblimit;
  const int32_t padding = (w >> 9) & 1;

  h->mpeg1 = 1;
  h->layer = 2;
  h->protection = 1 - static_cast<int32_t>((w >> 16) & 1);
  h->bit_rate = bit_rate;
  h->sample_rate = sample_rate;
  h->padding = padding;
  h->channels = channels;
  h->bound = bound;
  h->emphasis = w & 3;
  h->sblimit = sblimit;
  h->frame_length = 144 * bit_rate / sample_rate + padding;
  return 1;
}

int16_t mpa_pcm_sample(double sum) {
  const double t = sum * 32768.0;
  if (t >= 32767.0) return 32767;
  if (t <= -32768.0) return -32768;
  return static_cast<int16_t>(static_cast<int32_t>(t));
}

void mpa_synth_reset(MpaSynthesisState* state) {
  for (double& v : state->ring) v = 0.0;
  state->offset = 0;
}

int32_t mpa_decode_mono(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state,
                        int16_t* out) {
  return decode_frame<1>(header, data, state, out);
}

int32_t mpa_decode_stereo(const MpaFrameHeader* header, const uint8_t* data,
                          MpaSynthesisState* state, int16_t* out) {
  return decode_frame<2>(header, data, state, out);
}

void mpa_synthesize_row(MpaSynthesisState* state, const double (*x)[32], int32_t channels, int32_t sblimit,
                        int16_t* out) {
  sblimit = std::clamp(sblimit, 0, kSubbands);
  if (channels == 2)
    synthesize_row<2>(state, x, sblimit, out);
  else
    synthesize_row<1>(state, x, sblimit, out);
}

void mpa_synthesize_row_plain(MpaSynthesisState* state, const double (*x)[32], int32_t channels,
                              int32_t sblimit, int16_t* out) {
  sblimit = std::clamp(sblimit, 0, kSubbands);
  if (channels == 2)
    synthesize_row_plain<2>(state, x, sblimit, out);
  else
    synthesize_row_plain<1>(state, x, sblimit, out);
}

int32_t mpa_synthesize_row_at(int32_t level, MpaSynthesisState* state, const double (*x)[32], int32_t channels,
                              int32_t sblimit, int16_t* out) {
  if (level < kSimdPlain || level > simd_level()) return 0;
  const SynthesisRowFn form = channels == 2 ? synthesis_row_form<2>(level) : synthesis_row_form<1>(level);
  if (!form) return 0;
  form(state, x, std::clamp(sblimit, 0, kSubbands), out);
  return 1;
}

int32_t mpa_decode_frame(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state,
                         int16_t* out) {
  if (header->channels == 2) return mpa_decode_stereo(header, data, state, out);
  return mpa_decode_mono(header, data, state, out);
}

int32_t mpa_decode_frame_history(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state) {
  if (header->channels == 2) return decode_frame<2>(header, data, state, nullptr);
  return decode_frame<1>(header, data, state, nullptr);
}
