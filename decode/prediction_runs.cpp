#include "decode/prediction_runs.h"

#include <cstring>

#include "decode/sample_lines.h"

namespace {

// One component prediction as form_predictions asks for it, for the run's first macroblock.
struct ComponentCall {
  PictureBuffer* source;
  PictureBuffer* destination;
  int32_t mode, dx, dy, bx, by, store, chroma_format;
};

// form_predictions asks for at most four component predictions forward (dual prime) and two
// backward.
constexpr int kMaxComponentCalls = 8;

struct Recording {
  ComponentCall calls[kMaxComponentCalls];
  int32_t count = 0;
};

// The recording in progress on this thread: the slot's signature carries no context.
thread_local Recording* recording = nullptr;

void record_component_prediction(PictureBuffer* source, PictureBuffer* destination, int32_t mode, int32_t dx,
                                 int32_t dy, int32_t bx, int32_t by, int32_t store, int32_t chroma_format) {
  Recording* const r = recording;
  if (r && r->count < kMaxComponentCalls)
    r->calls[r->count++] = {source, destination, mode, dx, dy, bx, by, store, chroma_format};
}

// One plane's block of the run's first macroblock, placed as form_component_prediction places
// it: offsets of its first source and destination samples, their columns, rows, columns per
// macroblock and half-sample flags.
struct PlaneSpan {
  int64_t source, destination, source_column, destination_column;
  int32_t rows, columns, hx, hy;
};

PlaneSpan plane_span(int64_t line_in, int64_t line_out, int64_t column, int64_t width, int32_t stride, int32_t rows,
                     int32_t columns, int32_t dx, int32_t dy) {
  const int64_t at = column + (dx >> 1);
  return {line_in * width + int64_t{dy >> 1} * stride + at, line_out * width + column, at, column,
          rows, columns, dx & 1, dy & 1};
}

// rows x columns from start, one stride apart, within a width x height plane, start's column
// being column (inside the line).
inline bool inside(int64_t start, int64_t column, int32_t rows, int64_t columns, int64_t stride, int64_t width,
                   int64_t height) {
  return start >= 0 && column >= 0 && column < width && column + columns <= width &&
         start + (rows - 1) * stride + columns <= width * height;
}

// Whether every macroblock's block of the run lies inside the planes: then so does the whole
// run's, from the first macroblock's to the last one's.
inline bool run_inside(const PlaneSpan& b, int32_t count, int64_t stride, int64_t width, int64_t height) {
  const int64_t columns = int64_t{b.columns} * count;
  return inside(b.source, b.source_column, b.rows + b.hy, columns + b.hx, stride, width, height) &&
         inside(b.destination, b.destination_column, b.rows, columns, stride, width, height);
}

inline BlockPredictorFn predictor(int32_t columns, int32_t hx, int32_t hy, int32_t store) {
  return block_predictor_table[8 * (columns == 16) + 4 * hx + 2 * hy + (store ? 1 : 0)];
}

// The run's blocks of one plane. Without vertical interpolation each predicted row reads one
// source row, so a sample line of the run, count blocks side by side, is predicted as one: a
// copy for a full-sample store, else 16 samples at a time, each taken as a row of its own
// block (and 8 for what is left). With vertical interpolation, one call per macroblock, as
// form_component_prediction makes. Without horizontal interpolation the run's lines may go
// in one pass where that is cheaper (decode/sample_lines.h).
void predict_plane_run(const uint8_t* source, uint8_t* destination, const PlaneSpan& b, int32_t stride,
                       int32_t count, int32_t store) {
  const uint8_t* s = source + b.source;
  uint8_t* d = destination + b.destination;
  const int32_t line = b.columns * count;
  if (b.hy && !b.hx &&
      (store ? sample_lines::lines_in_one_pass<true, false>(d, s, b.rows, line, stride)
             : sample_lines::lines_in_one_pass<true, true>(d, s, b.rows, line, stride)))
    return;
  if (b.hy) {
    const BlockPredictorFn fn = predictor(b.columns, b.hx, 1, store);
    for (int32_t k = 0; k < count; ++k, s += b.columns, d += b.columns) fn(s, d, stride, stride, b.rows);
    return;
  }
  if (store && !b.hx) return sample_lines::copy_lines(d, s, b.rows, line, stride);
  if (!b.hx && sample_lines::lines_in_one_pass<false, true>(d, s, b.rows, line, stride)) return;
  const BlockPredictorFn wide = predictor(16, b.hx, 0, store), narrow = predictor(8, b.hx, 0, store);
  const int32_t wide_blocks = line / 16, rest = line % 16;
  for (int32_t r = 0; r < b.rows; ++r, s += stride, d += stride) {
    wide(s, d, 16, 16, wide_blocks);
    if (rest) narrow(s + line - rest, d + line - rest, 8, 8, 1);
  }
}

// How the component prediction c goes for count macroblocks from c.bx: not at all (what
// form_component_prediction refuses for every macroblock alike), as one run inside the planes,
// or only macroblock by macroblock (some macroblock's block would need its own decision).
enum class RunPlan { kNothing, kInside, kEachMacroblock };

struct RunSpans {
  PlaneSpan luma, chroma;
  int32_t stride;
};

inline bool is_field_mode(int32_t mode) {
  return mode == kPredictTopFromTop || mode == kPredictBottomFromTop || mode == kPredictTopFromBottom ||
         mode == kPredictBottomFromBottom;
}

// Frame-line parity of the lines a field mode reads and writes (0 top, 1 bottom).
inline int32_t field_read(int32_t mode) { return mode / 16 - 1; }
inline int32_t field_written(int32_t mode) { return mode % 16 - 1; }

// From its own picture a block is predicted only from the other field, as
// form_component_prediction has it.
inline bool predicts_from_other_field(const ComponentCall& c) {
  return c.mode == kPredictBottomFromTop || c.mode == kPredictTopFromBottom;
}

RunPlan plan_component_run(const ComponentCall& c, int32_t count, RunSpans* spans) {
  PictureBuffer* const src = c.source;
  PictureBuffer* const dst = c.destination;
  if (!src || !dst || src->width != dst->width || src->height != dst->height) return RunPlan::kNothing;
  if (c.mode != kPredictFrame && !is_field_mode(c.mode)) return RunPlan::kNothing;
  if (src == dst && !predicts_from_other_field(c)) return RunPlan::kNothing;
  const int64_t w = src->width, h = src->height;
  if (c.bx < 0 || c.bx + 16 * int64_t{count} > w || c.by < 0) return RunPlan::kEachMacroblock;
  // Frame lines of the first rows read and written: a frame block, or every second line from
  // the field's first.
  const bool frame = c.mode == kPredictFrame;
  const int32_t field_in = frame ? 0 : field_read(c.mode), field_out = frame ? 0 : field_written(c.mode);
  const int32_t stride = static_cast<int32_t>(frame ? w : 2 * w);
  const int32_t rows = frame ? 16 : 8;
  spans->stride = stride;
  spans->luma = plane_span(c.by + field_in, c.by + field_out, c.bx, w, stride, rows, 16, c.dx, c.dy);
  const int32_t cf = c.chroma_format;
  const bool half_width = cf != 3, half_height = cf == 1;
  const int32_t chroma_by = half_height ? c.by / 2 : c.by;
  spans->chroma = plane_span(chroma_by + field_in, chroma_by + field_out, half_width ? c.bx / 2 : c.bx, w, stride,
                             half_height ? rows / 2 : rows, half_width ? 8 : 16, half_width ? c.dx / 2 : c.dx,
                             half_height ? c.dy / 2 : c.dy);
  if (!run_inside(spans->luma, count, stride, w, h) || !run_inside(spans->chroma, count, stride, w, h))
    return RunPlan::kEachMacroblock;
  return RunPlan::kInside;
}

// The component prediction c for count macroblocks from c.bx, with form_component_prediction's
// rules: false (nothing predicted) when some macroblock's block would need its own decision,
// which the caller then leaves to form_component_prediction.
bool predict_component_run(const ComponentCall& c, int32_t count) {
  RunSpans spans;
  const RunPlan plan = plan_component_run(c, count, &spans);
  if (plan == RunPlan::kEachMacroblock) return false;
  if (plan == RunPlan::kNothing) return true;
  predict_plane_run(c.source->y, c.destination->y, spans.luma, spans.stride, count, c.store);
  predict_plane_run(c.source->cb, c.destination->cb, spans.chroma, spans.stride, count, c.store);
  predict_plane_run(c.source->cr, c.destination->cr, spans.chroma, spans.stride, count, c.store);
  return true;
}

}  // namespace

