#include "decode/scaler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/address_checks.h"
#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

double lanczos3(double x) {
  const double pi = 4.0 * std::atan(1.0);
  if (std::fabs(x) < 2.220446049250313e-16) return 1.0;
  if (std::fabs(x) >= 3.0) return 0.0;
  return std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi * pi * x * x / 3.0);
}

namespace {

void free_kernel(ScaleKernel* k);

void free_tables(ScaleFilter* f) {
  std::free(f->source_index);
  std::free(f->weights);
  free_kernel(f->kernel);
  f->source_index = nullptr;
  f->weights = nullptr;
  f->kernel = nullptr;
}

bool alloc_tables(ScaleFilter* f, int32_t count, int32_t taps) {
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(taps);
  f->source_index = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
  f->weights = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
  if (!f->source_index || !f->weights) {
    free_tables(f);
    return false;
  }
  f->output_count = count;
  f->taps = taps;
  f->kernel = nullptr;
  return true;
}

// Columns and raw weights of one output sample are in place; scale the weights so that their
// double sum would be 65536, truncating each.
void normalise(int32_t* weights, const double* raw, int32_t taps) {
  double sum = 0.0;
  for (int32_t k = 0; k < taps; ++k) sum += raw[k];
  for (int32_t k = 0; k < taps; ++k) weights[k] = static_cast<int32_t>(raw[k] / sum * 65536.0);
}

}  // namespace

namespace {

int32_t down_taps(int32_t s, int32_t n) {
  int32_t taps = static_cast<int32_t>((6 * int64_t{s} + n - 1) / n);
  if (s % n == 0) --taps;
  return taps;
}

// Columns and weights of an upscaling filter whose tables are allocated.
void fill_up(ScaleFilter* f) {
  const int32_t s = f->source_width, n = f->output_count, taps = f->taps;
  double raw[6];
  for (int32_t i = 0; i < n; ++i) {
    const double a = (i + 0.5) * s / n;
    const double j = std::floor(a - 2.5);
    const double x = j + 0.5 - a;
    int32_t* cols = f->source_index + static_cast<size_t>(i) * taps;
    for (int32_t k = 0; k < taps; ++k) {
      cols[k] = std::clamp(static_cast<int32_t>(j) + k, 0, s - 1);
      raw[k] = lanczos3(x + k);
    }
    normalise(f->weights + static_cast<size_t>(i) * taps, raw, taps);
  }
}

double down_raw(int32_t s, int32_t n, int32_t i, int32_t column) {
  return lanczos3(static_cast<double>(n) * (column + 0.5) / s - (i + 0.5));
}

// Columns and weights of a downscaling filter whose tables are allocated. The raw weights of
// one output need a buffer of taps doubles; without one they are computed twice, for the
// same weights.
void fill_down(ScaleFilter* f) {
  const int32_t s = f->source_width, n = f->output_count, taps = f->taps;
  double* raw = static_cast<double*>(std::malloc(static_cast<size_t>(taps) * sizeof(double)));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t j = static_cast<int32_t>(std::floor((i - 2.5) * s / n + 0.5));
    int32_t* cols = f->source_index + static_cast<size_t>(i) * taps;
    int32_t* weights = f->weights + static_cast<size_t>(i) * taps;
    for (int32_t k = 0; k < taps; ++k) cols[k] = std::clamp(j + k, 0, s - 1);
    if (raw) {
      for (int32_t k = 0; k < taps; ++k) raw[k] = down_raw(s, n, i, j + k);
      normalise(weights, raw, taps);
      continue;
    }
    double sum = 0.0;
    for (int32_t k = 0; k < taps; ++k) sum += down_raw(s, n, i, j + k);
    for (int32_t k = 0; k < taps; ++k) weights[k] = static_cast<int32_t>(down_raw(s, n, i, j + k) / sum * 65536.0);
  }
  std::free(raw);
}

void fill_identity(ScaleFilter* f) {
  for (int32_t i = 0; i < f->output_count; ++i) {
    f->source_index[i] = i;
    f->weights[i] = 65536;
  }
}

}  // namespace

int32_t scale_filter_up(int32_t source_width, int32_t output_width, ScaleFilter* f) {
  if (source_width < 1 || output_width < 1 || !alloc_tables(f, output_width, 6)) return 0;
  f->source_width = source_width;
  fill_up(f);
  return 1;
}

