#include "decode/slice.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/block.h"
#include "decode/prediction_runs.h"
#include "decode/sample_lines.h"

namespace {

inline int32_t clamp_to(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The eight rows of a block into the picture, each row one step further: the samples
// themselves (intra) or added to the prediction, saturated to 0..255. The plain form: with
// the value first brought into -256..255 (which changes no saturated sum of a sample and that
// value) all of it is 16-bit arithmetic.
template <bool Intra>
inline void put_block_rows_plain(uint8_t* __restrict dst, const int16_t* __restrict block, int64_t step) {
  for (int r = 0; r < 8; ++r, dst += step) {
    const int16_t* b = block + 8 * r;
    for (int c = 0; c < 8; ++c) {
      int16_t v = b[c] < -256 ? int16_t{-256} : b[c];
      v = v > 255 ? int16_t{255} : v;
      if constexpr (!Intra) v = static_cast<int16_t>(v + dst[c]);
      v = v < 0 ? int16_t{0} : v;
      dst[c] = static_cast<uint8_t>(v > 255 ? int16_t{255} : v);
    }
  }
}

// The same, a row per step in SSE2: a sum saturated to 16 bits and then packed to 0..255 is
// the sum of the plain form (a value beyond -256..255 drives either to the same end).
template <bool Intra>
inline void put_block_rows(uint8_t* __restrict dst, const int16_t* __restrict block, int64_t step) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r, dst += step) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
    if constexpr (!Intra)
      v = _mm_adds_epi16(v, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
  }
#else
  put_block_rows_plain<Intra>(dst, block, step);
#endif
}

// Picture geometry of one call.
struct Raster {
  int64_t w;
  int64_t h;
  int64_t total;  // position just after the last macroblock
  bool field;
  int32_t structure;  // 3 frame, 1 top field, 2 bottom field
};

inline void position_to_block(const Raster& r, int64_t pos, int32_t* bx, int32_t* by) {
  *bx = static_cast<int32_t>(pos % r.w);
  *by = static_cast<int32_t>((pos / r.w) * (r.field ? 32 : 16));
}

// From position_to_block of pos to that of pos + 16, without a division.
inline void next_block(const Raster& r, int32_t* bx, int32_t* by) {
  *bx += 16;
  if (*bx >= r.w) {
    *bx = 0;
    *by += r.field ? 32 : 16;
  }
}

// The prediction for macroblocks that no slice delivered: what the last macroblock did, or a
// zero-motion copy from the forward reference after an intra macroblock. In a field picture
// the copy is a field prediction from the field of the same parity.
void set_concealment_params(const MacroblockInfo* mb, PredictionParams* pred) {
  set_skipped_prediction_params(mb, pred);
  if (pred->picture_structure != 3 && pred->motion_type == kMotionFrame) pred->motion_type = kMotionField;
}

// Sample rows of one macroblock in a chroma plane.
inline int32_t chroma_mb_rows(int32_t chroma_format) { return chroma_format == 1 ? 8 : 16; }

// One plane's share of a concealed run: `lines` sample lines from first_line, one line_step
// apart, columns first_col to first_col + cols; copied from the reference or made black.
struct PlaneRun {
  uint8_t* dst;
  const uint8_t* src;
  int64_t first_line, lines, first_col, cols;
  uint8_t black;
};

void put_plane_run(const PlaneRun& run, int64_t stride, int64_t line_step) {
  // Whole lines that follow one another are one stretch of memory: one call for all of them.
  const bool one_stretch = line_step == 1 && run.first_col == 0 && run.cols == stride;
  const int64_t calls = one_stretch ? 1 : run.lines;
  const int64_t length = one_stretch ? run.lines * stride : run.cols;
  const int64_t first = run.first_line * stride + run.first_col;
  if (run.src) return sample_lines::copy_lines(run.dst + first, run.src + first, calls, length, line_step * stride);
  for (int64_t k = 0; k < calls; ++k)
    std::memset(run.dst + first + k * line_step * stride, run.black, static_cast<size_t>(length));
}

