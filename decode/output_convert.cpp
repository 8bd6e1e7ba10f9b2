#include "decode/output_convert.h"

#include <cstdlib>
#include <cstring>

#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

const int32_t kYuvToRgbCoefficients[8][2][4] = {
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 0 (as 5)
    {{103219, -12257, -30659, 121621}, {117504, -13954, -34903, 138453}},  // 1 BT.709
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 2 (as 5)
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 3 (as 5)
    {{91750, -21749, -46652, 116654}, {104448, -24759, -53109, 132798}},   // 4 FCC
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 5 BT.601
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 6 BT.601
    {{103284, -14851, -31235, 119668}, {117579, -16907, -35559, 136230}},  // 7 SMPTE 240M
};

const int32_t kMatrixFrameRates[16] = {0, 24, 24, 25, 30, 30, 50, 60, 60, 0, 0, 0, 0, 0, 0, 0};

namespace {

int32_t matrix_code(const SequenceHeaderInfo* seq, const DecoderOptions* options) {
  if (seq->has_display_extension && seq->colour_description) return seq->matrix_coefficients;
  if (!seq->has_sequence_extension) return 0;
  if (options->forced_matrix != 0) return options->forced_matrix;
  const int32_t rate = kMatrixFrameRates[seq->frame_rate_code & 15] *
                       (seq->frame_rate_extension_n + 1) / (seq->frame_rate_extension_d + 1);
  // The product in 64 bits: 14-bit sizes at 240 pictures a second pass 2^31.
  const int64_t load = int64_t{rate} * seq->horizontal_size * seq->vertical_size;
  return load >= 12000000 ? 1 : 0;
}

}  // namespace

int32_t select_output_params(const SequenceHeaderInfo* seq, OutputParams* out,
                             const DecoderOptions* options) {
  int32_t code = matrix_code(seq, options);
  // Reserved codes (8..255) and anything out of range take the BT.601 row.
  if (code < 0 || code > 7) code = 5;
  const int32_t range = options->luma_range != 0 ? 1 : 0;
  out->luma_offset = range ? 16 : 0;
  out->luma_gain = range ? 76309 : 65536;
  const int32_t* c = kYuvToRgbCoefficients[code][range];
  out->cr_to_r = c[0];
  out->cb_to_g = c[1];
  out->cr_to_g = c[2];
  out->cb_to_b = c[3];
  out->width = seq->horizontal_size;
  out->height = seq->vertical_size;
  out->plane_stride = seq->coded_width;
  const bool half_chroma = !seq->has_sequence_extension || seq->chroma_format == 1;
  out->chroma_column = half_chroma ? seq->coded_width / 2 : 0;
  return 1;
}

namespace {

inline uint8_t sat(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

struct Factors {
  int32_t offset, gain, cb_b, cb_g, cr_g, cr_r;
};

// Added before the shift, so that each component rounds to nearest: nominal white (235 in
// studio range) becomes 255 and black (16) stays 0.
constexpr int32_t kRound = 0x8000;

inline void put_pixel(uint8_t* d, int32_t y, int32_t cb, int32_t cr, const Factors& f) {
  const int32_t yy = (y - f.offset) * f.gain + kRound;
  const int32_t u = cb - 128, v = cr - 128;
  d[0] = sat((yy + u * f.cb_b) >> 16);
  d[1] = sat((yy + u * f.cb_g + v * f.cr_g) >> 16);
  d[2] = sat((yy + v * f.cr_r) >> 16);
}

// The plain lines, one pixel at a time. Two luma samples share one chroma pair.
void plain_line_422(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                    int32_t width, const Factors& f) {
  const int32_t pairs = width / 2;
  for (int32_t i = 0; i < pairs; ++i) {
    put_pixel(d + 6 * i, y[2 * i], cb[i], cr[i], f);
    put_pixel(d + 6 * i + 3, y[2 * i + 1], cb[i], cr[i], f);
  }
  if (width & 1) put_pixel(d + 6 * pairs, y[2 * pairs], cb[pairs], cr[pairs], f);
}

void plain_line_444(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                    int32_t width, const Factors& f) {
  for (int32_t x = 0; x < width; ++x) put_pixel(d + 3 * x, y[x], cb[x], cr[x], f);
}

// The fast lines work on runs of kRun pixels in separate passes of fixed length (chroma terms,
// luma term, the three sums with their saturation, packing), plain loops that the compiler
// turns into vector code, and write each pixel as one 4-byte store that the next pixel
// overlaps. The same integer formula as put_pixel, so the same bytes.
constexpr int32_t kRun = 16;

inline int32_t clamp_255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Chroma terms of one run, one per pixel: cb[c(j)] and cr[c(j)] with c(j) = j (4:4:4) or j / 2.
template <bool Full>
inline void chroma_terms(const uint8_t* cb, const uint8_t* cr, const Factors& f, int32_t* tb,
                         int32_t* tg, int32_t* tr) {
  int32_t u[kRun], v[kRun];
  for (int32_t j = 0; j < kRun; ++j) {
    u[j] = cb[Full ? j : j / 2] - 128;
    v[j] = cr[Full ? j : j / 2] - 128;
  }
  for (int32_t j = 0; j < kRun; ++j) {
    tb[j] = u[j] * f.cb_b;
    tg[j] = u[j] * f.cb_g + v[j] * f.cr_g;
    tr[j] = v[j] * f.cr_r;
  }
}

template <bool Full>
inline void fast_run(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                     const Factors& f) {
  int32_t tb[kRun], tg[kRun], tr[kRun], yy[kRun];
  uint32_t px[kRun];
  chroma_terms<Full>(cb, cr, f, tb, tg, tr);
  for (int32_t j = 0; j < kRun; ++j) yy[j] = (y[j] - f.offset) * f.gain + kRound;
  for (int32_t j = 0; j < kRun; ++j) {
    const uint32_t b = static_cast<uint32_t>(clamp_255((yy[j] + tb[j]) >> 16));
    const uint32_t g = static_cast<uint32_t>(clamp_255((yy[j] + tg[j]) >> 16));
    const uint32_t r = static_cast<uint32_t>(clamp_255((yy[j] + tr[j]) >> 16));
    px[j] = b | (g << 8) | (r << 16);
  }
  for (int32_t j = 0; j < kRun - 1; ++j) std::memcpy(d + 3 * j, &px[j], 4);
  // The last pixel of the run writes its three bytes only: nothing beyond the run is touched.
  const uint32_t last = px[kRun - 1];
  d[3 * (kRun - 1)] = static_cast<uint8_t>(last);
  d[3 * (kRun - 1) + 1] = static_cast<uint8_t>(last >> 8);
  d[3 * (kRun - 1) + 2] = static_cast<uint8_t>(last >> 16);
}

#if defined(__SSE2__)

// The SSE2 lines: each product a * c of a sample term a (|a| < 4096) and a factor c is one
// multiply-add of the pair (a, 8a) with the 16-bit pair (c1, c2), c = c1 + 8 c2; the sums
// are those of put_pixel, exact in 32 bits. Factors that do not split so leave the line to
// the portable runs.
struct PairFactors {
  __m128i y, b, gu, gv, r;
  int16_t offset;
  bool usable;
};

inline bool split_factor(int32_t c, __m128i* pair) {
  const int32_t c2 = c / 9, c1 = c - 8 * c2;
  if (c1 < -32768 || c1 > 32767 || c2 < -32768 || c2 > 32767) return false;
  *pair = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(c2)) << 16) |
                                              static_cast<uint16_t>(c1)));
  return true;
}