int32_t scale_filter_down(int32_t source_width, int32_t output_width, ScaleFilter* f) {
  if (source_width < 1 || output_width < 1) return 0;
  if (!alloc_tables(f, output_width, down_taps(source_width, output_width))) return 0;
  f->source_width = source_width;
  fill_down(f);
  return 1;
}

int32_t scale_filter_identity(int32_t width, ScaleFilter* f) {
  if (width < 1 || !alloc_tables(f, width, 1)) return 0;
  f->source_width = width;
  fill_identity(f);
  return 1;
}

namespace {

inline uint8_t sat(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// One row: a dot product of Taps samples per output sample (Taps 0: the filter's own count).
template <int Taps>
void scale_row(const uint8_t* src, uint8_t* dst, const int32_t* cols, const int32_t* weights,
               int32_t count, int32_t taps) {
  const int32_t t = Taps ? Taps : taps;
  for (int32_t i = 0; i < count; ++i) {
    int32_t sum = 0x8000;
    for (int32_t k = 0; k < t; ++k) sum += src[cols[k]] * weights[k];
    dst[i] = sat(sum >> 16);
    cols += t;
    weights += t;
  }
}

// Outputs first..last - 1 of a row whose columns are consecutive (column k of output i is
// column 0 of i plus k): the taps are read straight from the row, one index per output.
template <int Taps>
void scale_row_consecutive(const uint8_t* src, uint8_t* dst, const int32_t* cols,
                           const int32_t* weights, int32_t first, int32_t last, int32_t taps) {
  const int32_t t = Taps ? Taps : taps;
  for (int32_t i = first; i < last; ++i) {
    const uint8_t* s = src + cols[static_cast<size_t>(i) * t];
    const int32_t* w = weights + static_cast<size_t>(i) * t;
    int32_t sum = 0x8000;
    for (int32_t k = 0; k < t; ++k) sum += s[k] * w[k];
    dst[i] = sat(sum >> 16);
  }
}

#if defined(__SSE2__)

// Filters of up to kPairTaps taps with SSE2: output i reads eight samples from its first
// column, and weight w of tap k is 2 a + b with a and b 16-bit, so that the dot product is two
// multiply-adds, (2 s) a + s b, exact in 32 bits (the taps past the filter's weigh 0).
constexpr int32_t kPairTaps = 8;
constexpr int32_t kLargestPairWeight = 3 * 32767;

struct PairWeights {
  int16_t* a = nullptr;  // kPairTaps per output
  int16_t* b = nullptr;
  ~PairWeights() { std::free(a); }
};

// Null tables when a weight does not split or there is no memory.
bool split_weights(const ScaleFilter* f, int32_t first, int32_t last, PairWeights* p) {
  const int32_t t = f->taps;
  if (t > kPairTaps || last <= first) return false;
  for (size_t i = static_cast<size_t>(first) * t; i < static_cast<size_t>(last) * t; ++i)
    if (f->weights[i] < -kLargestPairWeight || f->weights[i] > kLargestPairWeight) return false;
  const size_t n = static_cast<size_t>(last - first) * kPairTaps;
  p->a = static_cast<int16_t*>(std::calloc(2 * n, sizeof(int16_t)));
  if (!p->a) return false;
  p->b = p->a + n;
  for (int32_t i = first; i < last; ++i)
    for (int32_t k = 0; k < t; ++k) {
      const int32_t w = f->weights[static_cast<size_t>(i) * t + k];
      const int32_t a = w / 3;
      const size_t at = static_cast<size_t>(i - first) * kPairTaps + k;
      p->a[at] = static_cast<int16_t>(a);
      p->b[at] = static_cast<int16_t>(w - 2 * a);
    }
  return true;
}

// The four 32-bit partial sums of output i.
inline __m128i pair_dot(const uint8_t* s, const int16_t* a, const int16_t* b) {
  const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), _mm_setzero_si128());
  return _mm_add_epi32(_mm_madd_epi16(_mm_slli_epi16(v, 1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                       _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
}

// Outputs first..last - 1 (consecutive columns, eight samples readable from each output's
// first), four at a time; the rest one by one. Weights start at output `base`.
void scale_row_pairs(const uint8_t* src, uint8_t* dst, const int32_t* cols, int32_t taps,
                     const PairWeights& p, int32_t base, int32_t first, int32_t last) {
  int32_t i = first;
  for (; i + 4 <= last; i += 4) {
    __m128i v[4];
    for (int j = 0; j < 4; ++j) {
      const size_t at = static_cast<size_t>(i + j - base) * kPairTaps;
      v[j] = pair_dot(src + cols[static_cast<size_t>(i + j) * taps], p.a + at, p.b + at);
    }
    // Lane j of the sum is output i + j.
    const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(v[0], v[1]), _mm_unpackhi_epi32(v[0], v[1]));
    const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(v[2], v[3]), _mm_unpackhi_epi32(v[2], v[3]));
    const __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
    const __m128i out = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(0x8000)), 16);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(out, out), _mm_setzero_si128());
    const int32_t four = _mm_cvtsi128_si32(bytes);
    std::memcpy(dst + i, &four, 4);
  }
  for (; i < last; ++i) {
    const size_t at = static_cast<size_t>(i - base) * kPairTaps;
    const __m128i v = pair_dot(src + cols[static_cast<size_t>(i) * taps], p.a + at, p.b + at);
    const __m128i h = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    const int32_t sum = _mm_cvtsi128_si32(_mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1))));
    dst[i] = sat((sum + 0x8000) >> 16);
  }
}