// Runs of whole macroblock rows (or row parts), from..to: writes each run of every plane with
// one call per sample line (every second frame line in a field picture), as a copy of the same
// samples of the reference or as black. The same samples as macroblock-wise concealment, at a
// fraction of its cost: a damaged picture may leave a large picture almost wholly to
// concealment, and a small file may hold thousands of such pictures. In a frame picture whose
// macroblocks fill the row stride, consecutive whole macroblock rows are one stretch of the
// luma plane (and of 4:4:4 chroma planes) and take one call. Of 4:2:0 and 4:2:2 chroma
// lines only the left halves, which hold the decoded samples, are written: nothing reads the
// right halves of 4:2:2 chroma, nor those of 4:2:0 chroma before interpolation for output has
// written them whole, and copying them too moved half as much memory again for a concealed
// 4:2:2 picture.
void put_runs(const Raster& r, const PictureBuffer* from_picture, PictureBuffer* to_picture,
              int32_t chroma_format, int32_t picture_structure, int64_t from, int64_t to) {
  const int64_t stride = to_picture->width;
  const int32_t c_rows = chroma_mb_rows(chroma_format);
  const int32_t c_shift = chroma_format == 3 ? 0 : 1;
  // A field's macroblock row covers 32 frame lines, of which it has every second one.
  const int64_t parity = picture_structure == 2 ? 1 : 0;
  const int64_t line_step = r.field ? 2 : 1;
  const int64_t mb_lines = r.field ? 32 : 16;
  const bool whole_rows_contiguous = !r.field && r.w == stride;
  for (int64_t pos = from; pos < to;) {
    const int64_t x0 = pos % r.w;
    // A stretch of whole rows, or what is left of one row.
    const int64_t whole_rows = whole_rows_contiguous && x0 == 0 ? (to - pos) / r.w : 0;
    const int64_t run_end = whole_rows > 0 ? pos + whole_rows * r.w : std::min<int64_t>(to, (pos / r.w + 1) * r.w);
    const int64_t mb_rows = whole_rows > 0 ? whole_rows : 1;
    const int64_t x1 = whole_rows > 0 ? r.w : x0 + (run_end - pos);
    const int64_t c_x0 = x0 >> c_shift, c_cols = (x1 - x0) >> c_shift;
    const int64_t y0 = (pos / r.w) * mb_lines;
    const PlaneRun runs[3] = {
        {to_picture->y, from_picture ? from_picture->y : nullptr, y0 + parity, 16 * mb_rows, x0, x1 - x0, 16},
        {to_picture->cb, from_picture ? from_picture->cb : nullptr, y0 * c_rows / 16 + parity, c_rows * mb_rows,
         c_x0, c_cols, 128},
        {to_picture->cr, from_picture ? from_picture->cr : nullptr, y0 * c_rows / 16 + parity, c_rows * mb_rows,
         c_x0, c_cols, 128},
    };
    for (const PlaneRun& run : runs) put_plane_run(run, stride, line_step);
    pos = run_end;
  }
}

// Macroblocks from..to of a frame picture are about to be written other than by a copy: their
// content ids (picture_macroblock_contents) are no longer known.
void forget_macroblocks(const Raster& r, PictureBuffer* picture, int64_t from, int64_t to) {
  uint64_t* const held = r.field ? nullptr : picture_known_contents(picture);
  if (held) std::fill(held + (from >> 4), held + (to >> 4), uint64_t{0});
}

// put_runs, passing over the macroblocks of a frame picture whose block already holds the
// reference's samples there (same content ids); the copied ones take the reference's ids.
void conceal_runs(const Raster& r, const PictureBuffer* from_picture, PictureBuffer* to_picture,
                  int32_t chroma_format, int32_t picture_structure, int64_t from, int64_t to) {
  uint64_t* const held = r.field ? nullptr : picture_known_contents(to_picture);
  uint64_t* const source = held && from_picture ? picture_macroblock_contents(from_picture) : nullptr;
  if (!source) {
    forget_macroblocks(r, to_picture, from, to);
    return put_runs(r, from_picture, to_picture, chroma_format, picture_structure, from, to);
  }
  for (int64_t pos = from; pos < to;) {
    for (; pos < to && source[pos >> 4] != 0 && held[pos >> 4] == source[pos >> 4]; pos += 16) {
    }
    int64_t end = pos;
    for (; end < to; end += 16) {
      uint64_t& id = source[end >> 4];
      if (id == 0)
        id = picture_new_content_id();
      else if (held[end >> 4] == id)
        break;
      held[end >> 4] = id;
    }
    if (end > pos) put_runs(r, from_picture, to_picture, chroma_format, picture_structure, pos, end);
    pos = end;
  }
}

// Whether concealment comes to a plain copy of the reference's samples, a zero-motion forward
// prediction from a same-sized reference (in a field picture from the field of its own
// parity, which lies in the forward reference also for a second field), or to black (no
// reference to copy from). A P picture's macroblock that names no direction is predicted
// forward all the same, by its first vector, as a frame (or same-field) block whatever its
// motion type; without a forward reference such a macroblock predicts nothing, which the
// runs do not do (they would write black), so it stays with the macroblock-wise path.
bool conceals_by_runs(const ReferenceSet* refs, const PredictionParams* pred) {
  if (pred->backward) return false;
  const bool named = pred->forward != 0;
  if (!named && pred->picture_coding_type != 2) return false;
  if (refs->forward == nullptr) return named;
  if (refs->forward->width != refs->current->width || refs->forward->height != refs->current->height) return false;
  if (pred->vectors[0][0][0] != 0 || pred->vectors[0][0][1] != 0) return false;
  if (pred->picture_structure == 3) return !named || pred->motion_type == kMotionFrame;
  const int32_t parity = pred->picture_structure == 2 ? 1 : 0;
  return (!named || pred->motion_type == kMotionField) && pred->field_select[0][0] == parity;
}

