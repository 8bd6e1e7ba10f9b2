// Macroblock layer up to the blocks: address increment, macroblock_type and modes, the
// quantiser_scale_code, motion vectors with their predictors and dual prime, the coded block
// pattern and the choice of block decoders.
#pragma once

#include <cstdint>

#include "decode/vlc_tables.h"
#include "decode/work_area.h"
#include "input/decoder_reader.h"

// The most blocks one macroblock holds (4:4:4).
constexpr int32_t kMaxBlocksPerMacroblock = 12;

// One macroblock as decoded; owned by the slice layer, it carries the motion vector
// predictors from macroblock to macroblock within a slice.
struct MacroblockInfo {
  int32_t macroblock_quant;
  int32_t macroblock_motion_forward;
  int32_t macroblock_motion_backward;
  int32_t macroblock_pattern;
  int32_t macroblock_intra;
  int32_t spatial_temporal_weight_code_flag;
  int32_t spatial_temporal_weight[2];  // top, bottom field, in halves
  int32_t spatial_temporal_weight_class;
  int32_t spatial_temporal_integer_weight;
  int32_t motion_type;  // 1 field, 2 frame, 3 dual prime, 4 16x8
  int32_t motion_vector_count;
  int32_t mv_format;  // 1 field, 2 frame
  int32_t dmv;
  int32_t field_select[2][2];  // motion_vertical_field_select [r][s]
  int32_t pmv[2][2][2];        // [r][s][t], half samples
  int32_t dual_prime[2][2];    // [top, bottom][x, y]
  int32_t dct_type;
  int32_t quantiser_scale_code;
  int32_t block_count;  // 6, 8 or 12
  BlockDecoderFn block_decoders[kMaxBlocksPerMacroblock];
  // The same choice as one value for decode_macroblock_blocks: a BlockForm, and bit i set
  // where block i is coded.
  int32_t block_form;
  uint32_t coded_blocks;
};

enum MotionType : int32_t { kMotionField = 1, kMotionFrame = 2, kMotionDualPrime = 3, kMotion16x8 = 4 };
enum MvFormat : int32_t { kMvField = 1, kMvFrame = 2 };

// The increment (1 or more), or 0 for a code that is not an increment (the slice ends).
// macroblock_escape adds 33; MPEG-1 macroblock_stuffing is skipped.
int32_t get_macroblock_address_increment(DecoderReader* d);
// The same, with the most frequent code, "1" (increment 1), taken here without a call.
inline int32_t get_macroblock_address_increment_fast(DecoderReader* d) {
  if (d->bits > 0 && ((d->cache >> (d->bits - 1)) & 1)) {
    skip_bits(d, 1);
    return 1;
  }
  return get_macroblock_address_increment(d);
}
// 1, or 0 when macroblock_type or the motion type is invalid.
int32_t parse_macroblock_header(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp);
// The same record, result and reader position as parse_macroblock_header, read through one
// 64-bit window over the reader's buffer with a table lookup per code, where every bit the
// header may take lies in the buffer and the picture's macroblock_type reader is one of the
// plain three (Tables B.2 to B.4); else parse_macroblock_header itself. The slice layer's form.
int32_t parse_macroblock_header_fast(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp);
// The range of vectors of one f_code: r_size, and the bounds -16 f and 16 f - 1 into which a
// vector wraps by the span 32 f (f = 1 << r_size).
struct VectorRange {
  int32_t r_size, low, high, span;
};

// What the window form of the header takes from a picture's parameters, worked out once per
// picture (plan_macroblock_headers): then parse_macroblock_header_planned, with the plan of the
// same parameters, is parse_macroblock_header_fast.
struct MacroblockHeaderPlan {
  const MbTypeEntry* types;  // the plain macroblock_type table; null: the plain form reads the header
  int32_t type_bits;
  bool frame_picture;
  bool frame_pred_frame_dct;
  bool concealment_vectors;
  bool mpeg1;
  int32_t chroma_format;  // 1..3; MPEG-1 and out-of-range formats 1
  int32_t block_count;
  int32_t picture_structure;
  int32_t top_field_first;
  int32_t full_pel_mode[2];  // 3 (both components halved) for full-pel vectors of direction s, else 0
  VectorRange range[2][2];   // [s][t], of f_code
};
MacroblockHeaderPlan plan_macroblock_headers(const MacroblockParams* mp);
int32_t parse_macroblock_header_planned(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp,
                                        const MacroblockHeaderPlan& plan);
int32_t get_macroblock_modes(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp);

// macroblock_type readers (Tables B.2 to B.8).
int32_t get_mb_type_i(DecoderReader* d, MacroblockInfo* mb);
int32_t get_mb_type_p(DecoderReader* d, MacroblockInfo* mb);
int32_t get_mb_type_b(DecoderReader* d, MacroblockInfo* mb);
int32_t get_mb_type_spatial_i(DecoderReader* d, MacroblockInfo* mb);
int32_t get_mb_type_spatial_p(DecoderReader* d, MacroblockInfo* mb);
int32_t get_mb_type_spatial_b(DecoderReader* d, MacroblockInfo* mb);
int32_t get_mb_type_snr(DecoderReader* d, MacroblockInfo* mb);

int32_t get_spatial_temporal_weights(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp);
int32_t get_motion_vectors(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp, int32_t s);
int32_t decode_motion_vector(DecoderReader* d, int32_t predictor, int32_t f_code, int32_t halve);
int32_t get_motion_code(DecoderReader* d);
int32_t get_dmvector(DecoderReader* d);
int32_t dual_prime_vectors(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp,
                           int32_t s, int32_t t);
int32_t get_coded_block_pattern(DecoderReader* d);

// Block-decoder selectors.
int32_t set_intra_blocks_420(DecoderReader* d, MacroblockInfo* mb);
int32_t set_intra_blocks_422(DecoderReader* d, MacroblockInfo* mb);
int32_t set_intra_blocks_444(DecoderReader* d, MacroblockInfo* mb);
int32_t set_mpeg1_intra_blocks(DecoderReader* d, MacroblockInfo* mb);
int32_t set_coded_blocks_420(DecoderReader* d, MacroblockInfo* mb);
int32_t set_coded_blocks_422(DecoderReader* d, MacroblockInfo* mb);
int32_t set_coded_blocks_444(DecoderReader* d, MacroblockInfo* mb);
int32_t set_mpeg1_coded_blocks(DecoderReader* d, MacroblockInfo* mb);
int32_t set_no_blocks_420(DecoderReader* d, MacroblockInfo* mb);
int32_t set_no_blocks_422(DecoderReader* d, MacroblockInfo* mb);
int32_t set_no_blocks_444(DecoderReader* d, MacroblockInfo* mb);

int32_t select_quant_matrices(const MacroblockInfo* mb, DecoderWorkArea* wa);
int32_t set_prediction_params(const MacroblockInfo* mb, PredictionParams* pred);
int32_t set_skipped_prediction_params(const MacroblockInfo* mb, PredictionParams* pred);
int32_t reset_motion_predictors(MacroblockInfo* mb);