namespace {

void predict_each_macroblock(const ReferenceSet* references, const PredictionParams* p, int32_t bx, int32_t by,
                             int32_t count) {
  for (int32_t k = 0; k < count; ++k) form_predictions(references, p, bx + 16 * k, by);
}

// Whether some component prediction may read what another one of the run writes, so that
// only the macroblock-wise order gives the same samples. Only a prediction from the picture
// it writes (a second field from the first) reads written lines at all: those of the other
// field. When its run lies inside the planes it reads nothing else, and when every prediction
// of the run writes the lines of one field alone, none writes what it reads; a block beyond a
// plane's edge, which the macroblock-wise order takes as its own decision, could reach into
// the lines being written.
bool reads_what_run_writes(const Recording& calls, int32_t count) {
  for (int32_t i = 0; i < calls.count; ++i) {
    const ComponentCall& c = calls.calls[i];
    if (c.source != c.destination || !predicts_from_other_field(c)) continue;
    RunSpans spans;
    if (plan_component_run(c, count, &spans) != RunPlan::kInside) return true;
    for (int32_t j = 0; j < calls.count; ++j)
      if (!is_field_mode(calls.calls[j].mode) || field_written(calls.calls[j].mode) != field_written(c.mode))
        return true;
  }
  return false;
}

}  // namespace

int32_t form_predictions_run(const ReferenceSet* references, const PredictionParams* p, int32_t bx, int32_t by,
                             int32_t count) {
  const bool own_routine = !p->component_prediction || p->component_prediction == form_component_prediction;
  if (!own_routine || count < 2) {
    predict_each_macroblock(references, p, bx, by, count);
    return 1;
  }
  // The component predictions of the first macroblock, then each made for the whole run:
  // those of one macroblock write only its own columns and read only other pictures, so
  // making one of them for every macroblock before the next one gives what macroblock-wise
  // prediction gives.
  Recording calls;
  PredictionParams first = *p;
  first.component_prediction = record_component_prediction;
  Recording* const outer = recording;
  recording = &calls;
  form_predictions(references, &first, bx, by);
  recording = outer;
  if (reads_what_run_writes(calls, count)) {
    predict_each_macroblock(references, p, bx, by, count);
    return 1;
  }
  for (int32_t i = 0; i < calls.count; ++i) {
    const ComponentCall& c = calls.calls[i];
    if (predict_component_run(c, count)) continue;
    for (int32_t k = 0; k < count; ++k)
      form_component_prediction(c.source, c.destination, c.mode, c.dx, c.dy, c.bx + 16 * k, c.by, c.store,
                                c.chroma_format);
  }
  return 1;
}