#endif  // __SSE2__

// Whether the columns of output i are consecutive.
bool consecutive(const ScaleFilter* f, int32_t i) {
  const int32_t* cols = f->source_index + static_cast<size_t>(i) * f->taps;
  for (int32_t k = 1; k < f->taps; ++k)
    if (cols[k] != cols[0] + k) return false;
  return true;
}

}  // namespace

void scale_plane_plain(const uint8_t* source, uint8_t* destination, const ScaleFilter* f) {
  for (int32_t r = 0; r < f->rows; ++r) {
    const uint8_t* s = source + f->source_offset + static_cast<int64_t>(r) * f->source_step;
    uint8_t* d = destination + f->destination_offset + static_cast<int64_t>(r) * f->destination_step;
    scale_row<0>(s, d, f->source_index, f->weights, f->output_width, f->taps);
  }
}

namespace {

// The SSE2 level: the outputs of consecutive columns with multiply-adds, the rest through the
// column table.
void scale_plane_sse2(const uint8_t* source, uint8_t* destination, const ScaleFilter* f) {
  // The outputs away from the edges, where no column is clamped, read consecutive columns;
  // the few at the edges go through the column table.
  const int32_t n = f->output_width, t = f->taps;
  int32_t first = 0;
  while (first < n && !consecutive(f, first)) ++first;
  int32_t last = first;
  while (last < n && consecutive(f, last)) ++last;
  using RowFn = void (*)(const uint8_t*, uint8_t*, const int32_t*, const int32_t*, int32_t, int32_t, int32_t);
  const RowFn inner = t == 6 ? scale_row_consecutive<6> : t == 11 ? scale_row_consecutive<11>
                      : t == 1 ? scale_row_consecutive<1> : scale_row_consecutive<0>;
  const size_t tail = static_cast<size_t>(last) * t;
#if defined(__SSE2__)
  // The consecutive outputs from the first up to the first whose eight samples would pass the
  // columns read.
  int32_t wide = first;
  while (wide < last && f->source_index[static_cast<size_t>(wide) * t] + kPairTaps <= f->source_width) ++wide;
  PairWeights pairs;
  if (t > 1 && split_weights(f, first, wide, &pairs)) {
    for (int32_t r = 0; r < f->rows; ++r) {
      const uint8_t* s = source + f->source_offset + static_cast<int64_t>(r) * f->source_step;
      uint8_t* d = destination + f->destination_offset + static_cast<int64_t>(r) * f->destination_step;
      scale_row<0>(s, d, f->source_index, f->weights, first, t);
      scale_row_pairs(s, d, f->source_index, t, pairs, first, first, wide);
      inner(s, d, f->source_index, f->weights, wide, last, t);
      scale_row<0>(s, d + last, f->source_index + tail, f->weights + tail, n - last, t);
    }
    return;
  }
#endif
  for (int32_t r = 0; r < f->rows; ++r) {
    const uint8_t* s = source + f->source_offset + static_cast<int64_t>(r) * f->source_step;
    uint8_t* d = destination + f->destination_offset + static_cast<int64_t>(r) * f->destination_step;
    scale_row<0>(s, d, f->source_index, f->weights, first, t);
    inner(s, d, f->source_index, f->weights, first, last, t);
    scale_row<0>(s, d + last, f->source_index + tail, f->weights + tail, n - last, t);
  }
}

}  // namespace

