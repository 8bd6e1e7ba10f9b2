// Slice layer: slice headers, the macroblock walk of one coded picture (a frame, or one field
// of a field pair) with skipped macroblocks, prediction, block decoding and the block store,
// and the concealment of macroblocks that no slice delivered.
#pragma once

#include <cstdint>

#include "decode/macroblock.h"
#include "decode/motion_comp.h"
#include "decode/picture_store.h"
#include "decode/work_area.h"
#include "input/decoder_reader.h"

struct SliceHeader {
  int32_t slice_vertical_position;  // 1..175, plus the extension times 128
  int32_t priority_breakpoint;      // data-partitioned streams only
  int32_t quantiser_scale_code;
  int32_t intra_slice_flag;
  int32_t intra_slice;
  int32_t slice_picture_id_enable;
  int32_t slice_picture_id;
};

// How the slices of one coded picture ended.
enum SliceResult : int32_t {
  // A start code ended the picture before its last macroblock; the rest was concealed.
  kSlicesEndedEarly = 0,
  // After the last macroblock (or a picture without macroblocks).
  kSlicesComplete = 1,
  // The data ended before the last macroblock: the picture was cut off by the end of the input,
  // and what it lacks is left as concealed (or black).
  kSlicesCutOffByEnd = 2,
};

// Decodes every slice of one coded picture into references->current, the reader standing on
// the first slice. kSlicesComplete after the last macroblock; kSlicesCutOffByEnd at the end of
// the data before it; kSlicesEndedEarly when the picture ended early and was concealed to its
// end (the reader is then put back just after the last slice header read, so that the start
// code which ended the picture is found again). A picture
// whose black fill is deferred (picture_defer_fill) is left so when nothing is written into it
// (concealed whole without a reference, or no data), and shares the forward reference's
// samples when it is concealed whole as a copy of it.
int32_t decode_picture_slices(DecoderReader* d, const ReferenceSet* references,
                              DecoderWorkArea* wa);

// 1 with the slice start code and the header consumed; 0, nothing consumed, when the reader
// does not stand on a slice start code.
int32_t parse_slice_header(DecoderReader* d, SliceHeader* header, const SliceContext* slice);
// The current matrices of the slice's quantiser_scale_code, and fresh DC predictors. 1.
int32_t set_slice_quantiser(const SliceHeader* header, DecoderWorkArea* wa);
// Seeks to from, then passes every start code that lies below target.
void skip_to_position(DecoderReader* d, int64_t target, int64_t from);
// Keeps every sample that the prediction of the macroblock at (bx, by) reads inside a w x h
// reference.
void clamp_motion_vectors(PredictionParams* p, int32_t bx, int32_t by, int32_t w, int32_t h);
// The bounds of clamp_motion_vectors in a picture of one structure and size, four lanes (x, y,
// x, y) at a time: for vectors r = 0, r = 1 and the dual-prime vectors (group g), and for motion
// other than 16x8 and 16x8 (kind), each bound is low (high) less the position, that is bx in
// the x lanes and by in the y lanes, taken twice where doubled is -1.
struct VectorClampLanes {
  int32_t doubled[2][3][4];
  int32_t low[2][3][4];
  int32_t high[2][3][4];
  int32_t w, h, picture_structure;
};
VectorClampLanes vector_clamp_lanes(int32_t picture_structure, int32_t w, int32_t h);
// clamp_motion_vectors (p, bx, by, w, h) for a p of the lanes' picture structure, four
// components at a time in SSE2 (clamp_motion_vectors itself where SSE2 is not compiled in):
// the same vectors for every input. The macroblock loop's form.
void clamp_motion_vectors_sse2(const VectorClampLanes& lanes, PredictionParams* p, int32_t bx, int32_t by);
// Luma 16, chroma 128 over one macroblock.
void fill_black_macroblock(PictureBuffer* picture, int32_t bx, int32_t by, int32_t chroma_format,
                           int32_t picture_structure);
// The block-store routine: puts an intra block, or adds a prediction error, into the picture.
// Whole rows in vector registers.
void store_block(const int16_t* block, PictureBuffer* picture, DecoderWorkArea* wa, int32_t bx,
                 int32_t by, int32_t block_index);
// The same in its plain per-sample form: the reference store_block gives the results of.
void store_block_plain(const int16_t* block, PictureBuffer* picture, DecoderWorkArea* wa, int32_t bx,
                       int32_t by, int32_t block_index);