// The prediction parameters as the clamps of the macroblocks from..to, in turn, leave them.
// Every bound holds zero (a macroblock never reaches past the picture), so clamping by one
// bound after another is clamping by the narrowest; the horizontal bounds narrow with the
// column and the vertical ones with the row, so the narrowest are those of the leftmost and
// the rightmost column and of the first and the last row that the macroblocks take.
void clamp_as_macroblocks_would(const Raster& r, PredictionParams* pred, int64_t from, int64_t to) {
  if (from >= to) return;
  int32_t first_x, first_y, last_x, last_y;
  position_to_block(r, from, &first_x, &first_y);
  position_to_block(r, to - 16, &last_x, &last_y);
  const bool one_row = first_y == last_y;
  const int32_t w = static_cast<int32_t>(r.w), h = static_cast<int32_t>(r.h);
  clamp_motion_vectors(pred, one_row ? first_x : 0, first_y, w, h);
  clamp_motion_vectors(pred, one_row ? last_x : w - 16, last_y, w, h);
}

bool same_motion(const PredictionParams& a, const PredictionParams& b) {
  return std::memcmp(a.vectors, b.vectors, sizeof(a.vectors)) == 0 &&
         std::memcmp(a.dual_prime, b.dual_prime, sizeof(a.dual_prime)) == 0;
}

// The end of the run of macroblocks from pos (whose clamp is done) to at most `to` and the end
// of its row whose clamps leave the parameters as they are: each of them is predicted as the
// first one is.
int64_t unclamped_run_end(const Raster& r, const PredictionParams* pred, int64_t pos, int64_t to) {
  const int64_t row_end = std::min<int64_t>(to, (pos / r.w + 1) * r.w);
  int64_t end = pos + 16;
  for (; end < row_end; end += 16) {
    int32_t bx, by;
    position_to_block(r, end, &bx, &by);
    PredictionParams clamped = *pred;
    clamp_motion_vectors(&clamped, bx, by, static_cast<int32_t>(r.w), static_cast<int32_t>(r.h));
    if (!same_motion(clamped, *pred)) break;
  }
  return end;
}

// What one call has written into its picture (or field). Every position below `reached` is
// written, by a macroblock, a skip or concealment (gaps are concealed before decoding goes
// on), so a picture whose black fill was deferred is not filled at its first write: only what
// lies beyond `reached` when the data ends, and the blocks an intra macroblock leaves out
// where nothing was written before, are made black, as the fill would have left them. A field
// takes the fill of its own lines alone; the other field's lines keep theirs deferred until
// that field is written in turn (or the picture settles).
struct Writing {
  // A field that may be predicted from the other field of its own picture (a second field).
  bool other_field_read = false;
  bool started = false;
  bool black_unreached = false;
  int64_t reached = 0;

  void start(PictureBuffer* current, const Raster& r) {
    if (started) return;
    started = true;
    if (r.field) {
      black_unreached = picture_take_field_fill(current, r.structure == 2 ? 1 : 0, other_field_read) != 0;
      return;
    }
    const int32_t deferred_format = current->fill_pending - 1;
    black_unreached = deferred_format >= 1 && deferred_format <= 3;
    if (black_unreached)
      picture_drop_deferred_fill(current);
    else
      picture_make_writable(current);
  }
  void reach(int64_t pos) { reached = pos > reached ? pos : reached; }
  // At the end of the data: black from the furthest position reached to the picture's end.
  void finish(const Raster& r, PictureBuffer* current, int32_t chroma_format) const {
    if (black_unreached && reached < r.total)
      conceal_runs(r, nullptr, current, chroma_format, r.structure, reached, r.total);
  }
};

// One block of an intra macroblock that its decoder left out, black.
void black_block(PictureBuffer* current, DecoderWorkArea* wa, int32_t bx, int32_t by, int32_t block_index) {
  int16_t black[64];
  std::fill_n(black, 64, static_cast<int16_t>(block_index < 4 ? 16 : 128));
  wa->store_block(black, current, wa, bx, by, block_index);
}

// Whether concealment may write runs of macroblocks at once: only with the decoder's own
// component prediction in the slot, which the runs give the samples of. Another routine (a
// test's) sees every concealed macroblock.
// Whether the prediction writes every sample of a macroblock: its first component
// prediction stores a whole block from a reference of the picture's size, for every motion
// type that form_predictions makes for the direction and the picture structure (the clamps
// keep every block inside the planes).
bool predicts_every_sample(const ReferenceSet* refs, const PredictionParams* p) {
  const PictureBuffer* const current = refs->current;
  auto usable = [current](const PictureBuffer* reference) {
    return reference && reference->width == current->width && reference->height == current->height;
  };
  const bool frame = p->picture_structure == 3;
  const int32_t mt = p->motion_type;
  if (p->forward || p->picture_coding_type == 2) {
    if (!usable(refs->forward)) return false;
    if (!p->forward) return true;
    return mt == kMotionField || mt == kMotionDualPrime || (frame ? mt == kMotionFrame : mt == kMotion16x8);
  }
  if (!p->backward || !usable(refs->backward)) return false;
  return frame || mt == kMotionField || mt == kMotion16x8;
}