constexpr int32_t kLargestSampleTerm = 4095;  // 8 a stays within 16 bits

PairFactors pair_factors(const Factors& f) {
  PairFactors p{};
  p.usable = f.offset >= -kLargestSampleTerm + 255 && f.offset <= kLargestSampleTerm &&
             split_factor(f.gain, &p.y) && split_factor(f.cb_b, &p.b) && split_factor(f.cb_g, &p.gu) &&
             split_factor(f.cr_g, &p.gv) && split_factor(f.cr_r, &p.r);
  p.offset = static_cast<int16_t>(f.offset);
  return p;
}

// Quarter q (four lanes) of the 16-bit terms lo (lanes 0..7) and hi (8..15) as (a, 8a) pairs.
inline __m128i pairs(__m128i lo, __m128i hi, int q) {
  const __m128i a = q < 2 ? lo : hi;
  const __m128i a8 = _mm_slli_epi16(a, 3);
  return (q & 1) ? _mm_unpackhi_epi16(a, a8) : _mm_unpacklo_epi16(a, a8);
}

// Four pixels B G R 0 per 32-bit lane into their twelve bytes at the bottom.
inline __m128i pack_rgb24(__m128i px) {
  const __m128i first = _mm_and_si128(px, _mm_set1_epi64x(0xFFFFFF));
  const __m128i second = _mm_and_si128(_mm_srli_epi64(px, 8), _mm_set1_epi64x(0xFFFFFF000000));
  const __m128i q = _mm_or_si128(first, second);  // six bytes in each half
  return _mm_or_si128(_mm_move_epi64(q), _mm_slli_si128(_mm_srli_si128(q, 8), 6));
}

