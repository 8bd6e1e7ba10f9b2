#include "decode/motion_comp.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One predictor in its plain form: W columns, half-sample flags H and V, store or average.
// The loops have no branch on the kind; each combination is its own routine. Within one call
// the rows read and the rows written never share a byte (another picture, or the other field
// of the same one).
template <int W, bool H, bool V, bool Store>
inline void predict_block(const uint8_t* __restrict s, uint8_t* __restrict d, int32_t ss,
                          int32_t ds, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* __restrict n = s + ss;
    for (int j = 0; j < W; ++j) {
      int32_t p;
      if constexpr (H && V)
        p = (s[j] + s[j + 1] + n[j] + n[j + 1] + 2) >> 2;
      else if constexpr (H)
        p = (s[j] + s[j + 1] + 1) >> 1;
      else if constexpr (V)
        p = (s[j] + n[j] + 1) >> 1;
      else
        p = s[j];
      if constexpr (Store)
        d[j] = static_cast<uint8_t>(p);
      else
        d[j] = static_cast<uint8_t>((d[j] + p + 1) >> 1);
    }
    s += ss;
    d += ds;
  }
}

#if defined(__SSE2__)

// The same predictors on whole rows of 16 or 8 samples in SSE2 registers. The two-sample
// averages are pavgb, which rounds up exactly as (a + b + 1) >> 1; the four-sample average
// is summed in 16-bit lanes, each row's horizontal pair sums made once and used for the row
// above and the row below it.
template <int W>
inline __m128i load_row(const uint8_t* p) {
  if constexpr (W == 16)
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  else
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

template <int W>
inline void store_row(uint8_t* p, __m128i v) {
  if constexpr (W == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// s[j] + s[j + 1] of one row in 16-bit lanes: columns 0..7 in low, 8..15 in high (16 wide).
template <int W>
struct PairSums {
  __m128i low, high;
  explicit PairSums(const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = load_row<W>(p), b = load_row<W>(p + 1);
    low = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    high = W == 16 ? _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)) : zero;
  }
};

template <int W>
inline __m128i four_point(const PairSums<W>& top, const PairSums<W>& bottom) {
  const __m128i two = _mm_set1_epi16(2);
  const __m128i low = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(top.low, bottom.low), two), 2);
  const __m128i high = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(top.high, bottom.high), two), 2);
  return _mm_packus_epi16(low, high);
}

template <int W, bool H, bool V, bool Store>
inline void predict_block_sse2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t ds, int32_t rows) {
  auto put = [&](__m128i p) { store_row<W>(d, Store ? p : _mm_avg_epu8(load_row<W>(d), p)); };
  if constexpr (H && V) {
    PairSums<W> top(s);
    for (int32_t r = 0; r < rows; ++r) {
      s += ss;
      const PairSums<W> bottom(s);
      put(four_point<W>(top, bottom));
      top = bottom;
      d += ds;
    }
  } else if constexpr (V) {
    __m128i top = load_row<W>(s);
    for (int32_t r = 0; r < rows; ++r) {
      s += ss;
      const __m128i bottom = load_row<W>(s);
      put(_mm_avg_epu8(top, bottom));
      top = bottom;
      d += ds;
    }
  } else {
    for (int32_t r = 0; r < rows; ++r) {
      const __m128i a = load_row<W>(s);
      put(H ? _mm_avg_epu8(a, load_row<W>(s + 1)) : a);
      s += ss;
      d += ds;
    }
  }
}

#endif  // __SSE2__

template <int W, bool H, bool V, bool Store>
inline void predict_block_fast(const uint8_t* s, uint8_t* d, int32_t ss, int32_t ds, int32_t rows) {
#if defined(__SSE2__)
  predict_block_sse2<W, H, V, Store>(s, d, ss, ds, rows);
#else
  predict_block<W, H, V, Store>(s, d, ss, ds, rows);
#endif
}

template <int W, bool H, bool V, bool Store>
void plain_predictor(const uint8_t* s, uint8_t* d, int32_t ss, int32_t ds, int32_t rows) {
  predict_block<W, H, V, Store>(s, d, ss, ds, rows);
}

}  // namespace