// Whether the prediction of a decoded macroblock may write none of its samples: a field
// picture's backward-only dual-prime prediction, which only forward prediction has.
bool may_predict_nothing(const PredictionParams* pred) {
  return pred->picture_structure != 3 && pred->backward && !pred->forward && pred->motion_type == kMotionDualPrime;
}

bool may_conceal_by_runs(const PredictionParams* pred) {
  return pred->component_prediction == nullptr || pred->component_prediction == form_component_prediction;
}

void conceal(const Raster& r, const ReferenceSet* refs, PredictionParams* pred, int64_t from,
             int64_t to, Writing* writing) {
  const bool runs = may_conceal_by_runs(pred);
  if (from < to && runs && conceals_by_runs(refs, pred)) {
    // A picture (or field) concealed whole before anything was written into it: black is
    // what its deferred fill gives; a frame's samples are the reference's, shared, not copied,
    // and so are a field pair's when both fields are copies of the reference's fields.
    PictureBuffer* const current = refs->current;
    if (from == 0 && to == r.total && picture_fill_pending(current)) {
      if (!refs->forward) return;
      const int32_t parity = pred->picture_structure == 2 ? 1 : 0;
      if (!r.field || (current->field_source == refs->forward && current->field_parity != parity)) {
        if (picture_share_planes(current, refs->forward)) return;
      } else if (!current->field_source) {
        picture_defer_field_copy(current, refs->forward, parity);
        if (current->field_source) return;
      }
    }
    writing->start(refs->current, r);
    writing->reach(to);
    conceal_runs(r, refs->forward, refs->current, pred->chroma_format, pred->picture_structure, from, to);
    return;
  }
  writing->start(refs->current, r);
  forget_macroblocks(r, refs->current, from, to);
  // A prediction that may write nothing (a motion type that a damaged header left unset, a
  // reference of another size) is to leave black where nothing was written yet, as the fill
  // would have left it.
  if (writing->black_unreached && to > writing->reached && !predicts_every_sample(refs, pred))
    conceal_runs(r, nullptr, refs->current, pred->chroma_format, r.structure, std::max(from, writing->reached), to);
  writing->reach(to);
  for (int64_t pos = from; pos < to;) {
    int32_t bx, by;
    position_to_block(r, pos, &bx, &by);
    if (pred->forward && refs->forward == nullptr) {
      fill_black_macroblock(refs->current, bx, by, pred->chroma_format, pred->picture_structure);
      pos += 16;
      continue;
    }
    clamp_motion_vectors(pred, bx, by, static_cast<int32_t>(r.w), static_cast<int32_t>(r.h));
    if (runs && conceals_by_runs(refs, pred)) {
      // The clamps at the picture's edges have brought the vector to zero, where every later
      // clamp keeps it: the rest is a copy of the reference.
      clamp_as_macroblocks_would(r, pred, pos + 16, to);
      conceal_runs(r, refs->forward, refs->current, pred->chroma_format, pred->picture_structure, pos, to);
      return;
    }
    // The macroblocks after it that their clamps leave alone are predicted with it.
    const int64_t run_end = runs ? unclamped_run_end(r, pred, pos, to) : pos + 16;
    form_predictions_run(refs, pred, bx, by, static_cast<int32_t>((run_end - pos) / 16));
    pos = run_end;
  }
}

// The installed transform on every block whose bit is set in decoded, two at a time where it
// has a paired form.
inline void transform_blocks(DecoderWorkArea* wa, int16_t (*blocks)[64], uint32_t decoded) {
  if (wa->idct_pair == nullptr) {
    for (; decoded != 0; decoded &= decoded - 1) wa->idct(blocks[__builtin_ctz(decoded)]);
    return;
  }
  while (decoded != 0) {
    const int first = __builtin_ctz(decoded);
    decoded &= decoded - 1;
    if (decoded == 0) {
      wa->idct(blocks[first]);
      return;
    }
    const int second = __builtin_ctz(decoded);
    decoded &= decoded - 1;
    wa->idct_pair(blocks[first], blocks[second]);
  }
}

}  // namespace

int32_t parse_slice_header(DecoderReader* d, SliceHeader* header, const SliceContext* slice) {
  const uint32_t c = show_bits(d, 32) - 0x100u;
  if (!(c > 0 && c < 0xB0)) return 0;
  header->slice_vertical_position = static_cast<int32_t>(c);
  skip_bits(d, 32);
  if (slice->vertical_size > 2800) header->slice_vertical_position += static_cast<int32_t>(get_bits(d, 3)) * 128;
  header->priority_breakpoint = 0;
  if (slice->scalable_mode == 0) header->priority_breakpoint = static_cast<int32_t>(get_bits(d, 7));
  header->quantiser_scale_code = static_cast<int32_t>(get_bits(d, 5));
  header->intra_slice_flag = static_cast<int32_t>(get_bits(d, 1));
  header->intra_slice = 0;
  header->slice_picture_id_enable = 0;
  header->slice_picture_id = 0;
  if (header->intra_slice_flag) {
    header->intra_slice = static_cast<int32_t>(get_bits(d, 1));
    header->slice_picture_id_enable = static_cast<int32_t>(get_bits(d, 1));
    header->slice_picture_id = static_cast<int32_t>(get_bits(d, 6));
    // extra_information_slice; zero bits past the end of the data stop the loop.
    while (get_bits(d, 1)) skip_bits(d, 8);
  }
  return 1;
}