// 16 pixels from y[0..15] and the chroma terms of each quarter (four pixels) of them.
inline void run_sse2(uint8_t* d, const uint8_t* y, const __m128i tb[4], const __m128i tg[4],
                     const __m128i tr[4], const PairFactors& f) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  const __m128i off = _mm_set1_epi16(f.offset);
  const __m128i y_lo = _mm_sub_epi16(_mm_unpacklo_epi8(yb, zero), off);
  const __m128i y_hi = _mm_sub_epi16(_mm_unpackhi_epi8(yb, zero), off);
  const __m128i round = _mm_set1_epi32(kRound);
  __m128i b[4], g[4], r[4];
  for (int q = 0; q < 4; ++q) {
    const __m128i yy = _mm_add_epi32(_mm_madd_epi16(pairs(y_lo, y_hi, q), f.y), round);
    b[q] = _mm_srai_epi32(_mm_add_epi32(yy, tb[q]), 16);
    g[q] = _mm_srai_epi32(_mm_add_epi32(yy, tg[q]), 16);
    r[q] = _mm_srai_epi32(_mm_add_epi32(yy, tr[q]), 16);
  }
  // Saturating packs: 32 to 16 bits, then to 0..255, the clamp of put_pixel.
  const __m128i b8 = _mm_packus_epi16(_mm_packs_epi32(b[0], b[1]), _mm_packs_epi32(b[2], b[3]));
  const __m128i g8 = _mm_packus_epi16(_mm_packs_epi32(g[0], g[1]), _mm_packs_epi32(g[2], g[3]));
  const __m128i r8 = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
  const __m128i bg_lo = _mm_unpacklo_epi8(b8, g8), bg_hi = _mm_unpackhi_epi8(b8, g8);
  const __m128i r0_lo = _mm_unpacklo_epi8(r8, zero), r0_hi = _mm_unpackhi_epi8(r8, zero);
  const __m128i p0 = pack_rgb24(_mm_unpacklo_epi16(bg_lo, r0_lo));
  const __m128i p1 = pack_rgb24(_mm_unpackhi_epi16(bg_lo, r0_lo));
  const __m128i p2 = pack_rgb24(_mm_unpacklo_epi16(bg_hi, r0_hi));
  const __m128i p3 = pack_rgb24(_mm_unpackhi_epi16(bg_hi, r0_hi));
  // Each store's last four bytes are overwritten by the next; the last writes twelve only.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), p0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 12), p1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), p2);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 36), p3);
  const int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(p3, 8));
  std::memcpy(d + 44, &tail, 4);
}

// The chroma terms of four chroma samples (quarter q of u and v, 16-bit sample - 128).
inline void chroma_terms_sse2(__m128i u_lo, __m128i u_hi, __m128i v_lo, __m128i v_hi, int q,
                              const PairFactors& f, __m128i* tb, __m128i* tg, __m128i* tr) {
  const __m128i up = pairs(u_lo, u_hi, q), vp = pairs(v_lo, v_hi, q);
  *tb = _mm_madd_epi16(up, f.b);
  *tg = _mm_add_epi32(_mm_madd_epi16(up, f.gu), _mm_madd_epi16(vp, f.gv));
  *tr = _mm_madd_epi16(vp, f.r);
}

template <bool Full>
inline void fast_run_sse2(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                          const PairFactors& f) {
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
  __m128i tb[4], tg[4], tr[4];
  if constexpr (Full) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr));
    const __m128i u_lo = _mm_sub_epi16(_mm_unpacklo_epi8(u, zero), half);
    const __m128i u_hi = _mm_sub_epi16(_mm_unpackhi_epi8(u, zero), half);
    const __m128i v_lo = _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), half);
    const __m128i v_hi = _mm_sub_epi16(_mm_unpackhi_epi8(v, zero), half);
    for (int q = 0; q < 4; ++q) chroma_terms_sse2(u_lo, u_hi, v_lo, v_hi, q, f, &tb[q], &tg[q], &tr[q]);
  } else {
    // Eight chroma samples, each the terms of two pixels.
    const __m128i u = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)), zero), half);
    const __m128i v = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)), zero), half);
    for (int q = 0; q < 2; ++q) {
      __m128i b, g, r;
      chroma_terms_sse2(u, u, v, v, q, f, &b, &g, &r);
      tb[2 * q] = _mm_unpacklo_epi32(b, b);
      tb[2 * q + 1] = _mm_unpackhi_epi32(b, b);
      tg[2 * q] = _mm_unpacklo_epi32(g, g);
      tg[2 * q + 1] = _mm_unpackhi_epi32(g, g);
      tr[2 * q] = _mm_unpacklo_epi32(r, r);
      tr[2 * q + 1] = _mm_unpackhi_epi32(r, r);
    }
  }
  run_sse2(d, y, tb, tg, tr, f);
}

#endif  // __SSE2__

template <bool Full>
void fast_line(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
               const Factors& f) {
  int32_t x = 0;
#if defined(__SSE2__)
  const PairFactors pf = pair_factors(f);
  if (pf.usable) {
    for (; x + kRun <= width; x += kRun)
      fast_run_sse2<Full>(d + 3 * x, y + x, cb + (Full ? x : x / 2), cr + (Full ? x : x / 2), pf);
  }
#endif
  for (; x + kRun <= width; x += kRun)
    fast_run<Full>(d + 3 * x, y + x, cb + (Full ? x : x / 2), cr + (Full ? x : x / 2), f);
  if (x < width) {
    // kRun is even, so the rest starts on a chroma pair.
    if constexpr (Full)
      plain_line_444(d + 3 * x, y + x, cb + x, cr + x, width - x, f);
    else
      plain_line_422(d + 3 * x, y + x, cb + x / 2, cr + x / 2, width - x, f);
  }
}

// The 4:2:0 rows a 4:2:2 chroma line of a picture with a deferred interpolation is blended
// from, for the lines that make it as they convert.
struct ChromaRows {
  const uint8_t *cb_first, *cb_second, *cr_first, *cr_second;
  ChromaRowBlend blend;
  // The same rows from chroma sample `at` on.
  ChromaRows from(int32_t at) const {
    return ChromaRows{cb_first + at, cb_second + at, cr_first + at, cr_second + at, blend};
  }
};

using LineFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int32_t,
                        const Factors&);
using BlendedLineFn = void (*)(uint8_t* d, const uint8_t* y, const ChromaRows& rows, int32_t width,
                               const Factors& f, uint8_t* scratch);