// The tables of the AVX2 rows: blocks of eight outputs, whose halves of four (one 128-bit lane
// each) read every tap from a 16-byte window of the row at the half's base column; a byte
// shuffle gives each multiply-add its pairs of taps (s[k], s[k + 1]) as 16-bit words. A weight
// w is 256 h + l with l in 0..255, so that with the pairs of high parts and of low parts
// the sum is 256 (sum of s h) + (sum of s l), the sum of s w exactly. Blocks whose taps do not
// fit one window go through the column table.
struct ScaleKernel {
  int32_t pairs;     // tap pairs per output, (taps + 1) / 2
  int32_t blocks;    // whole blocks of eight outputs
  int32_t* base;     // two per block (its halves); -1 first: the block goes through the table
  uint8_t* vectors;  // per block and pair, 32 bytes each: the shuffle, the high, the low parts
};

namespace {

constexpr int32_t kKernelMaxPairs = 4;
constexpr int32_t kWindow = 16;        // bytes a half reads
constexpr size_t kPairVectors = 3 * 32;  // bytes of the three vectors of one pair

size_t kernel_vector_bytes(int32_t pairs, int32_t blocks) {
  return kPairVectors * static_cast<size_t>(pairs) * static_cast<size_t>(blocks);
}

void free_kernel(ScaleKernel* k) {
  if (!k) return;
  std::free(k->base);
  std::free(k->vectors);
  std::free(k);
}

// The base column of half g (outputs 4 g .. 4 g + 3), or -1 when its taps do not fit a window
// that lies inside the row.
int32_t half_base(const ScaleFilter* f, int32_t g) {
  const int32_t t = f->taps;
  const int32_t* cols = f->source_index + static_cast<size_t>(4 * g) * t;
  int32_t lo = cols[0], hi = cols[0];
  for (int32_t k = 1; k < 4 * t; ++k) {
    lo = std::min(lo, cols[k]);
    hi = std::max(hi, cols[k]);
  }
  const int32_t base = std::min(lo, f->source_width - kWindow);
  return base >= 0 && hi - base < kWindow ? base : -1;
}

// Writes the three vectors of pair p of half l of a block (outputs from first) at v; false when
// a weight's high part does not fit 16 bits.
bool lay_out_pair(const ScaleFilter* f, int32_t first, int32_t base, int32_t p, int32_t l, uint8_t* v) {
  const int32_t t = f->taps;
  for (int32_t j = 0; j < 4; ++j)
    for (int32_t e = 0; e < 2; ++e) {
      const int32_t k = 2 * p + e;
      const size_t at = static_cast<size_t>(first + j) * t + k;
      const bool tap = k < t;
      const int32_t w = tap ? f->weights[at] : 0;
      const int32_t high = w >> 8, low = w & 255;
      if (high < -32768 || high > 32767) return false;
      uint8_t* shuffle = v + 16 * l + 4 * j + 2 * e;
      shuffle[0] = tap ? static_cast<uint8_t>(f->source_index[at] - base) : 0x80;
      shuffle[1] = 0x80;  // a zero high byte: the sample as a word
      const int16_t parts[2] = {static_cast<int16_t>(high), static_cast<int16_t>(low)};
      for (int32_t q = 0; q < 2; ++q) std::memcpy(v + 32 * (q + 1) + 16 * l + 4 * j + 2 * e, &parts[q], 2);
    }
  return true;
}

// Null when the filter has no block of eight, more than eight taps or a window wider than the
// row, when a weight does not split, or without memory.
ScaleKernel* make_kernel(const ScaleFilter* f) {
  const int32_t t = f->taps, blocks = f->output_width / 8;
  if (t < 1 || t > 2 * kKernelMaxPairs || blocks < 1 || f->source_width < kWindow) return nullptr;
  auto* k = static_cast<ScaleKernel*>(std::calloc(1, sizeof(ScaleKernel)));
  if (!k) return nullptr;
  k->pairs = (t + 1) / 2;
  k->blocks = blocks;
  const size_t per_block = kPairVectors * static_cast<size_t>(k->pairs);
  k->base = static_cast<int32_t*>(std::malloc(2 * static_cast<size_t>(blocks) * sizeof(int32_t)));
  k->vectors = static_cast<uint8_t*>(std::aligned_alloc(32, per_block * static_cast<size_t>(blocks)));
  if (!k->base || !k->vectors) {
    free_kernel(k);
    return nullptr;
  }
  for (int32_t b = 0; b < blocks; ++b) {
    int32_t* base = k->base + 2 * b;
    base[0] = half_base(f, 2 * b);
    base[1] = half_base(f, 2 * b + 1);
    if (base[1] < 0) base[0] = -1;
    uint8_t* v = k->vectors + per_block * static_cast<size_t>(b);
    for (int32_t p = 0; p < k->pairs && base[0] >= 0; ++p)
      for (int32_t l = 0; l < 2; ++l)
        if (!lay_out_pair(f, 8 * b + 4 * l, base[l], p, l, v + kPairVectors * static_cast<size_t>(p))) {
          free_kernel(k);
          return nullptr;
        }
  }
  return k;
}

// Outputs first..last - 1 of a row through the column table.
inline void scale_outputs(const uint8_t* src, uint8_t* dst, const ScaleFilter* f, int32_t first, int32_t last) {
  const size_t at = static_cast<size_t>(first) * f->taps;
  scale_row<0>(src, dst + first, f->source_index + at, f->weights + at, last - first, f->taps);
}

#if defined(__x86_64__)

template <int32_t Pairs>
TARVO_AVX2 TARVO_CHECKED_BY_CALLER void kernel_row(const uint8_t* src, uint8_t* dst, const ScaleFilter* f,
                                                   const ScaleKernel* k) {
  const __m256i round = _mm256_set1_epi32(0x8000);
  const __m256i gather = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);  // the two halves' four bytes
  const uint8_t* v = k->vectors;
  for (int32_t b = 0; b < k->blocks; ++b, v += kPairVectors * Pairs) {
    const int32_t* base = k->base + 2 * b;
    if (base[0] < 0) {
      scale_outputs(src, dst, f, 8 * b, 8 * b + 8);
      continue;
    }
    const __m256i window = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base[1])), 1);
    __m256i high = _mm256_setzero_si256(), low = _mm256_setzero_si256();
    for (int32_t p = 0; p < Pairs; ++p) {
      const __m256i* q = reinterpret_cast<const __m256i*>(v) + 3 * p;
      const __m256i taps = _mm256_shuffle_epi8(window, _mm256_load_si256(q));
      high = _mm256_add_epi32(high, _mm256_madd_epi16(taps, _mm256_load_si256(q + 1)));
      low = _mm256_add_epi32(low, _mm256_madd_epi16(taps, _mm256_load_si256(q + 2)));
    }
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, 8), low), round);
    // Saturating packs: the clamp of scale_row.
    const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(sum, 16), round);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), gather);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 8 * b), _mm256_castsi256_si128(bytes));
  }
  scale_outputs(src, dst, f, 8 * k->blocks, f->output_width);
}

