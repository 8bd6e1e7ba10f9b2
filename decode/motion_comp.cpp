#include "decode/motion_comp.h"

#include <cstddef>
#include <utility>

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

template <int W, bool H, bool V, bool Store>
void plain_predictor(const uint8_t* s, uint8_t* d, int32_t ss, int32_t ds, int32_t rows) {
  predict_block<W, H, V, Store>(s, d, ss, ds, rows);
}

// The plain forms of the combined predictors: one plain predictor call per plane, and for
// both directions the forward prediction stored, then the backward one averaged onto it.
template <bool H, bool V, bool Store>
void plain_chroma_pair(const uint8_t* scb, const uint8_t* scr, uint8_t* dcb, uint8_t* dcr,
                       int32_t stride, int32_t rows) {
  predict_block<8, H, V, Store>(scb, dcb, stride, stride, rows);
  predict_block<8, H, V, Store>(scr, dcr, stride, stride, rows);
}

template <bool FH, bool FV, bool BH, bool BV>
void plain_bidirectional(const uint8_t* f, const uint8_t* b, uint8_t* d, int32_t stride,
                         int32_t rows) {
  predict_block<16, FH, FV, true>(f, d, stride, stride, rows);
  predict_block<16, BH, BV, false>(b, d, stride, stride, rows);
}

template <bool FH, bool FV, bool BH, bool BV>
void plain_bidirectional_chroma(const uint8_t* fcb, const uint8_t* fcr, const uint8_t* bcb,
                                const uint8_t* bcr, uint8_t* dcb, uint8_t* dcr, int32_t stride,
                                int32_t rows) {
  plain_chroma_pair<FH, FV, true>(fcb, fcr, dcb, dcr, stride, rows);
  plain_chroma_pair<BH, BV, false>(bcb, bcr, dcb, dcr, stride, rows);
}

#if defined(__SSE2__)

// The vector forms work on one register of samples per row: 16 samples of one row, 8 (in the
// low half), or the 8 of a Cb row in the low half beside the 8 of the Cr row at the same place
// in the high half, so that both chroma blocks take one pass.
template <int W>
struct PlaneRows {
  const uint8_t* p;
  __m128i load(int32_t column) const {
    if constexpr (W == 16)
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + column));
    else
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + column));
  }
  void step(int32_t stride) { p += stride; }
};

struct ChromaRows {
  const uint8_t* cb;
  const uint8_t* cr;
  __m128i load(int32_t column) const {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + column)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + column)));
  }
  void step(int32_t stride) {
    cb += stride;
    cr += stride;
  }
};

template <int W>
struct PlaneOut {
  uint8_t* p;
  __m128i load() const { return PlaneRows<W>{p}.load(0); }
  void store(__m128i v) const {
    if constexpr (W == 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  }
  void step(int32_t stride) { p += stride; }
};

struct ChromaOut {
  uint8_t* cb;
  uint8_t* cr;
  __m128i load() const { return ChromaRows{cb, cr}.load(0); }
  void store(__m128i v) const {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm_unpackhi_epi64(v, v));
  }
  void step(int32_t stride) {
    cb += stride;
    cr += stride;
  }
};

// The prediction of successive rows of one block from Rows, with half-sample flags H and V;
// next() gives the current row's and moves one row down. Two-sample averages are pavgb, which
// rounds as (a + b + 1) >> 1. The four-sample average is formed from the rounded averages of
// the two pairs, P = avg(a, b) and Q = avg(c, d): avg(P, Q) is one too high exactly when P + Q
// is odd and one of the pairs had an odd sum, so (a + b + c + d + 2) >> 2 =
// avg(P, Q) - ((P ^ Q) & ((a ^ b) | (c ^ d)) & 1). Each row's pair average and odd bits are
// made once and serve the row above and the row below.
template <class Rows, bool H, bool V>
class Interpolation {
 public:
  Interpolation(Rows rows, int32_t stride) : rows_(rows), stride_(stride) {
    if constexpr (V) {
      if constexpr (H) {
        const __m128i a = rows_.load(0), b = rows_.load(1);
        above_ = _mm_avg_epu8(a, b);
        above_odd_ = _mm_xor_si128(a, b);
      } else {
        above_ = rows_.load(0);
      }
    }
  }