#define TARVO_MC(name, w, h, v, store)                                                 \
  void name(const uint8_t* s, uint8_t* d, int32_t ss, int32_t ds, int32_t rows) {    \
    predict_block_fast<w, h, v, store>(s, d, ss, ds, rows);                          \
  }
TARVO_MC(mc8_full_avg, 8, false, false, false)
TARVO_MC(mc8_full_store, 8, false, false, true)
TARVO_MC(mc8_v_avg, 8, false, true, false)
TARVO_MC(mc8_v_store, 8, false, true, true)
TARVO_MC(mc8_h_avg, 8, true, false, false)
TARVO_MC(mc8_h_store, 8, true, false, true)
TARVO_MC(mc8_hv_avg, 8, true, true, false)
TARVO_MC(mc8_hv_store, 8, true, true, true)
TARVO_MC(mc16_full_avg, 16, false, false, false)
TARVO_MC(mc16_full_store, 16, false, false, true)
TARVO_MC(mc16_v_avg, 16, false, true, false)
TARVO_MC(mc16_v_store, 16, false, true, true)
TARVO_MC(mc16_h_avg, 16, true, false, false)
TARVO_MC(mc16_h_store, 16, true, false, true)
TARVO_MC(mc16_hv_avg, 16, true, true, false)
TARVO_MC(mc16_hv_store, 16, true, true, true)
#undef TARVO_MC

const BlockPredictorFn block_predictor_table[16] = {
    mc8_full_avg,  mc8_full_store,  mc8_v_avg,  mc8_v_store,
    mc8_h_avg,     mc8_h_store,     mc8_hv_avg, mc8_hv_store,
    mc16_full_avg, mc16_full_store, mc16_v_avg, mc16_v_store,
    mc16_h_avg,    mc16_h_store,    mc16_hv_avg, mc16_hv_store,
};

const BlockPredictorFn block_predictor_plain_table[16] = {
    plain_predictor<8, false, false, false>,  plain_predictor<8, false, false, true>,
    plain_predictor<8, false, true, false>,   plain_predictor<8, false, true, true>,
    plain_predictor<8, true, false, false>,   plain_predictor<8, true, false, true>,
    plain_predictor<8, true, true, false>,    plain_predictor<8, true, true, true>,
    plain_predictor<16, false, false, false>, plain_predictor<16, false, false, true>,
    plain_predictor<16, false, true, false>,  plain_predictor<16, false, true, true>,
    plain_predictor<16, true, false, false>,  plain_predictor<16, true, false, true>,
    plain_predictor<16, true, true, false>,   plain_predictor<16, true, true, true>,
};

namespace {

// One block of one plane: source and destination offsets, with the columns they start at,
// rows, columns and half flags.
struct PlaneBlock {
  int64_t source;
  int64_t destination;
  int64_t source_column;
  int64_t destination_column;
  int32_t rows;
  int32_t columns;
  int32_t hx;
  int32_t hy;
};

// so and dof start at column `column` of their lines.
PlaneBlock plane_block(int64_t so, int64_t dof, int64_t column, int32_t stride, int32_t rows,
                       int32_t bw, int32_t dx, int32_t dy) {
  return {so + int64_t{dy >> 1} * stride + (dx >> 1), dof, column + (dx >> 1), column, rows, bw,
          dx & 1, dy & 1};
}

// rows x columns from start, stepping by a multiple of the width, lie inside a width x height
// plane without crossing its right edge. column is start's column when it lies within the
// line (as it does for every block the slice layer asks for), which spares the division.
inline bool inside(int64_t start, int64_t column, int32_t rows, int32_t columns, int64_t stride,
                   int64_t width, int64_t height) {
  if (start < 0) return false;
  const int64_t c = column >= 0 && column < width ? column : start % width;
  return c + columns <= width && start + (rows - 1) * stride + columns <= width * height;
}

inline bool fits(const PlaneBlock& b, int64_t stride, int64_t width, int64_t height) {
  return inside(b.source, b.source_column, b.rows + b.hy, b.columns + b.hx, stride, width, height) &&
         inside(b.destination, b.destination_column, b.rows, b.columns, stride, width, height);
}

inline void predict_plane(const uint8_t* source, uint8_t* destination, const PlaneBlock& b,
                          int32_t stride, int32_t store) {
  const BlockPredictorFn fn =
      block_predictor_table[8 * (b.columns == 16) + 4 * b.hx + 2 * b.hy + (store ? 1 : 0)];
  fn(source + b.source, destination + b.destination, stride, stride, b.rows);
}

}  // namespace