// A line whose chroma is blended first, into scratch (width + 1 bytes), then converted by Line.
template <LineFn Line>
void blended_line(uint8_t* d, const uint8_t* y, const ChromaRows& rows, int32_t width, const Factors& f,
                  uint8_t* scratch) {
  const int32_t n = (width + 1) / 2;
  uint8_t* cb = scratch;
  uint8_t* cr = scratch + n;
  chroma_blend_row_plain(cb, rows.cb_first, rows.cb_second, n, rows.blend);
  chroma_blend_row_plain(cr, rows.cr_first, rows.cr_second, n, rows.blend);
  Line(d, y, cb, cr, width, f);
}

#if defined(__x86_64__)

// The AVX2 lines: 16 pixels a run, eight 32-bit lanes a vector. A sample x (0..255) times a
// factor c is one multiply-add of the 16-bit pair (x, 256 (x - 128)), which a byte shuffle and
// a flip of one bit make, with the pair (c1, c2), c = c1 + 256 c2 and c1 in -128..127: it
// gives x c - 32768 c2. What that and the offsets (Y - offset, C - 128) leave out is one
// constant per colour, added with the rounding. The sums are those of put_pixel modulo 2^32,
// hence the same numbers. Factors whose c2 does not fit 16 bits leave the line to the SSE2
// runs.
struct WideFactors {
  int32_t y, b, gu, gv, r;  // the (c1, c2) pairs as 32-bit lanes
  int32_t kb, kg, kr;       // the constant of each colour's sum
  int32_t luma;             // the luma part of them
};

inline bool split_wide(int32_t c, int32_t* pair, uint32_t* excess) {
  const int32_t c2 = (c + 128) >> 8, c1 = c - 256 * c2;
  if (c2 < -32768 || c2 > 32767) return false;
  *pair = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(c1)) |
                               (static_cast<uint32_t>(static_cast<uint16_t>(c2)) << 16));
  *excess = 32768u * static_cast<uint32_t>(c2);  // what the multiply-add leaves out of x c
  return true;
}

bool wide_factors(const Factors& f, WideFactors* w) {
  uint32_t ey, eb, egu, egv, er;
  if (!split_wide(f.gain, &w->y, &ey) || !split_wide(f.cb_b, &w->b, &eb) ||
      !split_wide(f.cb_g, &w->gu, &egu) || !split_wide(f.cr_g, &w->gv, &egv) ||
      !split_wide(f.cr_r, &w->r, &er))
    return false;
  // (Y - offset) gain + round, and (C - 128) c for each chroma term, as far as the
  // multiply-adds leave them out; all modulo 2^32.
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  const uint32_t luma = ey - u(f.offset) * u(f.gain) + u(kRound);
  w->luma = static_cast<int32_t>(luma);
  w->kb = static_cast<int32_t>(luma + eb - 128u * u(f.cb_b));
  w->kg = static_cast<int32_t>(luma + egu - 128u * u(f.cb_g) + egv - 128u * u(f.cr_g));
  w->kr = static_cast<int32_t>(luma + er - 128u * u(f.cr_r));
  return true;
}

struct alignas(32) ByteMask {
  int8_t b[32];
};

// Shuffle making the pairs (x, x): bytes [s, 0, 0, s] in dword k of lane l, sample
// s = first + lane_step l + step k of a 16-byte source repeated in both lanes.
constexpr ByteMask pair_mask(int first, int step, int lane_step) {
  ByteMask m{};
  for (int l = 0; l < 2; ++l)
    for (int k = 0; k < 4; ++k) {
      const int s = first + lane_step * l + step * k;
      int8_t* d = m.b + 16 * l + 4 * k;
      d[0] = static_cast<int8_t>(s);
      d[1] = d[2] = -1;
      d[3] = static_cast<int8_t>(s);
    }
  return m;
}

// Shuffle taking output bytes first..first + 15 of a lane's eight pixels (B G R each) from
// the lane's B0..7 G0..7 (colours 0 and 1) or from its R0..7 (colour 2); zero where the byte is
// the other source's or lies past the 24.
constexpr ByteMask rgb_mask(int first, bool red) {
  ByteMask m{};
  for (int l = 0; l < 2; ++l)
    for (int t = 0; t < 16; ++t) {
      const int at = first + t, p = at / 3, c = at % 3;
      int8_t v = -1;
      if (at < 24 && red && c == 2) v = static_cast<int8_t>(p);
      if (at < 24 && !red && c != 2) v = static_cast<int8_t>(8 * c + p);
      m.b[16 * l + t] = v;
    }
  return m;
}

constexpr ByteMask kEvenPairs = pair_mask(0, 2, 8), kOddPairs = pair_mask(1, 2, 8);
constexpr ByteMask kHalfPairs = pair_mask(0, 1, 4);  // chroma of pixels 2k and 2k + 1
constexpr ByteMask kFirstBg = rgb_mask(0, false), kFirstR = rgb_mask(0, true);
constexpr ByteMask kRestBg = rgb_mask(16, false), kRestR = rgb_mask(16, true);

TARVO_AVX2 inline __m256i mask(const ByteMask& m) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(m.b)); }