int32_t set_slice_quantiser(const SliceHeader* header, DecoderWorkArea* wa) {
  const int32_t block = (header->quantiser_scale_code & 31) + 1;
  for (int k = 0; k < 4; ++k) wa->current_matrix[k] = wa->matrices[block][k];
  reset_dc_predictors(wa);
  return 1;
}

void skip_to_position(DecoderReader* d, int64_t target, int64_t from) {
  reader_seek(d, from, 0);
  while (reader_tell(d) < target) {
    if (!next_start_code(d)) break;
    if (reader_tell(d) >= target) break;
    skip_bits(d, 32);
  }
}

namespace {

// The bounds of the vectors of the macroblock at (bx, by) in a w x h picture, half samples.
struct VectorBounds {
  int32_t x_lo, x_hi;
  int32_t y_lo[2], y_hi[2];  // of vector r, every direction
  int32_t dy_lo, dy_hi;      // of the dual-prime vectors
};

inline VectorBounds vector_bounds(const PredictionParams* p, int32_t bx, int32_t by, int32_t w, int32_t h) {
  VectorBounds b;
  b.x_lo = -2 * bx;
  b.x_hi = 2 * (w - bx - 16);
  if (p->picture_structure == 3) {
    b.y_lo[0] = b.y_lo[1] = -2 * by;
    b.y_hi[0] = b.y_hi[1] = 2 * (h - by - 16);
    b.dy_lo = -by;
    b.dy_hi = h - by - 16;
  } else {
    // Field units: the macroblock covers field lines by / 2 to by / 2 + 15 of a field h / 2
    // lines high. With 16x8 motion each vector predicts one 8-line half and is bound by that
    // half alone; otherwise vector 0 predicts all 16 lines.
    b.dy_lo = -by;
    b.dy_hi = h - by - 32;
    if (p->motion_type == kMotion16x8) {
      b.y_lo[0] = -by;
      b.y_hi[0] = h - by - 16;
      b.y_lo[1] = -by - 16;
      b.y_hi[1] = h - by - 32;
    } else {
      b.y_lo[0] = b.y_lo[1] = b.dy_lo;
      b.y_hi[0] = b.y_hi[1] = b.dy_hi;
    }
  }
  return b;
}

#if defined(__SSE2__)
// clamp_to on four lanes, also where a lower bound lies above its upper one.
inline __m128i clamp_lanes(__m128i v, __m128i lo, __m128i hi) {
  const __m128i above = _mm_cmpgt_epi32(v, hi);
  const __m128i capped = _mm_or_si128(_mm_and_si128(above, hi), _mm_andnot_si128(above, v));
  const __m128i below = _mm_cmpgt_epi32(lo, v);
  return _mm_or_si128(_mm_and_si128(below, lo), _mm_andnot_si128(below, capped));
}

inline __m128i load_lanes(const int32_t* v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); }
#endif

}  // namespace

void clamp_motion_vectors(PredictionParams* p, int32_t bx, int32_t by, int32_t w, int32_t h) {
  const VectorBounds b = vector_bounds(p, bx, by, w, h);
  for (int r = 0; r < 2; ++r)
    for (auto& s : p->vectors[r]) {
      s[0] = clamp_to(s[0], b.x_lo, b.x_hi);
      s[1] = clamp_to(s[1], b.y_lo[r], b.y_hi[r]);
    }
  for (auto& v : p->dual_prime) {
    v[0] = clamp_to(v[0], b.x_lo, b.x_hi);
    v[1] = clamp_to(v[1], b.dy_lo, b.dy_hi);
  }
}

VectorClampLanes vector_clamp_lanes(int32_t picture_structure, int32_t w, int32_t h) {
  VectorClampLanes lanes{};
  lanes.w = w;
  lanes.h = h;
  lanes.picture_structure = picture_structure;
  for (int32_t kind = 0; kind < 2; ++kind) {
    PredictionParams p{};
    p.picture_structure = picture_structure;
    p.motion_type = kind ? kMotion16x8 : kMotionField;
    // Every bound is a constant less the position once or twice: the bounds at (0, 0) and
    // (1, 1) tell which.
    const VectorBounds at0 = vector_bounds(&p, 0, 0, w, h), at1 = vector_bounds(&p, 1, 1, w, h);
    for (int32_t g = 0; g < 3; ++g)
      for (int32_t lane = 0; lane < 4; ++lane) {
        const bool x = lane % 2 == 0;
        const int32_t lo0 = x ? at0.x_lo : g < 2 ? at0.y_lo[g] : at0.dy_lo;
        const int32_t lo1 = x ? at1.x_lo : g < 2 ? at1.y_lo[g] : at1.dy_lo;
        lanes.low[kind][g][lane] = lo0;
        lanes.high[kind][g][lane] = x ? at0.x_hi : g < 2 ? at0.y_hi[g] : at0.dy_hi;
        lanes.doubled[kind][g][lane] = lo0 - lo1 == 2 ? -1 : 0;
      }
  }
  return lanes;
}

