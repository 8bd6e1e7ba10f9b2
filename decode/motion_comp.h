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

// The 8-column predictor of the block_predictor_table entry of the same kind applied to the
// Cb and the Cr block at once, both planes with one stride: what two calls of that predictor
// give, one for each plane, in one pass. Index 4 * (horizontal half) + 2 * (vertical half) +
// (store).
using ChromaPairPredictorFn = void (*)(const uint8_t* source_cb, const uint8_t* source_cr,
                                       uint8_t* destination_cb, uint8_t* destination_cr,
                                       int32_t stride, int32_t rows);
extern const ChromaPairPredictorFn chroma_pair_predictor_table[8];
extern const ChromaPairPredictorFn chroma_pair_predictor_plain_table[8];

// A bidirectional prediction of a 16-column block in one pass over both references: what the
// forward prediction stored and the backward one averaged onto it give. Index
// 8 * (forward horizontal half) + 4 * (forward vertical half) + 2 * (backward horizontal
// half) + (backward vertical half).
using BidirectionalPredictorFn = void (*)(const uint8_t* forward, const uint8_t* backward,
                                          uint8_t* destination, int32_t stride, int32_t rows);
extern const BidirectionalPredictorFn bidirectional_predictor_table[16];
extern const BidirectionalPredictorFn bidirectional_predictor_plain_table[16];

// The same for the 8-column Cb and Cr blocks at once, indexed alike.
using BidirectionalChromaPairFn = void (*)(const uint8_t* forward_cb, const uint8_t* forward_cr,
                                           const uint8_t* backward_cb, const uint8_t* backward_cr,
                                           uint8_t* destination_cb, uint8_t* destination_cr,
                                           int32_t stride, int32_t rows);
extern const BidirectionalChromaPairFn bidirectional_chroma_pair_table[16];
extern const BidirectionalChromaPairFn bidirectional_chroma_pair_plain_table[16];

// One component prediction for luma and both chroma planes. dx, dy: the vector in half
// samples (field units for field modes); bx the luma column, by the top frame line.
// Nothing is predicted for an unknown mode, a missing picture, pictures of different sizes,
// a block that would reach outside the planes (or start outside its line), or a picture
// predicted from the same field of itself.
void form_component_prediction(PictureBuffer* source, PictureBuffer* destination, int32_t mode,
                               int32_t dx, int32_t dy, int32_t bx, int32_t by, int32_t store,
                               int32_t chroma_format);

// The whole prediction of one non-intra macroblock, through the component prediction slot.
// bx: 16 * macroblock column; by: top frame line (16 * row in frame pictures, 32 * row in
// field pictures). Always 1. With form_component_prediction in the slot, a macroblock of a B
// picture predicted both ways with frame, field or 16x8 motion is formed from both references
// in one pass for each block, giving the samples that the forward prediction stored and the
// backward one averaged onto it give.
int32_t form_predictions(const ReferenceSet* references, const PredictionParams* p, int32_t bx,
                         int32_t by);