// Pairs (x, 256 (x - 128)) of the bytes the shuffle picks.
TARVO_AVX2 inline __m256i sample_pairs(__m256i bytes, __m256i shuffle, __m256i flip) {
  return _mm256_xor_si256(_mm256_shuffle_epi8(bytes, shuffle), flip);
}

// The 16-bit results of the even-pixel sums e and the odd-pixel sums o, >> 16 each, in pixel
// order (any 32-bit sum shifted so fits 16 bits).
TARVO_AVX2 inline __m256i high_halves(__m256i e, __m256i o) {
  return _mm256_blend_epi16(_mm256_srli_epi32(e, 16), o, 0xAA);
}

// Chroma terms of eight pixels with each colour's constant: the colour sums but the luma.
struct ChromaSums {
  __m256i b, g, r;
};

// The chroma factors and each colour's constant, in every lane.
struct ChromaFactors {
  __m256i fb, fgu, fgv, fr, kb, kg, kr;
};

TARVO_AVX2 inline ChromaSums chroma_sums(__m256i u, __m256i v, const ChromaFactors& c) {
  return ChromaSums{_mm256_add_epi32(_mm256_madd_epi16(u, c.fb), c.kb),
                    _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(u, c.fgu), _mm256_madd_epi16(v, c.fgv)), c.kg),
                    _mm256_add_epi32(_mm256_madd_epi16(v, c.fr), c.kr)};
}

TARVO_AVX2 inline ChromaFactors chroma_factors(const WideFactors& w) {
  return ChromaFactors{_mm256_set1_epi32(w.b),  _mm256_set1_epi32(w.gu), _mm256_set1_epi32(w.gv),
                       _mm256_set1_epi32(w.r),  _mm256_set1_epi32(w.kb), _mm256_set1_epi32(w.kg),
                       _mm256_set1_epi32(w.kr)};
}

// The shuffles that interleave a lane's B, G and R bytes into its 24 output bytes.
struct RgbMasks {
  __m256i first_bg, first_r, rest_bg, rest_r;
};

TARVO_AVX2 inline RgbMasks rgb_masks() {
  return RgbMasks{mask(kFirstBg), mask(kFirstR), mask(kRestBg), mask(kRestR)};
}

// Eight pixels a lane from their 16-bit B, G and R sums: saturated to 0..255 (the clamp of
// put_pixel), each lane's 24 bytes then in the lower 24 bytes of `low` (lane 0) and `high`
// (lane 1), zero after them.
TARVO_AVX2 inline void rgb_bytes(__m256i b16, __m256i g16, __m256i r16, const RgbMasks& m, __m256i* low,
                                 __m256i* high) {
  const __m256i bg = _mm256_packus_epi16(b16, g16), rr = _mm256_packus_epi16(r16, r16);
  const __m256i head = _mm256_or_si256(_mm256_shuffle_epi8(bg, m.first_bg), _mm256_shuffle_epi8(rr, m.first_r));
  const __m256i tail = _mm256_or_si256(_mm256_shuffle_epi8(bg, m.rest_bg), _mm256_shuffle_epi8(rr, m.rest_r));
  *low = _mm256_permute2x128_si256(head, tail, 0x20);
  *high = _mm256_permute2x128_si256(head, tail, 0x31);
}

// The 24 bytes of eight pixels in the lower part of v, without touching the bytes after them.
TARVO_AVX2 inline void store_24(uint8_t* out, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(v, 1));
}

template <bool Full>
TARVO_AVX2 void avx2_line(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                          int32_t width, const Factors& f) {
  WideFactors w;
  if (!wide_factors(f, &w)) return fast_line<Full>(d, y, cb, cr, width, f);
  const __m256i fy = _mm256_set1_epi32(w.y);
  const ChromaFactors c = chroma_factors(w);
  const __m256i flip = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m256i even = mask(kEvenPairs), odd = mask(kOddPairs), half = mask(kHalfPairs);
  const RgbMasks rgb = rgb_masks();
  int32_t x = 0;
  for (; x + kRun <= width; x += kRun) {
    const __m256i yb = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
    const __m256i ye = _mm256_madd_epi16(sample_pairs(yb, even, flip), fy);
    const __m256i yo = _mm256_madd_epi16(sample_pairs(yb, odd, flip), fy);
    ChromaSums ce, co;
    if constexpr (Full) {
      const __m256i ub = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x)));
      const __m256i vb = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x)));
      ce = chroma_sums(sample_pairs(ub, even, flip), sample_pairs(vb, even, flip), c);
      co = chroma_sums(sample_pairs(ub, odd, flip), sample_pairs(vb, odd, flip), c);
    } else {
      const __m256i ub = _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2)));
      const __m256i vb = _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2)));
      ce = co = chroma_sums(sample_pairs(ub, half, flip), sample_pairs(vb, half, flip), c);
    }
    const __m256i b16 = high_halves(_mm256_add_epi32(ye, ce.b), _mm256_add_epi32(yo, co.b));
    const __m256i g16 = high_halves(_mm256_add_epi32(ye, ce.g), _mm256_add_epi32(yo, co.g));
    const __m256i r16 = high_halves(_mm256_add_epi32(ye, ce.r), _mm256_add_epi32(yo, co.r));
    __m256i low, high;  // pixels 0..7 and 8..15 of the run
    rgb_bytes(b16, g16, r16, rgb, &low, &high);
    uint8_t* out = d + 3 * x;
    if (x + kRun + 3 <= width) {
      // Each store's last eight bytes fall on the pixels after it, written later.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), high);
    } else {
      store_24(out, low);
      store_24(out + 24, high);
    }
  }
  if (x < width) {
    if constexpr (Full)
      plain_line_444(d + 3 * x, y + x, cb + x, cr + x, width - x, f);
    else
      plain_line_422(d + 3 * x, y + x, cb + x / 2, cr + x / 2, width - x, f);
  }
}