void clamp_motion_vectors_sse2(const VectorClampLanes& lanes, PredictionParams* p, int32_t bx, int32_t by) {
#if defined(__SSE2__)
  const int32_t kind = p->motion_type == kMotion16x8 ? 1 : 0;
  const __m128i pos = _mm_set_epi32(by, bx, by, bx);
  int32_t* const groups[3] = {&p->vectors[0][0][0], &p->vectors[1][0][0], &p->dual_prime[0][0]};
  for (int32_t g = 0; g < 3; ++g) {
    const __m128i moved = _mm_add_epi32(pos, _mm_and_si128(pos, load_lanes(lanes.doubled[kind][g])));
    const __m128i lo = _mm_sub_epi32(load_lanes(lanes.low[kind][g]), moved);
    const __m128i hi = _mm_sub_epi32(load_lanes(lanes.high[kind][g]), moved);
    __m128i* at = reinterpret_cast<__m128i*>(groups[g]);
    _mm_storeu_si128(at, clamp_lanes(_mm_loadu_si128(at), lo, hi));
  }
#else
  clamp_motion_vectors(p, bx, by, lanes.w, lanes.h);
#endif
}

void fill_black_macroblock(PictureBuffer* picture, int32_t bx, int32_t by, int32_t chroma_format,
                           int32_t picture_structure) {
  const int64_t stride = picture->width;
  const bool field = picture_structure != 3;
  const int64_t step = field ? 2 * stride : stride;
  const int32_t first = field && picture_structure == 2 ? 1 : 0;
  for (int r = 0; r < 16; ++r)
    std::fill_n(picture->y + (by + first) * stride + bx + r * step, 16, uint8_t{16});
  int32_t cx = bx / 2, cy = by / 2, rows = 8, cols = 8;
  if (chroma_format == 2) {
    cy = by;
    rows = 16;
  } else if (chroma_format == 3) {
    cx = bx;
    cy = by;
    rows = 16;
    cols = 16;
  }
  for (uint8_t* plane : {picture->cb, picture->cr})
    for (int r = 0; r < rows; ++r) std::fill_n(plane + (cy + first) * stride + cx + r * step, cols, uint8_t{128});
}

namespace {

// Where block block_index of the macroblock at (bx, by) lands, and the step from one of its
// rows to the next, in a picture of the given chroma format and structure.
inline uint8_t* block_destination(PictureBuffer* picture, int32_t cf, int32_t picture_structure, int32_t dct_type,
                                  int32_t bx, int32_t by, int32_t block_index, int64_t* step) {
  const int32_t i = block_index;
  const int64_t stride = picture->width;
  uint8_t* plane;
  int64_t col, row;
  bool lower;  // luma blocks 2 and 3, chroma blocks 6, 7, 10 and 11
  if (i < 4) {
    plane = picture->y;
    col = bx + 8 * (i & 1);
    row = by;
    lower = i >= 2;
  } else {
    plane = (i & 1) ? picture->cr : picture->cb;
    col = (cf == 3 ? bx : bx / 2) + (i >= 8 ? 8 : 0);
    row = cf == 1 ? by / 2 : by;
    lower = ((i - 4) & 2) != 0;
  }
  int64_t offset;
  if (picture_structure == 3) {
    if (i >= 4 && cf == 1) {
      offset = 0;
      *step = stride;
    } else if (dct_type) {
      offset = lower ? 1 : 0;
      *step = 2 * stride;
    } else {
      offset = lower ? 8 : 0;
      *step = stride;
    }
  } else {
    const int64_t bottom = picture_structure == 2 ? 1 : 0;
    offset = (lower ? 16 : 0) + bottom;
    *step = 2 * stride;
  }
  return plane + (row + offset) * stride + col;
}

inline uint8_t* block_destination(PictureBuffer* picture, const DecoderWorkArea* wa, int32_t bx, int32_t by,
                                  int32_t block_index, int64_t* step) {
  return block_destination(picture, wa->chroma_format, wa->picture_structure, wa->dct_type, bx, by, block_index, step);
}

// The places of block_destination for every macroblock of one picture, without its choices
// per block: block i of the macroblock at (bx, by) lands at origin[dct_type][i] plus the
// macroblock's own luma offset (blocks 0..3) or chroma offset (the others), its rows
// step[dct_type][i] apart. A block's place relative to its macroblock's first luma or chroma
// sample depends on the picture, dct_type and the block alone.
struct BlockPlaces {
  uint8_t* origin[2][kMaxBlocksPerMacroblock];
  int64_t step[2][kMaxBlocksPerMacroblock];
  int64_t stride;
  // The chroma position of a macroblock: bx and by halved or not (both multiples of 16).
  int32_t chroma_x_shift, chroma_y_shift;