void form_component_prediction(PictureBuffer* source, PictureBuffer* destination, int32_t mode,
                               int32_t dx, int32_t dy, int32_t bx, int32_t by, int32_t store,
                               int32_t chroma_format) {
  if (!source || !destination) return;
  if (source->width != destination->width || source->height != destination->height) return;
  const int64_t w = source->width, h = source->height;
  if (bx < 0 || bx + 16 > w || by < 0) return;
  // From its own picture a block may only be predicted from the other field.
  if (source == destination && mode != kPredictBottomFromTop && mode != kPredictTopFromBottom)
    return;
  int64_t so, dof;
  int32_t stride, rows;
  switch (mode) {
    case kPredictFrame:
      so = dof = w * by + bx;
      stride = source->width;
      rows = 16;
      break;
    case kPredictTopFromTop:
      so = dof = w * by + bx;
      stride = 2 * source->width;
      rows = 8;
      break;
    case kPredictBottomFromTop:
      so = w * by + bx;
      dof = w * (by + 1) + bx;
      stride = 2 * source->width;
      rows = 8;
      break;
    case kPredictTopFromBottom:
      so = w * (by + 1) + bx;
      dof = w * by + bx;
      stride = 2 * source->width;
      rows = 8;
      break;
    case kPredictBottomFromBottom:
      so = dof = w * (by + 1) + bx;
      stride = 2 * source->width;
      rows = 8;
      break;
    default:
      return;
  }
  int32_t bw = 16;
  int64_t column = bx;
  const PlaneBlock luma = plane_block(so, dof, column, stride, rows, bw, dx, dy);
  if (chroma_format != 3) {
    bw /= 2;
    dx /= 2;
    column -= bx / 2;
    bx /= 2;
    so -= bx;
    dof -= bx;
    if (chroma_format == 1) {
      rows /= 2;
      dy /= 2;
      by /= 2;
      so -= w * by;
      dof -= w * by;
    }
  }
  const PlaneBlock chroma = plane_block(so, dof, column, stride, rows, bw, dx, dy);
  // A vector the slice layer did not keep inside the picture predicts nothing.
  if (!fits(luma, stride, w, h) || !fits(chroma, stride, w, h)) return;
  predict_plane(source->y, destination->y, luma, stride, store);
  predict_plane(source->cb, destination->cb, chroma, stride, store);
  predict_plane(source->cr, destination->cr, chroma, stride, store);
}