// The AVX2 4:2:2 lines in blocks of 32 pixels: one 32-byte load of luma and 16 chroma samples of
// each plane. The vector lanes of the block's first half hold pixels 0..7 and 16..23, those of
// its second half pixels 8..15 and 24..31, so that every shuffle stays in its lane: the chroma
// samples of a plane come as 16-bit lanes, those of pixels 0..15 in vector lane 0 and those of
// pixels 16..31 in lane 1. A chroma term u c (u = C - 128) is one multiply-add of the pair
// (u, 256 u) with the factor's pair (c1, c2), exactly; luma as in avx2_line, with the constant
// that leaves out and the rounding added to the luma sums.
constexpr ByteMask kBlockLumaEven[2] = {pair_mask(0, 2, 0), pair_mask(8, 2, 0)};
constexpr ByteMask kBlockLumaOdd[2] = {pair_mask(1, 2, 0), pair_mask(9, 2, 0)};
constexpr int32_t kBlock = 32;

// Shuffle taking output bytes 16 part .. 16 part + 15 of a lane's 16 pixels from the lane's 16
// bytes of one colour (0 B, 1 G, 2 R); zero where the byte is another colour's.
constexpr ByteMask colour_mask(int part, int colour) {
  ByteMask m{};
  for (int l = 0; l < 2; ++l)
    for (int t = 0; t < 16; ++t) {
      const int at = 16 * part + t;
      m.b[16 * l + t] = static_cast<int8_t>(at % 3 == colour ? at / 3 : -1);
    }
  return m;
}

constexpr ByteMask kColourMasks[3][3] = {{colour_mask(0, 0), colour_mask(0, 1), colour_mask(0, 2)},
                                         {colour_mask(1, 0), colour_mask(1, 1), colour_mask(1, 2)},
                                         {colour_mask(2, 0), colour_mask(2, 1), colour_mask(2, 2)}};

struct BlockConstants {
  __m256i fy, luma_constant, flip, fb, fgu, fgv, fr;
};

TARVO_AVX2 inline bool block_constants(const Factors& f, BlockConstants* k) {
  WideFactors w;
  if (!wide_factors(f, &w)) return false;
  // The chroma pairs leave nothing out: each colour's constant is the luma part alone.
  *k = BlockConstants{_mm256_set1_epi32(w.y),  _mm256_set1_epi32(w.luma),
                      _mm256_set1_epi32(static_cast<int32_t>(0x80000000u)),
                      _mm256_set1_epi32(w.b),  _mm256_set1_epi32(w.gu), _mm256_set1_epi32(w.gv),
                      _mm256_set1_epi32(w.r)};
  return true;
}

// The pairs (u, 256 u) of 16 chroma samples in 16-bit lanes, for the block's first and second
// half.
struct ChromaPairs {
  __m256i first, second;
};

TARVO_AVX2 inline ChromaPairs chroma_pairs(__m256i samples) {
  const __m256i u = _mm256_sub_epi16(samples, _mm256_set1_epi16(128));
  const __m256i u256 = _mm256_slli_epi16(u, 8);
  return ChromaPairs{_mm256_unpacklo_epi16(u, u256), _mm256_unpackhi_epi16(u, u256)};
}

// The 16-bit B, G and R sums of the pixels of half a block, >> 16.
struct HalfSums {
  __m256i b, g, r;
};

TARVO_AVX2 inline HalfSums block_half(__m256i luma, __m256i even_mask, __m256i odd_mask, __m256i u, __m256i v,
                                      const BlockConstants& k) {
  const __m256i ye = _mm256_add_epi32(_mm256_madd_epi16(sample_pairs(luma, even_mask, k.flip), k.fy), k.luma_constant);
  const __m256i yo = _mm256_add_epi32(_mm256_madd_epi16(sample_pairs(luma, odd_mask, k.flip), k.fy), k.luma_constant);
  const __m256i tb = _mm256_madd_epi16(u, k.fb);
  const __m256i tg = _mm256_add_epi32(_mm256_madd_epi16(u, k.fgu), _mm256_madd_epi16(v, k.fgv));
  const __m256i tr = _mm256_madd_epi16(v, k.fr);
  return HalfSums{high_halves(_mm256_add_epi32(ye, tb), _mm256_add_epi32(yo, tb)),
                  high_halves(_mm256_add_epi32(ye, tg), _mm256_add_epi32(yo, tg)),
                  high_halves(_mm256_add_epi32(ye, tr), _mm256_add_epi32(yo, tr))};
}