using KernelRowFn = void (*)(const uint8_t*, uint8_t*, const ScaleFilter*, const ScaleKernel*);

// Whether every byte that the vector rows of the plane may touch is addressable: the source
// rows (each read within its first source_width samples), the destination rows (output_width
// samples each) and the kernel's tables. The rows' own loads and stores go unchecked after
// this (platform/address_checks.h); when some byte is not addressable the plane goes through
// the checked plain routine.
bool kernel_spans_addressable(const uint8_t* source, const uint8_t* destination, const ScaleFilter* f,
                              const ScaleKernel* k) {
  if (!kSpanChecksOnly || f->rows < 1) return true;
  const size_t last_row = static_cast<size_t>(f->rows - 1);
  const size_t read = last_row * static_cast<size_t>(f->source_step) + static_cast<size_t>(f->source_width);
  const size_t written =
      last_row * static_cast<size_t>(f->destination_step) + static_cast<size_t>(f->output_width);
  // The rows read the column and weight tables up to the output width.
  const size_t outputs = static_cast<size_t>(std::max(f->output_count, f->output_width));
  const size_t table = outputs * static_cast<size_t>(f->taps) * sizeof(int32_t);
  return span_addressable(source + f->source_offset, read) &&
         span_addressable(destination + f->destination_offset, written) &&
         span_addressable(f->source_index, table) && span_addressable(f->weights, table) &&
         span_addressable(k->base, 2 * static_cast<size_t>(k->blocks) * sizeof(int32_t)) &&
         span_addressable(k->vectors, kernel_vector_bytes(k->pairs, k->blocks));
}