  BlockPlaces(PictureBuffer* picture, const DecoderWorkArea* wa)
      : stride(picture->width),
        chroma_x_shift(wa->chroma_format == 3 ? 0 : 1),
        chroma_y_shift(wa->chroma_format == 1 ? 1 : 0) {
    for (int32_t dct = 0; dct < 2; ++dct)
      for (int32_t i = 0; i < kMaxBlocksPerMacroblock; ++i)
        origin[dct][i] =
            block_destination(picture, wa->chroma_format, wa->picture_structure, dct, 0, 0, i, &step[dct][i]);
  }
  int64_t luma_offset(int32_t bx, int32_t by) const { return by * stride + bx; }
  int64_t chroma_offset(int32_t bx, int32_t by) const {
    return (by >> chroma_y_shift) * stride + (bx >> chroma_x_shift);
  }
};

// The places of one macroblock's blocks.
struct MacroblockPlaces {
  uint8_t* const* origin;
  const int64_t* step;
  int64_t luma, chroma;

  MacroblockPlaces(const BlockPlaces& places, int32_t dct_type, int32_t bx, int32_t by)
      : origin(places.origin[dct_type ? 1 : 0]),
        step(places.step[dct_type ? 1 : 0]),
        luma(places.luma_offset(bx, by)),
        chroma(places.chroma_offset(bx, by)) {}
  BlockTarget target(int32_t i) const {
    BlockTarget t;
    t.dst = origin[i] + (i < 4 ? luma : chroma);
    t.step = step[i];
    return t;
  }
};

}  // namespace

void store_block(const int16_t* block, PictureBuffer* picture, DecoderWorkArea* wa, int32_t bx,
                 int32_t by, int32_t block_index) {
  int64_t step;
  uint8_t* const dst = block_destination(picture, wa, bx, by, block_index, &step);
  if (wa->intra)
    put_block_rows<true>(dst, block, step);
  else
    put_block_rows<false>(dst, block, step);
}

void store_block_plain(const int16_t* block, PictureBuffer* picture, DecoderWorkArea* wa, int32_t bx,
                       int32_t by, int32_t block_index) {
  int64_t step;
  uint8_t* const dst = block_destination(picture, wa, bx, by, block_index, &step);
  if (wa->intra)
    put_block_rows_plain<true>(dst, block, step);
  else
    put_block_rows_plain<false>(dst, block, step);
}

namespace {

// The decoded blocks transformed and stored two at a time through the work area's fused form;
// a last odd block through its single-block form.
inline void transform_and_put_blocks(DecoderWorkArea* wa, int16_t (*blocks)[64], uint32_t decoded,
                                     const MacroblockPlaces& places) {
  const bool add = !wa->intra;
  while (decoded != 0) {
    const int first = __builtin_ctz(decoded);
    decoded &= decoded - 1;
    if (decoded == 0) {
      wa->idct_put(blocks[first], places.target(first), add);
      return;
    }
    const int second = __builtin_ctz(decoded);
    decoded &= decoded - 1;
    wa->idct_pair_put(blocks[first], blocks[second], places.target(first), places.target(second), add);
  }
}

}  // namespace