// Output bytes 16 part .. 16 part + 15 of each lane's 16 pixels from their colour bytes.
TARVO_AVX2 inline __m256i rgb_part(__m256i b, __m256i g, __m256i r, int part) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(b, mask(kColourMasks[part][0])),
                                         _mm256_shuffle_epi8(g, mask(kColourMasks[part][1]))),
                         _mm256_shuffle_epi8(r, mask(kColourMasks[part][2])));
}

// 32 pixels (96 bytes at out) from y[0..31] and the 16-bit chroma samples of each plane.
TARVO_AVX2 inline void block_rgb(uint8_t* out, const uint8_t* y, __m256i cb, __m256i cr, const BlockConstants& k) {
  const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  const ChromaPairs u = chroma_pairs(cb), v = chroma_pairs(cr);
  const HalfSums first = block_half(luma, mask(kBlockLumaEven[0]), mask(kBlockLumaOdd[0]), u.first, v.first, k);
  const HalfSums second = block_half(luma, mask(kBlockLumaEven[1]), mask(kBlockLumaOdd[1]), u.second, v.second, k);
  // Saturated to 0..255, the clamp of put_pixel: each lane then holds one colour of its 16
  // pixels in order, pixels 0..15 in lane 0 and 16..31 in lane 1.
  const __m256i b = _mm256_packus_epi16(first.b, second.b);
  const __m256i g = _mm256_packus_epi16(first.g, second.g);
  const __m256i r = _mm256_packus_epi16(first.r, second.r);
  const __m256i p0 = rgb_part(b, g, r, 0), p1 = rgb_part(b, g, r, 1), p2 = rgb_part(b, g, r, 2);
  // Lane 0 of the parts is bytes 0..47, lane 1 bytes 48..95.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_blend_epi32(p2, p0, 0xF0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(p1, p2, 0x31));
}

// 16 chroma samples of one plane as they lie.
TARVO_AVX2 inline __m256i chroma_samples(const uint8_t* c) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
}

// The weights of a chroma row blend as blend_row_avx2 applies them.
struct BlendConstants {
  __m256i weights, scale;
};

TARVO_AVX2 inline BlendConstants blend_constants(const ChromaRowBlend& b) {
  return BlendConstants{_mm256_set1_epi16(static_cast<int16_t>(b.first_weight | (b.second_weight << 8))),
                        _mm256_set1_epi16(static_cast<int16_t>(1 << (15 - b.shift)))};
}

// 16 chroma samples of one plane blended from rows a and b: the weighted sum of each
// interleaved pair in one multiply-add of bytes (weights below 128), the rounded shift as a
// rounding multiply by 2^(15 - shift), as in the in-place interpolation.
TARVO_AVX2 inline __m256i blended_samples(const uint8_t* a, const uint8_t* b, const BlendConstants& w) {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m256i pairs = _mm256_set_m128i(_mm_unpackhi_epi8(va, vb), _mm_unpacklo_epi8(va, vb));
  return _mm256_mulhrs_epi16(_mm256_maddubs_epi16(pairs, w.weights), w.scale);
}

// A whole block fits before the end of the line.
inline bool block_fits(int32_t x, int32_t width) { return x + kBlock <= width; }

TARVO_AVX2 void avx2_line_422(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
                              const Factors& f) {
  BlockConstants k;
  if (!block_constants(f, &k)) return fast_line<false>(d, y, cb, cr, width, f);
  int32_t x = 0;
  for (; block_fits(x, width); x += kBlock)
    block_rgb(d + 3 * x, y + x, chroma_samples(cb + x / 2), chroma_samples(cr + x / 2), k);
  // Blocks are even, so the rest starts on a chroma pair.
  if (x < width) avx2_line<false>(d + 3 * x, y + x, cb + x / 2, cr + x / 2, width - x, f);
}

TARVO_AVX2 void avx2_blended_line(uint8_t* d, const uint8_t* y, const ChromaRows& rows, int32_t width,
                                  const Factors& f, uint8_t* scratch) {
  BlockConstants k;
  if (!block_constants(f, &k)) return blended_line<fast_line<false>>(d, y, rows, width, f, scratch);
  const BlendConstants w = blend_constants(rows.blend);
  // The row pointers in locals: the stores could otherwise alias them.
  const uint8_t *cb0 = rows.cb_first, *cb1 = rows.cb_second, *cr0 = rows.cr_first, *cr1 = rows.cr_second;
  int32_t x = 0;
  for (; block_fits(x, width); x += kBlock) {
    const int32_t at = x / 2;
    block_rgb(d + 3 * x, y + x, blended_samples(cb0 + at, cb1 + at, w), blended_samples(cr0 + at, cr1 + at, w), k);
  }
  if (x < width) blended_line<avx2_line<false>>(d + 3 * x, y + x, rows.from(x / 2), width - x, f, scratch);
}

#endif  // __x86_64__

// full_chroma: one chroma sample per pixel from column 0, else one per two pixels from
// chroma_column.
bool readable(const PictureBuffer* p, const OutputParams* o, int32_t chroma_column,
              bool full_chroma) {
  if (!p || p->width != o->plane_stride || p->height < o->height) return false;
  if (o->width > o->plane_stride) return false;
  if (full_chroma) return true;
  return chroma_column >= 0 && int64_t{chroma_column} + (o->width - 1) / 2 < o->plane_stride;
}