void scale_plane_avx2(const uint8_t* source, uint8_t* destination, const ScaleFilter* f) {
  ScaleKernel* own = f->kernel ? nullptr : make_kernel(f);
  const ScaleKernel* k = f->kernel ? f->kernel : own;
  if (!k) return scale_plane_sse2(source, destination, f);
  if (!kernel_spans_addressable(source, destination, f, k)) {
    free_kernel(own);
    return scale_plane_plain(source, destination, f);
  }
  static constexpr KernelRowFn kRows[kKernelMaxPairs] = {kernel_row<1>, kernel_row<2>, kernel_row<3>, kernel_row<4>};
  const KernelRowFn row = kRows[k->pairs - 1];
  for (int32_t r = 0; r < f->rows; ++r)
    row(source + f->source_offset + static_cast<int64_t>(r) * f->source_step,
        destination + f->destination_offset + static_cast<int64_t>(r) * f->destination_step, f, k);
  free_kernel(own);
}

#endif  // __x86_64__

}  // namespace

void scale_filter_free(ScaleFilter* f) { free_tables(f); }

void scale_filter_prepare(ScaleFilter* f) {
  if (simd_level() >= kSimdAvx2 && !f->kernel) f->kernel = make_kernel(f);
}

int32_t scale_plane_at(int32_t level, const uint8_t* source, uint8_t* destination, const ScaleFilter* f) {
  if (level < kSimdPlain || level > simd_level()) return 0;
  if (level == kSimdPlain) {
    scale_plane_plain(source, destination, f);
#if defined(__x86_64__)
  } else if (level >= kSimdAvx2) {
    scale_plane_avx2(source, destination, f);
#endif
  } else {
    scale_plane_sse2(source, destination, f);
  }
  return 1;
}

void scale_plane(const uint8_t* source, uint8_t* destination, const ScaleFilter* f) {
  scale_plane_at(simd_level(), source, destination, f);
}

void scaler_free(ScalerSetup* setup) {
  if (!setup) return;
  free_tables(&setup->luma);
  free_tables(&setup->chroma);
  std::free(setup);
}