  __m128i next() {
    if constexpr (!V) {
      const __m128i a = rows_.load(0);
      const __m128i p = H ? _mm_avg_epu8(a, rows_.load(1)) : a;
      rows_.step(stride_);
      return p;
    } else if constexpr (!H) {
      rows_.step(stride_);
      const __m128i below = rows_.load(0);
      const __m128i p = _mm_avg_epu8(above_, below);
      above_ = below;
      return p;
    } else {
      rows_.step(stride_);
      const __m128i a = rows_.load(0), b = rows_.load(1);
      const __m128i below = _mm_avg_epu8(a, b), below_odd = _mm_xor_si128(a, b);
      const __m128i odd_pair = _mm_or_si128(above_odd_, below_odd);
      const __m128i high = _mm_and_si128(_mm_and_si128(_mm_xor_si128(above_, below), odd_pair),
                                         _mm_set1_epi8(1));
      const __m128i p = _mm_sub_epi8(_mm_avg_epu8(above_, below), high);
      above_ = below;
      above_odd_ = below_odd;
      return p;
    }
  }

 private:
  Rows rows_;
  int32_t stride_;
  __m128i above_{}, above_odd_{};
};

template <class Rows, class Out, bool H, bool V, bool Store>
inline void predict_rows(Rows source, Out out, int32_t source_stride, int32_t out_stride,
                         int32_t rows) {
  Interpolation<Rows, H, V> in(source, source_stride);
  for (int32_t r = 0; r < rows; ++r) {
    const __m128i p = in.next();
    out.store(Store ? p : _mm_avg_epu8(out.load(), p));
    out.step(out_stride);
  }
}

template <class Rows, class Out, bool FH, bool FV, bool BH, bool BV>
inline void predict_rows_bidirectional(Rows forward, Rows backward, Out out, int32_t stride,
                                       int32_t rows) {
  Interpolation<Rows, FH, FV> f(forward, stride);
  Interpolation<Rows, BH, BV> b(backward, stride);
  for (int32_t r = 0; r < rows; ++r) {
    out.store(_mm_avg_epu8(f.next(), b.next()));
    out.step(stride);
  }
}

template <int W, bool H, bool V, bool Store>
void vector_predictor(const uint8_t* s, uint8_t* d, int32_t ss, int32_t ds, int32_t rows) {
  predict_rows<PlaneRows<W>, PlaneOut<W>, H, V, Store>({s}, {d}, ss, ds, rows);
}

template <bool H, bool V, bool Store>
void vector_chroma_pair(const uint8_t* scb, const uint8_t* scr, uint8_t* dcb, uint8_t* dcr,
                        int32_t stride, int32_t rows) {
  predict_rows<ChromaRows, ChromaOut, H, V, Store>({scb, scr}, {dcb, dcr}, stride, stride, rows);
}

template <bool FH, bool FV, bool BH, bool BV>
void vector_bidirectional(const uint8_t* f, const uint8_t* b, uint8_t* d, int32_t stride,
                          int32_t rows) {
  predict_rows_bidirectional<PlaneRows<16>, PlaneOut<16>, FH, FV, BH, BV>({f}, {b}, {d}, stride,
                                                                           rows);
}

template <bool FH, bool FV, bool BH, bool BV>
void vector_bidirectional_chroma(const uint8_t* fcb, const uint8_t* fcr, const uint8_t* bcb,
                                 const uint8_t* bcr, uint8_t* dcb, uint8_t* dcr, int32_t stride,
                                 int32_t rows) {
  predict_rows_bidirectional<ChromaRows, ChromaOut, FH, FV, BH, BV>({fcb, fcr}, {bcb, bcr},
                                                                     {dcb, dcr}, stride, rows);
}

#define TARVO_FAST_PREDICTOR vector_predictor
#define TARVO_FAST_CHROMA_PAIR vector_chroma_pair
#define TARVO_FAST_BIDIRECTIONAL vector_bidirectional
#define TARVO_FAST_BIDIRECTIONAL_CHROMA vector_bidirectional_chroma