// The line routines of one level: lines whose chroma is read as it lies, and lines of pictures
// whose 4:2:2 chroma is blended from the 4:2:0 rows as they are converted.
struct LineRoutines {
  LineFn line;
  BlendedLineFn blended;
};

void black_frame(uint8_t* destination, const OutputParams* o) {
  for (int32_t k = 0; k < o->height; ++k)
    std::memset(destination + k * int64_t{o->pitch}, 0, static_cast<size_t>(3 * o->width));
}

// Line k of a picture whose interpolation is deferred (see picture_defer_interpolation).
ChromaRows deferred_chroma_rows(const PictureBuffer* p, int32_t k) {
  const ChromaRowBlend blend = picture_chroma_row_blend(p, k);
  const size_t stride = static_cast<size_t>(p->width);
  const size_t first = static_cast<size_t>(blend.first) * stride, second = static_cast<size_t>(blend.second) * stride;
  return ChromaRows{p->cb + first, p->cb + second, p->cr + first, p->cr + second, blend};
}

void convert(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination,
             const OutputParams* o, bool full_chroma, const LineRoutines& lines) {
  if (o->width <= 0 || o->height <= 0) return;
  const int64_t pitch = o->pitch;
  const int32_t chroma_column = full_chroma ? 0 : o->chroma_column;
  if (!readable(a, o, chroma_column, full_chroma) || !readable(b, o, chroma_column, full_chroma))
    return black_frame(destination, o);
  const Factors f{o->luma_offset, o->luma_gain, o->cb_to_b, o->cb_to_g, o->cr_to_g, o->cr_to_r};
  const size_t stride = static_cast<size_t>(o->plane_stride);
  const size_t cc = static_cast<size_t>(chroma_column);
  // Pictures whose 4:2:2 rows are made as they are read (see picture_defer_interpolation): their
  // right halves were never written. The lines blend them from the 4:2:0 rows, some through
  // scratch.
  auto deferred = [&](const PictureBuffer* p) {
    return p->output_upsample && !full_chroma && cc == stride / 2;
  };
  uint8_t* scratch = nullptr;
  if (deferred(a) || deferred(b)) {
    scratch = static_cast<uint8_t*>(std::malloc(stride + 2));
    if (!scratch) return black_frame(destination, o);
  }
  for (int32_t k = 0; k < o->height; ++k) {
    // Even lines from a, odd lines from b; an odd last line from a.
    const PictureBuffer* p = (k & 1) ? b : a;
    const size_t row = static_cast<size_t>(k) * stride;
    uint8_t* line = destination + k * pitch;
    if (deferred(p))
      lines.blended(line, p->y + row, deferred_chroma_rows(p, k), o->width, f, scratch);
    else
      lines.line(line, p->y + row, p->cb + row + cc, p->cr + row + cc, o->width, f);
  }
  std::free(scratch);
}

}  // namespace

namespace {

// The best line routines of each chroma layout at each level, chosen once.
LineRoutines lines_at(int32_t level, bool full_chroma) {
#if defined(__x86_64__)
  if (level >= kSimdAvx2)
    return full_chroma ? LineRoutines{avx2_line<true>, nullptr} : LineRoutines{avx2_line_422, avx2_blended_line};
#endif
  if (level >= kSimdSse2)
    return full_chroma ? LineRoutines{fast_line<true>, nullptr}
                       : LineRoutines{fast_line<false>, blended_line<fast_line<false>>};
  return full_chroma ? LineRoutines{plain_line_444, nullptr} : LineRoutines{plain_line_422, blended_line<plain_line_422>};
}

const LineRoutines& best_lines(bool full_chroma) {
  static const LineRoutines lines[2] = {lines_at(simd_level(), false), lines_at(simd_level(), true)};
  return lines[full_chroma ? 1 : 0];
}

template <int32_t Level, bool Full>
void convert_at(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination, const OutputParams* params) {
  convert(a, b, destination, params, Full, lines_at(Level, Full));
}

}  // namespace

void convert_422_to_rgb24(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination,
                          const OutputParams* params) {
  convert(a, b, destination, params, false, best_lines(false));
}

void convert_444_to_rgb24(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination,
                          const OutputParams* params) {
  convert(a, b, destination, params, true, best_lines(true));
}

void convert_422_to_rgb24_plain(const PictureBuffer* a, const PictureBuffer* b,
                                uint8_t* destination, const OutputParams* params) {
  convert(a, b, destination, params, false, lines_at(kSimdPlain, false));
}

void convert_444_to_rgb24_plain(const PictureBuffer* a, const PictureBuffer* b,
                                uint8_t* destination, const OutputParams* params) {
  convert(a, b, destination, params, true, lines_at(kSimdPlain, true));
}

FrameConvertFn convert_to_rgb24_at(int32_t level, bool full_chroma) {
  if (level < kSimdPlain || level > simd_level()) return nullptr;
  static constexpr FrameConvertFn k422[] = {convert_at<kSimdPlain, false>, convert_at<kSimdSse2, false>,
                                            convert_at<kSimdAvx2, false>};
  static constexpr FrameConvertFn k444[] = {convert_at<kSimdPlain, true>, convert_at<kSimdSse2, true>,
                                            convert_at<kSimdAvx2, true>};
  return (full_chroma ? k444 : k422)[level];
}