int32_t decode_picture_slices(DecoderReader* d, const ReferenceSet* references,
                              DecoderWorkArea* wa) {
  PictureBuffer* const current = references->current;
  if (current == nullptr) return kSlicesComplete;
  PredictionParams* const pred = &wa->prediction;
  const MacroblockParams* const mp = &wa->macroblock;
  Raster r;
  r.w = current->width;
  r.h = current->height;
  r.field = mp->picture_structure != 3;
  r.structure = mp->picture_structure;
  // Whole macroblock rows only, so that no macroblock reaches below the planes.
  r.total = r.w < 16 ? 0 : (r.w / 16) * (r.h / (r.field ? 32 : 16)) * 16;
  r.w = r.w / 16 * 16;
  if (r.total == 0) return kSlicesComplete;
  // A frame's macroblocks keep their content ids up to date as they are written; a field's
  // writes are not followed.
  if (r.field)
    picture_forget_contents(current);
  else
    picture_macroblock_contents(current);

  // One coefficient block for each block of a macroblock: all of them are decoded before the
  // first is transformed, so that the transform reads memory whose scattered 16-bit stores
  // have long been written (a read straight after them would wait for each), and the results
  // are those of one block used in turn.
  alignas(16) int16_t blocks[kMaxBlocksPerMacroblock][64];
  MacroblockInfo mb{};
  // Before any macroblock has been decoded, concealment is a zero-motion forward copy.
  mb.macroblock_intra = 1;
  SliceHeader header{};
  int64_t pos = 0;
  const int64_t slice_data_start = reader_tell(d);
  int64_t after_slice_header = slice_data_start;
  const bool i_picture = mp->picture_coding_type == 1;
  const bool p_picture = mp->picture_coding_type == 2;
  // Transform and store in one pass where there is such a form for the installed transform and
  // the store is the standard one.
  const bool fused_put = wa->idct_pair_put != nullptr && wa->idct_put != nullptr && wa->store_block == store_block;
  const MacroblockHeaderPlan header_plan = plan_macroblock_headers(mp);
  const VectorClampLanes clamp_lanes =
      vector_clamp_lanes(pred->picture_structure, static_cast<int32_t>(r.w), static_cast<int32_t>(r.h));

  Writing writing;
  writing.other_field_read = r.field && !pred->first_field;
  for (;;) {
    if (!next_start_code(d)) {
      writing.finish(r, current, wa->chroma_format);
      return pos < r.total ? kSlicesCutOffByEnd : kSlicesComplete;
    }
    if (!parse_slice_header(d, &header, &wa->slice)) {
      // The picture has ended before its last macroblock.
      if (pos > 0) pos -= 16;
      set_concealment_params(&mb, pred);
      conceal(r, references, pred, pos, r.total, &writing);
      skip_to_position(d, slice_data_start, after_slice_header);
      return kSlicesEndedEarly;
    }
    after_slice_header = reader_tell(d);
    set_slice_quantiser(&header, wa);
    reset_motion_predictors(&mb);
    int32_t inc = get_macroblock_address_increment(d);
    if (inc == 0) continue;  // not an increment: the slice ends
    int64_t target = (static_cast<int64_t>(header.slice_vertical_position) - 1) * r.w + 16 * (static_cast<int64_t>(inc) - 1);
    if (target == pos) {
    } else if (target < pos && pos < target + r.w) {
      pos = target;
    } else {
      set_concealment_params(&mb, pred);
      if (target > r.total || target < pos) target = r.total;
      if (pos > 0) pos -= 16;
      conceal(r, references, pred, pos, target, &writing);
      if (target == r.total) {
        skip_to_position(d, slice_data_start, after_slice_header);
        return kSlicesEndedEarly;
      }
      pos = target;
    }

    writing.start(current, r);
    // Taken once the picture is writable: making it so may have given it planes of its own.
    const BlockPlaces places(current, wa);
    uint64_t* const contents = r.field ? nullptr : picture_known_contents(current);
    // The block position of pos, kept in step with it.
    int32_t bx, by;
    position_to_block(r, pos, &bx, &by);
    for (;;) {
      if (!parse_macroblock_header_planned(d, &mb, mp, header_plan)) break;
      const bool fresh = pos >= writing.reached;
      if (contents) contents[pos >> 4] = 0;
      if (!mb.macroblock_intra) {
        set_prediction_params(&mb, pred);
        clamp_motion_vectors_sse2(clamp_lanes, pred, bx, by);
        if (fresh && writing.black_unreached && may_predict_nothing(pred))
          fill_black_macroblock(current, bx, by, wa->chroma_format, mp->picture_structure);
        form_predictions(references, pred, bx, by);
      }
      select_quant_matrices(&mb, wa);
      const int32_t count = std::min<int32_t>(mb.block_count, kMaxBlocksPerMacroblock);
      const uint32_t decoded = decode_macroblock_blocks(d, blocks, wa, mb.block_form, count, mb.coded_blocks);
      if (fused_put) {
        transform_and_put_blocks(wa, blocks, decoded, MacroblockPlaces(places, wa->dct_type, bx, by));
      } else {
        transform_blocks(wa, blocks, decoded);
        for (int32_t i = 0; i < count; ++i)
          if (decoded & (1u << i)) wa->store_block(blocks[i], current, wa, bx, by, i);
      }
      if (fresh && mb.macroblock_intra && writing.black_unreached) {
        for (int32_t i = 0; i < count; ++i)
          if (!(decoded & (1u << i))) black_block(current, wa, bx, by, i);
      }
      pos += 16;
      next_block(r, &bx, &by);
      writing.reach(pos);
      if (pos >= r.total) return kSlicesComplete;
      inc = get_macroblock_address_increment_fast(d);
      if (inc == 0) break;
      if (inc > 1) {
        // Skipped macroblocks: none in an I picture, and none past the picture's end.
        if (i_picture || pos + 16 * (static_cast<int64_t>(inc) - 1) >= r.total) break;
        reset_dc_predictors(wa);
        // A P picture predicts skipped macroblocks with zero motion; a B picture with the
        // previous macroblock's directions and first vectors. Either way the prediction is
        // frame-based in a frame picture and from the field of the same parity in a field
        // picture, whatever motion type the previous macroblock had (ISO/IEC 13818-2 7.6.6):
        // repeating a field-based motion type used the previous bottom-field vectors too.
        if (p_picture) {
          reset_motion_predictors(&mb);
          set_prediction_params(&mb, pred);
        }
        if (!r.field) {
          pred->motion_type = kMotionFrame;
        } else {
          pred->motion_type = kMotionField;
          const int32_t select = mp->picture_structure == 2 ? 1 : 0;
          pred->field_select[0][0] = select;
          pred->field_select[0][1] = select;
        }
        if (contents) std::fill_n(contents + (pos >> 4), inc - 1, uint64_t{0});
        for (int32_t k = 1; k < inc; ++k) {
          clamp_motion_vectors_sse2(clamp_lanes, pred, bx, by);
          form_predictions(references, pred, bx, by);
          pos += 16;
          next_block(r, &bx, &by);
        }
        writing.reach(pos);
      }
    }
  }
}