#else  // !__SSE2__

#define TARVO_FAST_PREDICTOR plain_predictor
#define TARVO_FAST_CHROMA_PAIR plain_chroma_pair
#define TARVO_FAST_BIDIRECTIONAL plain_bidirectional
#define TARVO_FAST_BIDIRECTIONAL_CHROMA plain_bidirectional_chroma

#endif  // __SSE2__

}  // namespace

#define TARVO_MC(name, w, h, v, store)                                              \
  void name(const uint8_t* s, uint8_t* d, int32_t ss, int32_t ds, int32_t rows) { \
    TARVO_FAST_PREDICTOR<w, h, v, store>(s, d, ss, ds, rows);                     \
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

#define TARVO_PAIRS(form)                                                           \
  {                                                                                 \
    form<false, false, false>, form<false, false, true>, form<false, true, false>,  \
        form<false, true, true>, form<true, false, false>, form<true, false, true>, \
        form<true, true, false>, form<true, true, true>,                            \
  }
const ChromaPairPredictorFn chroma_pair_predictor_table[8] = TARVO_PAIRS(TARVO_FAST_CHROMA_PAIR);
const ChromaPairPredictorFn chroma_pair_predictor_plain_table[8] = TARVO_PAIRS(plain_chroma_pair);
#undef TARVO_PAIRS

#define TARVO_BIDIRECTIONAL(form)                                                          \
  {                                                                                        \
    form<false, false, false, false>, form<false, false, false, true>,                     \
        form<false, false, true, false>, form<false, false, true, true>,                   \
        form<false, true, false, false>, form<false, true, false, true>,                   \
        form<false, true, true, false>, form<false, true, true, true>,                     \
        form<true, false, false, false>, form<true, false, false, true>,                   \
        form<true, false, true, false>, form<true, false, true, true>,                     \
        form<true, true, false, false>, form<true, true, false, true>,                     \
        form<true, true, true, false>, form<true, true, true, true>,                       \
  }
const BidirectionalPredictorFn bidirectional_predictor_table[16] =
    TARVO_BIDIRECTIONAL(TARVO_FAST_BIDIRECTIONAL);
const BidirectionalPredictorFn bidirectional_predictor_plain_table[16] =
    TARVO_BIDIRECTIONAL(plain_bidirectional);
const BidirectionalChromaPairFn bidirectional_chroma_pair_table[16] =
    TARVO_BIDIRECTIONAL(TARVO_FAST_BIDIRECTIONAL_CHROMA);
const BidirectionalChromaPairFn bidirectional_chroma_pair_plain_table[16] =
    TARVO_BIDIRECTIONAL(plain_bidirectional_chroma);
#undef TARVO_BIDIRECTIONAL

#undef TARVO_FAST_PREDICTOR
#undef TARVO_FAST_CHROMA_PAIR
#undef TARVO_FAST_BIDIRECTIONAL
#undef TARVO_FAST_BIDIRECTIONAL_CHROMA

namespace {

// The fixed sizes of one component prediction: a frame block (16 frame lines) or a field
// block (8 lines of one field, two frame lines apart), with the chroma sampling: 1 for 4:2:0
// (chroma blocks of half the columns and half the lines), 3 for 4:4:4 (chroma blocks as the
// luma block), 2 for any other (half the columns).
template <bool Frame, int32_t Chroma>
struct Shape {
  static constexpr int64_t kStep = Frame ? 1 : 2;
  static constexpr int32_t kRows = Frame ? 16 : 8;
  static constexpr bool kHalfWidth = Chroma != 3;
  static constexpr bool kHalfHeight = Chroma == 1;
  static constexpr int32_t kChromaRows = kHalfHeight ? kRows / 2 : kRows;
  static constexpr int32_t kChromaColumns = kHalfWidth ? 8 : 16;
};

// The fields one mode reads and writes (0 top, 1 bottom; 0 for a frame block).
struct ModeFields {
  bool frame;
  int32_t source_field;
  int32_t destination_field;
};

bool mode_fields(int32_t mode, ModeFields* m) {
  switch (mode) {
    case kPredictFrame: *m = {true, 0, 0}; return true;
    case kPredictTopFromTop: *m = {false, 0, 0}; return true;
    case kPredictBottomFromTop: *m = {false, 0, 1}; return true;
    case kPredictTopFromBottom: *m = {false, 1, 0}; return true;
    case kPredictBottomFromBottom: *m = {false, 1, 1}; return true;
    default: return false;
  }
}

// What form_component_prediction refuses whatever the vector: a missing picture, pictures of
// different sizes, a macroblock outside the picture, a block predicted from the same field of
// its own picture, an unknown mode.
bool component_accepted(const PictureBuffer* source, const PictureBuffer* destination,
                        int32_t mode, int32_t bx, int32_t by, ModeFields* m) {
  if (!source || !destination) return false;
  if (source->width != destination->width || source->height != destination->height) return false;
  if (bx < 0 || bx > source->width - 16 || by < 0) return false;
  if (source == destination && mode != kPredictBottomFromTop && mode != kPredictTopFromBottom)
    return false;
  return mode_fields(mode, m);
}

// Where one component prediction reads and writes in one plane: the offsets of its first
// source and destination samples, and its interpolation, 2 * (horizontal half) + (vertical
// half) as the tables order it.
struct PlaneBlock {
  int64_t source;
  int64_t destination;
  int32_t kind;
};

// The luma and chroma blocks of one component prediction; both step by the same stride, the
// width for a frame block and twice the width for a field block.
struct ComponentBlocks {
  PlaneBlock luma;
  PlaneBlock chroma;
  int32_t stride;
};

// The block read in a width x height plane: Rows lines Step frame lines apart and Columns
// wide, from frame line `line` and column `column` moved by the vector (dx, dy) in half
// samples, dy in lines of the step. False when it, with the row and the column that
// interpolation reads beyond it, would start before its line, end past it, or leave the plane.
template <int64_t Step, int32_t Rows, int32_t Columns>
[[gnu::always_inline]] inline bool place_source(int64_t width, int64_t height, int64_t line,
                                                int64_t column, int32_t dx, int32_t dy,
                                                PlaneBlock* b) {
  const int32_t hx = dx & 1, hy = dy & 1;
  const int64_t read_column = column + (dx >> 1);
  const int64_t read_line = line + Step * (dy >> 1);
  if (read_column < 0 || read_column + Columns + hx > width) return false;
  if (read_line < 0 || read_line + Step * (Rows - 1 + hy) >= height) return false;
  b->source = read_line * width + read_column;
  b->kind = 2 * hx + hy;
  return true;
}

// The blocks of one accepted component prediction; false when a block read or written would
// leave its plane, and then nothing is predicted. The chroma block written lies inside its
// plane when the luma block written does: it starts no lower and has no more lines.
template <bool Frame, int32_t Chroma>
[[gnu::always_inline]] inline bool place_component(int64_t w, int64_t h, const ModeFields& m,
                                                   int32_t dx, int32_t dy, int32_t bx, int32_t by,
                                                   ComponentBlocks* c) {
  using S = Shape<Frame, Chroma>;
  c->stride = static_cast<int32_t>(S::kStep * w);
  const int64_t luma_line = by + m.destination_field;
  if (luma_line + S::kStep * (S::kRows - 1) >= h) return false;
  if (!place_source<S::kStep, S::kRows, 16>(w, h, by + m.source_field, bx, dx, dy, &c->luma))
    return false;
  c->luma.destination = luma_line * w + bx;
  // Chroma vectors and positions: divisions truncating toward zero.
  const int64_t chroma_by = S::kHalfHeight ? by / 2 : by;
  const int64_t chroma_bx = S::kHalfWidth ? bx / 2 : bx;
  if (!place_source<S::kStep, S::kChromaRows, S::kChromaColumns>(
          w, h, chroma_by + m.source_field, chroma_bx, S::kHalfWidth ? dx / 2 : dx,
          S::kHalfHeight ? dy / 2 : dy, &c->chroma))
    return false;
  c->chroma.destination = (chroma_by + m.destination_field) * w + chroma_bx;
  return true;
}

// Asks for the lines that the macroblock two to the right will read with the same vector:
// neighbouring macroblocks mostly move alike, and by the time that one is predicted its
// reference rows are on their way from memory. One line per row, Rows + 1 rows (the row that
// vertical interpolation reads beyond): the line holding the sample just past the block two
// ahead. The call one macroblock before asked for the line of that block's first sample, and
// a block is narrower than a line, so between them they cover every line it reads. Nothing
// when those rows would reach past the plane.
template <int32_t Rows, int32_t Columns, size_t... Row>
[[gnu::always_inline]] inline void prefetch_rows(const uint8_t* p, int64_t stride,
                                                 std::index_sequence<Row...>) {
  (__builtin_prefetch(p + static_cast<int64_t>(Row) * stride), ...);
}

template <int32_t Rows, int32_t Columns>
[[gnu::always_inline]] inline void prefetch_ahead(const uint8_t* plane, int64_t offset,
                                                  int64_t stride, int64_t plane_size) {
  const int64_t ahead = 3 * Columns;
  if (offset + ahead + Rows * stride >= plane_size) return;
  prefetch_rows<Rows, Columns>(plane + offset + ahead, stride,
                               std::make_index_sequence<static_cast<size_t>(Rows) + 1>{});
}

template <bool Frame, int32_t Chroma>
[[gnu::always_inline]] inline void prefetch_component(const PictureBuffer* source,
                                                      const ComponentBlocks& c) {
  using S = Shape<Frame, Chroma>;
  const int64_t size = int64_t{source->width} * source->height;
  prefetch_ahead<S::kRows, 16>(source->y, c.luma.source, c.stride, size);
  prefetch_ahead<S::kChromaRows, S::kChromaColumns>(source->cb, c.chroma.source, c.stride, size);
  prefetch_ahead<S::kChromaRows, S::kChromaColumns>(source->cr, c.chroma.source, c.stride, size);
}

template <int32_t Columns>
inline BlockPredictorFn block_predictor(const PlaneBlock& b, int32_t store) {
  return block_predictor_table[8 * (Columns == 16) + 2 * b.kind + (store ? 1 : 0)];
}

template <bool Frame, int32_t Chroma>
void predict_component(const PictureBuffer* source, PictureBuffer* destination,
                       const ComponentBlocks& c, int32_t store) {
  using S = Shape<Frame, Chroma>;
  const int32_t stride = c.stride;
  const PlaneBlock& l = c.luma;
  block_predictor<16>(l, store)(source->y + l.source, destination->y + l.destination, stride,
                                stride, S::kRows);
  const PlaneBlock& k = c.chroma;
  if constexpr (S::kChromaColumns == 8) {
    chroma_pair_predictor_table[2 * k.kind + (store ? 1 : 0)](
        source->cb + k.source, source->cr + k.source, destination->cb + k.destination,
        destination->cr + k.destination, stride, S::kChromaRows);
  } else {
    const BlockPredictorFn fn = block_predictor<16>(k, store);
    fn(source->cb + k.source, destination->cb + k.destination, stride, stride, S::kChromaRows);
    fn(source->cr + k.source, destination->cr + k.destination, stride, stride, S::kChromaRows);
  }
}

// Both directions' predictions of the same destination blocks in one pass.
template <bool Frame, int32_t Chroma>
void predict_both_directions(const PictureBuffer* fwd, const PictureBuffer* bwd,
                             PictureBuffer* destination, const ComponentBlocks& f,
                             const ComponentBlocks& b) {
  using S = Shape<Frame, Chroma>;
  const int32_t stride = f.stride;
  const PlaneBlock &fl = f.luma, &bl = b.luma;
  bidirectional_predictor_table[4 * fl.kind + bl.kind](
      fwd->y + fl.source, bwd->y + bl.source, destination->y + fl.destination, stride, S::kRows);
  const PlaneBlock &fk = f.chroma, &bk = b.chroma;
  if constexpr (S::kChromaColumns == 8) {
    bidirectional_chroma_pair_table[4 * fk.kind + bk.kind](
        fwd->cb + fk.source, fwd->cr + fk.source, bwd->cb + bk.source, bwd->cr + bk.source,
        destination->cb + fk.destination, destination->cr + fk.destination, stride,
        S::kChromaRows);
  } else {
    const BidirectionalPredictorFn fn = bidirectional_predictor_table[4 * fk.kind + bk.kind];
    fn(fwd->cb + fk.source, bwd->cb + bk.source, destination->cb + fk.destination, stride,
       S::kChromaRows);
    fn(fwd->cr + fk.source, bwd->cr + bk.source, destination->cr + fk.destination, stride,
       S::kChromaRows);
  }
}

// Calls body.template operator()<Frame, Chroma>() for the shape of a frame or field block and
// the chroma format.
template <class Body>
inline void with_shape(bool frame, int32_t chroma_format, Body&& body) {
  const int32_t chroma = chroma_format == 1 || chroma_format == 3 ? chroma_format : 2;
  if (frame) {
    if (chroma == 1) body.template operator()<true, 1>();
    else if (chroma == 3) body.template operator()<true, 3>();
    else body.template operator()<true, 2>();
  } else {
    if (chroma == 1) body.template operator()<false, 1>();
    else if (chroma == 3) body.template operator()<false, 3>();
    else body.template operator()<false, 2>();
  }
}

// One vector of a direction, in half samples: the vertical part halved (arithmetically) for
// field vectors of a frame picture, which hold it in frame units.
struct DirectionVector {
  int32_t dx, dy;
};

// One bidirectional component prediction: forward (mode_f, vector f) and backward (mode_b,
// vector b) into the same destination lines, as form_component_prediction stores the forward
// one and averages the backward one onto it, each predicted only where it is placed.
void form_bidirectional_component(PictureBuffer* fwd, PictureBuffer* bwd, PictureBuffer* current,
                                  int32_t mode_f, DirectionVector f, int32_t mode_b,
                                  DirectionVector b, int32_t bx, int32_t by,
                                  int32_t chroma_format) {
  ModeFields mf{}, mb{};
  const bool accepted_f = component_accepted(fwd, current, mode_f, bx, by, &mf);
  const bool accepted_b = component_accepted(bwd, current, mode_b, bx, by, &mb);
  if (accepted_f && accepted_b && mf.frame == mb.frame &&
      mf.destination_field == mb.destination_field) {
    with_shape(mf.frame, chroma_format, [&]<bool Frame, int32_t Chroma>() {
      const int64_t w = current->width, h = current->height;
      ComponentBlocks cf, cb;
      const bool has_f = place_component<Frame, Chroma>(w, h, mf, f.dx, f.dy, bx, by, &cf);
      const bool has_b = place_component<Frame, Chroma>(w, h, mb, b.dx, b.dy, bx, by, &cb);
      if (has_f) prefetch_component<Frame, Chroma>(fwd, cf);
      if (has_b) prefetch_component<Frame, Chroma>(bwd, cb);
      if (has_f && has_b)
        predict_both_directions<Frame, Chroma>(fwd, bwd, current, cf, cb);
      else if (has_f)
        predict_component<Frame, Chroma>(fwd, current, cf, 1);
      else if (has_b)
        predict_component<Frame, Chroma>(bwd, current, cb, 0);
    });
    return;
  }
  form_component_prediction(fwd, current, mode_f, f.dx, f.dy, bx, by, 1, chroma_format);
  form_component_prediction(bwd, current, mode_b, b.dx, b.dy, bx, by, 0, chroma_format);
}

// The macroblocks of B pictures predicted both ways, in one pass per block. False, having
// predicted nothing, for the motion types left to the component-wise order (dual prime, and
// what no B picture carries) and for references that are the picture itself.
bool form_bidirectional_predictions(const ReferenceSet* references, const PredictionParams* p,
                                    int32_t bx, int32_t by) {
  PictureBuffer* const fwd = references->forward;
  PictureBuffer* const bwd = references->backward;
  PictureBuffer* const current = references->current;
  if (fwd == current || bwd == current) return false;
  const int32_t cf = p->chroma_format;
  const int32_t mt = p->motion_type;
  const auto& v = p->vectors;
  const auto& fs = p->field_select;
  auto vector = [&v](int32_t r, int32_t s, int32_t vertical_shift) {
    return DirectionVector{v[r][s][0], v[r][s][1] >> vertical_shift};
  };
  if (p->picture_structure == 3) {
    if (mt == kMotionFrame) {
      form_bidirectional_component(fwd, bwd, current, kPredictFrame, vector(0, 0, 0),
                                   kPredictFrame, vector(0, 1, 0), bx, by, cf);
      return true;
    }
    if (mt != kMotionField) return false;
    form_bidirectional_component(fwd, bwd, current,
                                 fs[0][0] ? kPredictTopFromBottom : kPredictTopFromTop,
                                 vector(0, 0, 1),
                                 fs[0][1] ? kPredictTopFromBottom : kPredictTopFromTop,
                                 vector(0, 1, 1), bx, by, cf);
    form_bidirectional_component(fwd, bwd, current,
                                 fs[1][0] ? kPredictBottomFromBottom : kPredictBottomFromTop,
                                 vector(1, 0, 1),
                                 fs[1][1] ? kPredictBottomFromBottom : kPredictBottomFromTop,
                                 vector(1, 1, 1), bx, by, cf);
    return true;
  }
  const int32_t f = p->picture_structure == 2 ? 2 : 1;
  auto field_mode = [f](int32_t select) { return f + (select ? 32 : 16); };
  if (mt == kMotionField) {
    const int32_t mode_f = field_mode(fs[0][0]), mode_b = field_mode(fs[0][1]);
    form_bidirectional_component(fwd, bwd, current, mode_f, vector(0, 0, 0), mode_b,
                                 vector(0, 1, 0), bx, by, cf);
    form_bidirectional_component(fwd, bwd, current, mode_f, vector(0, 0, 0), mode_b,
                                 vector(0, 1, 0), bx, by + 16, cf);
    return true;
  }
  if (mt != kMotion16x8) return false;
  form_bidirectional_component(fwd, bwd, current, field_mode(fs[0][0]), vector(0, 0, 0),
                               field_mode(fs[0][1]), vector(0, 1, 0), bx, by, cf);
  form_bidirectional_component(fwd, bwd, current, field_mode(fs[1][0]), vector(1, 0, 0),
                               field_mode(fs[1][1]), vector(1, 1, 0), bx, by + 16, cf);
  return true;
}

}  // namespace

void form_component_prediction(PictureBuffer* source, PictureBuffer* destination, int32_t mode,
                               int32_t dx, int32_t dy, int32_t bx, int32_t by, int32_t store,
                               int32_t chroma_format) {
  ModeFields m{};
  if (!component_accepted(source, destination, mode, bx, by, &m)) return;
  with_shape(m.frame, chroma_format, [&]<bool Frame, int32_t Chroma>() {
    ComponentBlocks c;
    // A vector the slice layer did not keep inside the picture predicts nothing.
    if (!place_component<Frame, Chroma>(source->width, source->height, m, dx, dy, bx, by, &c))
      return;
    prefetch_component<Frame, Chroma>(source, c);
    predict_component<Frame, Chroma>(source, destination, c, store);
  });
}

int32_t form_predictions(const ReferenceSet* references, const PredictionParams* p, int32_t bx,
                         int32_t by) {
  const ComponentPredictionFn predict =
      p->component_prediction ? p->component_prediction : form_component_prediction;
  const bool is_p = p->picture_coding_type == 2;
  if (predict == form_component_prediction && p->forward && p->backward && !is_p &&
      form_bidirectional_predictions(references, p, bx, by))
    return 1;
  PictureBuffer* const current = references->current;
  const int32_t cf = p->chroma_format;
  const int32_t mt = p->motion_type;
  const auto& v = p->vectors;
  const auto& fs = p->field_select;
  const auto& dp = p->dual_prime;
  const bool frame = p->picture_structure == 3;
  const int32_t f = p->picture_structure == 2 ? 2 : 1;  // field pictures: 1 top, 2 bottom
  const int32_t parity = f - 1;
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