namespace {

// Height-to-width ratios times 10000 of the MPEG-1 pel aspect ratio codes 2..14 (0 where the
// code has its own rule or none).
constexpr int32_t kPelAspect[16] = {0,    0,    6735,  7031,  7615,  8055,  8437,  8935,
                                    0,    9815, 10255, 10695, 0,     11575, 12015, 0};

int32_t display_width(const SequenceHeaderInfo* seq, int32_t rows, int32_t w) {
  const int32_t code = seq->aspect_ratio_information;
  if (seq->has_sequence_extension) {
    switch (code) {
      case 2: return rows * 4 / 3;
      case 3: return rows * 16 / 9;
      case 4: return rows * 221 / 100;
      default: return w;
    }
  }
  if (code == 8) return w * 59 / 54;
  if (code == 12) return w * 10 / 11;
  if (code >= 0 && code < 16 && kPelAspect[code]) return w * 10000 / kPelAspect[code];
  return w;
}

// The tables of one filter for that direction, allocated but not filled.
bool alloc_filter(ScaleFilter* f, ScaleDirection direction, int32_t source_width, int32_t output_width) {
  const int32_t taps = direction == kScaleDown ? down_taps(source_width, output_width)
                                                : (direction == kScaleIdentity ? 1 : 6);
  if (!alloc_tables(f, output_width, taps)) return false;
  f->source_width = source_width;
  return true;
}

// Steps shared by both set-ups. given_width < 0: the width from the aspect ratio.
ScalerSetup* build_setup(SequenceHeaderInfo* seq, int32_t given_width, int32_t max_height) {
  auto* setup = static_cast<ScalerSetup*>(std::calloc(1, sizeof(ScalerSetup)));
  if (!setup) return nullptr;
  static std::atomic<uint64_t> serials{0};
  setup->serial = ++serials;
  const bool display = seq->has_display_extension != 0;
  if (display && (seq->display_horizontal_size == 0 || seq->display_vertical_size == 0 ||
                  seq->display_horizontal_size > seq->coded_width ||
                  seq->display_vertical_size > seq->coded_height)) {
    seq->display_horizontal_size = seq->coded_width;
    seq->display_vertical_size = seq->coded_height;
  }
  int32_t rows = display ? seq->display_vertical_size : seq->vertical_size;
  const int32_t w = display ? seq->display_horizontal_size : seq->horizontal_size;
  if (given_width >= 0) rows = std::min(rows, max_height);
  const int32_t d = given_width >= 0 ? given_width : display_width(seq, rows, w);
  if (d == seq->horizontal_size) {
    scaler_free(setup);
    return nullptr;
  }
  const int32_t n = (d + 1) & ~1;
  const int32_t chroma_format = seq->has_sequence_extension ? seq->chroma_format : 1;
  const bool full = chroma_format == 3;
  const int32_t chroma_n = full ? n : n / 2, chroma_w = full ? w : w / 2;
  const int32_t step = (n + 15) & ~15;
  const int32_t cw = seq->coded_width;
  // No table for an empty row, and no picture beyond what the store makes.
  if (rows < 1 || n < 2 || chroma_w < 1 || w < 1 ||
      int64_t{step} * rows > kPictureMaxSamples) {
    scaler_free(setup);
    return nullptr;
  }
  int32_t luma_offset = 0, chroma_offset = 0;
  if (display) {
    // A display size above horizontal_size or vertical_size (but within the coded size) would
    // put the window before the plane: it starts at the plane's edge instead.
    const int32_t r = std::max(0, (seq->vertical_size - seq->display_vertical_size) / 2);
    const int32_t q = std::max(0, (seq->horizontal_size - seq->display_horizontal_size) / 2);
    luma_offset = r * cw + q;
    chroma_offset = r * cw + (full ? q : q / 2);
  }
  ScaleFilter& l = setup->luma;
  ScaleFilter& c = setup->chroma;
  l.rows = c.rows = rows;
  l.output_width = n;
  c.output_width = chroma_n;
  l.source_step = c.source_step = cw;
  l.destination_step = c.destination_step = step;
  l.source_offset = luma_offset;
  c.source_offset = chroma_offset;
  l.destination_offset = 0;
  c.destination_offset = 0;
  if (chroma_format == 1) {
    c.source_offset += cw / 2;
    c.destination_offset = step / 2;
  }
  // The tables are allocated here, so that a set-up without memory for them fails as a whole,
  // and filled when the first picture is scaled (scaler_make_tables).
  setup->direction = n < w ? kScaleDown : (n == w ? kScaleIdentity : kScaleUp);
  if (!alloc_filter(&l, setup->direction, w, n) || !alloc_filter(&c, setup->direction, chroma_w, chroma_n)) {
    scaler_free(setup);
    return nullptr;
  }
  return setup;
}

// The rows a filter reads lie inside a plane of that picture.
bool reads_inside(const ScaleFilter& f, const PictureBuffer* p) {
  if (f.source_step != p->width || f.source_offset < 0) return false;
  const int64_t last = f.source_offset + int64_t{f.rows - 1} * f.source_step + f.source_width;
  return last <= int64_t{p->width} * p->height;
}

}  // namespace

ScalerSetup* scaler_setup_from_sequence(SequenceHeaderInfo* seq, const DecoderOptions* options) {
  if (options->aspect_scaling == 0) return nullptr;
  return build_setup(seq, -1, 0);
}

ScalerSetup* scaler_setup_for_size(SequenceHeaderInfo* seq, int32_t width, int32_t max_height) {
  if (width < 0 || max_height < 1) return nullptr;
  return build_setup(seq, width, max_height);
}