int32_t form_predictions(const ReferenceSet* references, const PredictionParams* p, int32_t bx,
                         int32_t by) {
  const ComponentPredictionFn predict =
      p->component_prediction ? p->component_prediction : form_component_prediction;
  PictureBuffer* const current = references->current;
  const int32_t cf = p->chroma_format;
  const int32_t mt = p->motion_type;
  const auto& v = p->vectors;
  const auto& fs = p->field_select;
  const auto& dp = p->dual_prime;
  const bool frame = p->picture_structure == 3;
  const int32_t f = p->picture_structure == 2 ? 2 : 1;  // field pictures: 1 top, 2 bottom
  const int32_t parity = f - 1;
  const bool is_p = p->picture_coding_type == 2;
  int32_t store = 1;

  if (p->forward || is_p) {
    PictureBuffer* const fwd = references->forward;
    if (frame) {
      if (mt == kMotionFrame || !p->forward) {
        predict(fwd, current, kPredictFrame, v[0][0][0], v[0][0][1], bx, by, 1, cf);
      } else if (mt == kMotionField) {
        predict(fwd, current, fs[0][0] ? kPredictTopFromBottom : kPredictTopFromTop, v[0][0][0],
                v[0][0][1] >> 1, bx, by, 1, cf);
        predict(fwd, current, fs[1][0] ? kPredictBottomFromBottom : kPredictBottomFromTop,
                v[1][0][0], v[1][0][1] >> 1, bx, by, 1, cf);
      } else if (mt == kMotionDualPrime) {
        predict(fwd, current, kPredictTopFromTop, v[0][0][0], v[0][0][1] >> 1, bx, by, 1, cf);
        predict(fwd, current, kPredictTopFromBottom, dp[0][0], dp[0][1], bx, by, 0, cf);
        predict(fwd, current, kPredictBottomFromBottom, v[1][0][0], v[1][0][1] >> 1, bx, by, 1, cf);
        predict(fwd, current, kPredictBottomFromTop, dp[1][0], dp[1][1], bx, by, 0, cf);
      }
    } else {
      // The second field of a P picture may predict from the first field of its own frame.
      auto source_for = [&](int32_t select) {
        return (is_p && !p->first_field && select != parity) ? current : fwd;
      };
      const int32_t mode0 = f + (fs[0][0] ? 32 : 16);
      if (mt == kMotionField || !p->forward) {
        PictureBuffer* const src = source_for(fs[0][0]);
        predict(src, current, mode0, v[0][0][0], v[0][0][1], bx, by, 1, cf);
        predict(src, current, mode0, v[0][0][0], v[0][0][1], bx, by + 16, 1, cf);
      } else if (mt == kMotion16x8) {
        predict(source_for(fs[0][0]), current, mode0, v[0][0][0], v[0][0][1], bx, by, 1, cf);
        const int32_t mode1 = f + (fs[1][0] ? 32 : 16);
        predict(source_for(fs[1][0]), current, mode1, v[1][0][0], v[1][0][1], bx, by + 16, 1, cf);
      } else if (mt == kMotionDualPrime) {
        const int32_t same = f == 1 ? kPredictTopFromTop : kPredictBottomFromBottom;
        const int32_t opposite = f == 1 ? kPredictTopFromBottom : kPredictBottomFromTop;
        predict(fwd, current, same, v[0][0][0], v[0][0][1], bx, by, 1, cf);
        predict(fwd, current, same, v[0][0][0], v[0][0][1], bx, by + 16, 1, cf);
        PictureBuffer* const src = p->first_field ? fwd : current;
        predict(src, current, opposite, dp[0][0], dp[0][1], bx, by, 0, cf);
        predict(src, current, opposite, dp[0][0], dp[0][1], bx, by + 16, 0, cf);
      }
    }
    store = 0;
  }

  if (p->backward) {
    PictureBuffer* const bwd = references->backward;
    if (frame) {
      if (mt == kMotionFrame) {
        predict(bwd, current, kPredictFrame, v[0][1][0], v[0][1][1], bx, by, store, cf);
      } else {
        predict(bwd, current, fs[0][1] ? kPredictTopFromBottom : kPredictTopFromTop, v[0][1][0],
                v[0][1][1] >> 1, bx, by, store, cf);
        predict(bwd, current, fs[1][1] ? kPredictBottomFromBottom : kPredictBottomFromTop,
                v[1][1][0], v[1][1][1] >> 1, bx, by, store, cf);
      }
    } else {
      const int32_t mode0 = f + (fs[0][1] ? 32 : 16);
      if (mt == kMotionField) {
        predict(bwd, current, mode0, v[0][1][0], v[0][1][1], bx, by, store, cf);
        predict(bwd, current, mode0, v[0][1][0], v[0][1][1], bx, by + 16, store, cf);
      } else if (mt == kMotion16x8) {
        predict(bwd, current, mode0, v[0][1][0], v[0][1][1], bx, by, store, cf);
        const int32_t mode1 = f + (fs[1][1] ? 32 : 16);
        predict(bwd, current, mode1, v[1][1][0], v[1][1][1], bx, by + 16, store, cf);
      }
    }
  }
  return 1;
}
