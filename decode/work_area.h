// The per-picture working state of one decoder: quantiser matrices (loaded and premultiplied),
// the picture's coding settings, and the routine slots through which the slice, macroblock
// and block layers reach the matrix scaler, the inverse DCT, the block store, the component
// prediction and the macroblock_type reader.
#pragma once

#include <cstdint>

#include "decode/idct.h"
#include "input/decoder_reader.h"

struct DecoderWorkArea;
struct MacroblockInfo;
struct PictureBuffer;

// Matrix tables of one block, in this order.
enum QuantTable : int32_t {
  kIntraLuma = 0,
  kNonIntraLuma = 1,
  kIntraChroma = 2,
  kNonIntraChroma = 3,
};

// Scales one block of four 64-entry tables by quantiser_scale.
using MatrixScaleFn = void (*)(int16_t* dst, const int16_t* src, int32_t quantiser_scale);
// Puts an intra block, or adds a prediction error, into the picture.
using BlockStoreFn = void (*)(const int16_t* block, PictureBuffer* picture, DecoderWorkArea* wa,
                              int32_t bx, int32_t by, int32_t block_index);
// Forms one component prediction (16x16 frame block or 16x8 field block).
using ComponentPredictionFn = void (*)(PictureBuffer* source, PictureBuffer* destination,
                                       int32_t mode, int32_t dx, int32_t dy, int32_t bx,
                                       int32_t by, int32_t store, int32_t chroma_format);
// Reads macroblock_type into the macroblock record; 0 for an invalid code.
using MbTypeFn = int32_t (*)(DecoderReader* d, MacroblockInfo* mb);
// Decodes one block into 64 coefficients; 1 when the caller transforms and stores it.
using BlockDecoderFn = int32_t (*)(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);

// Motion-compensation description of one macroblock.
struct PredictionParams {
  int32_t chroma_format;
  int32_t first_field;  // 1 while the first field of a pair is decoded
  int32_t picture_structure;
  int32_t picture_coding_type;
  int32_t top_field_first;
  int32_t forward;
  int32_t backward;
  int32_t motion_type;         // 1 field, 2 frame, 3 dual prime, 4 16x8
  int32_t field_select[2][2];  // [r][s]
  int32_t vectors[2][2][2];    // [r][s][t], half samples
  int32_t dual_prime[2][2];    // [top, bottom][x, y], half samples, field units
  ComponentPredictionFn component_prediction;
};

// What the macroblock and slice layers know of the sequence and the picture.
struct MacroblockParams {
  int32_t mpeg1;
  int32_t chroma_format;
  int32_t scalable_mode;  // -1 without a sequence scalable extension
  int32_t picture_coding_type;
  int32_t picture_structure;
  int32_t top_field_first;
  int32_t frame_pred_frame_dct;
  int32_t concealment_motion_vectors;
  int32_t f_code[2][2];  // [s][t]
  int32_t full_pel[2];
  int32_t spatial_temporal_weight_code_table_index;
  MbTypeFn mb_type;
};

// What the slice header parser needs of the sequence.
struct SliceContext {
  // vertical_size of an MPEG-2 sequence, 0 for MPEG-1: slice headers carry the 3-bit
  // slice_vertical_position_extension when it is above 2800.
  int32_t vertical_size;
  int32_t scalable_mode;  // -1 without a sequence scalable extension
};

struct alignas(16) DecoderWorkArea {
  // Block 0: the matrices in force (8-bit weights, raster order); block k (1..32): block 0
  // times the quantiser_scale of quantiser_scale_code k - 1.
  int16_t matrices[33][4][64];
  const int16_t* current_matrix[4];
  MatrixScaleFn scale_matrices;
  // The routine and q_scale_type with which blocks 1..32 were made from block 0; null when
  // block 0 changed since, so that a picture with the same settings scales nothing again.
  MatrixScaleFn scaled_with;
  int32_t scaled_q_scale_type;
  int32_t chroma_format;
  int32_t picture_structure;
  int32_t intra_dc_precision;
  int32_t intra_vlc_format;
  int32_t alternate_scan;
  int32_t q_scale_type;
  int32_t intra;     // of the macroblock being decoded
  int32_t dct_type;  // of the macroblock being decoded
  int32_t dc_predictor[3];  // luma, Cb, Cr
  PredictionParams prediction;
  MacroblockParams macroblock;
  SliceContext slice;
  IdctFn idct;
  // The paired form of idct (idct_pair_for), or null: then every block goes through idct.
  IdctPairFn idct_pair;
  BlockStoreFn store_block;
  // idct_pair and store_block in one pass (idct_pair_put_for), or null. Taken only while
  // store_block is the standard store, whose results it gives.
  IdctPairPutFn idct_pair_put;
  // The single-block form of the put (idct_put_for), for the last block of a macroblock that
  // leaves an odd count to idct_pair_put; or null.
  IdctPutFn idct_put;
};