namespace {

// Filled tables of recent set-ups, for the process: the columns and weights of a filter follow
// from its direction, source width and output width alone, and the vector layout from those
// tables, so the next set-up of the same widths (a size met again, the next file of that
// size) copies them instead of computing them. Bounded in entries and bytes.
constexpr int32_t kKeptFilterCount = 8;
constexpr size_t kKeptFilterMostBytes = size_t{512} << 10;

struct KeptFilter {
  ScaleDirection direction;
  int32_t source_width, output_count, taps;
  std::vector<int32_t> columns, weights;
  bool has_kernel;
  int32_t pairs, blocks;
  std::vector<int32_t> base;
  std::vector<uint8_t> vectors;
  uint64_t last_use;
};

struct KeptFilters {
  std::mutex lock;
  std::vector<KeptFilter> entries;
  uint64_t uses = 0;
};

KeptFilters& kept_filters() {
  static KeptFilters* kept = new KeptFilters;  // lives as long as the process
  return *kept;
}

// Fills the filter from a kept entry of its widths; false when there is none.
bool copy_kept(ScaleFilter* f, ScaleDirection direction) {
  KeptFilters& kept = kept_filters();
  std::lock_guard<std::mutex> hold(kept.lock);
  for (KeptFilter& e : kept.entries) {
    if (e.direction != direction || e.source_width != f->source_width || e.output_count != f->output_count ||
        e.taps != f->taps)
      continue;
    std::memcpy(f->source_index, e.columns.data(), e.columns.size() * sizeof(int32_t));
    std::memcpy(f->weights, e.weights.data(), e.weights.size() * sizeof(int32_t));
    if (e.has_kernel) {
      auto* k = static_cast<ScaleKernel*>(std::calloc(1, sizeof(ScaleKernel)));
      if (k) {
        k->pairs = e.pairs;
        k->blocks = e.blocks;
        k->base = static_cast<int32_t*>(std::malloc(e.base.size() * sizeof(int32_t)));
        k->vectors = static_cast<uint8_t*>(std::aligned_alloc(32, e.vectors.size()));
        if (k->base && k->vectors) {
          std::memcpy(k->base, e.base.data(), e.base.size() * sizeof(int32_t));
          std::memcpy(k->vectors, e.vectors.data(), e.vectors.size());
          f->kernel = k;
        } else {
          free_kernel(k);
        }
      }
    }
    e.last_use = ++kept.uses;
    return true;
  }
  return false;
}

// Keeps a copy of a filled filter, in place of the least recently used entry when all are taken.
void keep_filled(const ScaleFilter* f, ScaleDirection direction) {
  const size_t entries = static_cast<size_t>(f->output_count) * static_cast<size_t>(f->taps);
  const ScaleKernel* k = f->kernel;
  const size_t bytes = 2 * entries * sizeof(int32_t) + (k ? kernel_vector_bytes(k->pairs, k->blocks) : 0);
  if (bytes > kKeptFilterMostBytes) return;
  KeptFilter e{direction, f->source_width, f->output_count, f->taps,
               std::vector<int32_t>(f->source_index, f->source_index + entries),
               std::vector<int32_t>(f->weights, f->weights + entries), k != nullptr, 0, 0, {}, {}, 0};
  if (k) {
    e.pairs = k->pairs;
    e.blocks = k->blocks;
    e.base.assign(k->base, k->base + 2 * static_cast<size_t>(k->blocks));
    e.vectors.assign(k->vectors, k->vectors + kernel_vector_bytes(k->pairs, k->blocks));
  }
  KeptFilters& kept = kept_filters();
  std::lock_guard<std::mutex> hold(kept.lock);
  e.last_use = ++kept.uses;
  if (static_cast<int32_t>(kept.entries.size()) < kKeptFilterCount) {
    kept.entries.push_back(std::move(e));
    return;
  }
  auto oldest = std::min_element(kept.entries.begin(), kept.entries.end(),
                                 [](const KeptFilter& a, const KeptFilter& b) { return a.last_use < b.last_use; });
  *oldest = std::move(e);
}

}  // namespace

void scaler_make_tables(ScalerSetup* setup) {
  if (!setup || setup->tables_made) return;
  setup->tables_made = 1;
  for (ScaleFilter* f : {&setup->luma, &setup->chroma}) {
    // The vector layout reads the output width; in a set-up it is the table's count.
    const bool keepable = f->output_width == f->output_count;
    if (keepable && copy_kept(f, setup->direction)) continue;
    switch (setup->direction) {
      case kScaleDown: fill_down(f); break;
      case kScaleIdentity: fill_identity(f); break;
      case kScaleUp: fill_up(f); break;
    }
    // Without the vector tables the filters still work, more slowly.
    scale_filter_prepare(f);
    if (keepable) keep_filled(f, setup->direction);
  }
}

PictureBuffer* scale_picture(PictureBuffer* picture, ScalerSetup* setup) {
  if (!setup) return picture;
  scaler_make_tables(setup);
  if (!reads_inside(setup->luma, picture) || !reads_inside(setup->chroma, picture)) return picture;
  PictureBuffer* out = picture_new(setup->luma.destination_step, setup->luma.rows);
  if (!out) return picture;
  scale_plane(picture->y, out->y, &setup->luma);
  scale_plane(picture->cb, out->cb, &setup->chroma);
  scale_plane(picture->cr, out->cr, &setup->chroma);
  return out;
}
