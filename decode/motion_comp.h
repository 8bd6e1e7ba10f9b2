// Motion compensation: the prediction of one macroblock from its reference pictures, written
// straight into the planes of the picture being decoded.
#pragma once

#include <cstdint>

#include "decode/macroblock.h"
#include "decode/picture_store.h"
#include "decode/work_area.h"

// The decoder's three pictures, in this order.
struct ReferenceSet {
  PictureBuffer* forward;
  PictureBuffer* backward;
  PictureBuffer* current;
};

// Prediction modes of form_component_prediction: 0 a 16-line frame block, otherwise
// 16 * (source field + 1) + (destination field + 1) for 8 lines of one field (0 top, 1 bottom).
enum PredictionMode : int32_t {
  kPredictFrame = 0,
  kPredictTopFromTop = 17,
  kPredictBottomFromTop = 18,
  kPredictTopFromBottom = 33,
  kPredictBottomFromBottom = 34,
};

// Copies or interpolates a block of 8 or 16 columns at full or half-sample positions for the
// given rows; store writes the prediction, avg rounds it into what the destination holds.
// h and hv read one column beyond the block, v and hv one row beyond the rows. The bytes
// read and the bytes written must not overlap.
using BlockPredictorFn = void (*)(const uint8_t* source, uint8_t* destination,
                                  int32_t source_stride, int32_t destination_stride,
                                  int32_t rows);

void mc8_full_avg(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc8_full_store(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc8_v_avg(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc8_v_store(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc8_h_avg(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc8_h_store(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc8_hv_avg(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc8_hv_store(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc16_full_avg(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc16_full_store(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc16_v_avg(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc16_v_store(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc16_h_avg(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc16_h_store(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc16_hv_avg(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);
void mc16_hv_store(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t);

// Index 8 * (16 columns) + 4 * (horizontal half) + 2 * (vertical half) + (store). The
// routines work on whole rows in vector registers.
extern const BlockPredictorFn block_predictor_table[16];
// The same predictors in their plain per-sample form, indexed alike: the reference the
// table's routines give the results of.
extern const BlockPredictorFn block_predictor_plain_table[16];

// One component prediction for luma and both chroma planes. dx, dy: the vector in half
// samples (field units for field modes); bx the luma column, by the top frame line.
// Nothing is predicted for an unknown mode, a missing picture, pictures of different sizes,
// a block that would reach outside the planes, or a picture predicted from the same field of
// itself.
void form_component_prediction(PictureBuffer* source, PictureBuffer* destination, int32_t mode,
                               int32_t dx, int32_t dy, int32_t bx, int32_t by, int32_t store,
                               int32_t chroma_format);

// The whole prediction of one non-intra macroblock, through the component prediction slot.
// bx: 16 * macroblock column; by: top frame line (16 * row in frame pictures, 32 * row in
// field pictures). Always 1.
int32_t form_predictions(const ReferenceSet* references, const PredictionParams* p, int32_t bx,
                         int32_t by);
