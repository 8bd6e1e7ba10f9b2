#include "decode/macroblock.h"

#include <array>
#include <cstdlib>

#include "decode/block.h"
#include "decode/vlc_tables.h"

namespace {

constexpr uint32_t kMacroblockEscape = 0x008;    // 0000 0001 000
constexpr uint32_t kMacroblockStuffing = 0x00F;  // 0000 0001 111
constexpr int32_t kIncrementLimit = 1 << 24;

// Spatial-temporal weights by table index 1..3 and code 0..3: top weight, bottom weight (in
// halves), class, integer-weight flag.
constexpr int32_t kWeights[3][4][4] = {
    {{0, 2, 3, 1}, {0, 1, 1, 0}, {1, 2, 3, 0}, {1, 1, 1, 0}},
    {{2, 0, 2, 1}, {1, 0, 1, 0}, {2, 1, 2, 0}, {1, 1, 1, 0}},
    {{2, 0, 2, 1}, {2, 1, 2, 0}, {1, 2, 3, 0}, {1, 1, 1, 0}},
};

inline void set_type_flags(MacroblockInfo* mb, uint8_t f) {
  mb->macroblock_quant = (f & kMbQuant) ? 1 : 0;
  mb->macroblock_motion_forward = (f & kMbForward) ? 1 : 0;
  mb->macroblock_motion_backward = (f & kMbBackward) ? 1 : 0;
  mb->macroblock_pattern = (f & kMbPattern) ? 1 : 0;
  mb->macroblock_intra = (f & kMbIntra) ? 1 : 0;
  mb->spatial_temporal_weight_code_flag = (f & kMbWeightCodeFlag) ? 1 : 0;
}

// Tables B.2 to B.4: no weight codes, class 0.
template <size_t N>
inline int32_t read_plain_type(DecoderReader* d, MacroblockInfo* mb,
                               const std::array<MbTypeEntry, N>& table, int32_t width) {
  const MbTypeEntry e = table[show_bits(d, width) & (N - 1)];
  if (e.length == 0) return 0;
  skip_bits(d, e.length);
  set_type_flags(mb, e.flags);
  mb->spatial_temporal_weight_class = 0;
  return 1;
}

// Tables B.5 to B.8: class 4 for the compatible entries, 0 for the others without a weight
// code; entries with a weight code leave the class to the weights reader.
template <size_t N>
inline int32_t read_scalable_type(DecoderReader* d, MacroblockInfo* mb,
                                  const std::array<MbTypeEntry, N>& table, int32_t width) {
  const MbTypeEntry e = table[show_bits(d, width) & (N - 1)];
  if (e.length == 0) return 0;
  skip_bits(d, e.length);
  set_type_flags(mb, e.flags);
  if (e.flags & kMbCompatible)
    mb->spatial_temporal_weight_class = 4;
  else if (!(e.flags & kMbWeightCodeFlag))
    mb->spatial_temporal_weight_class = 0;
  return 1;
}

// x // 2 of dual prime: halves rounded away from zero.
inline int32_t half_away(int32_t x) { return (x + (x > 0 ? 1 : 0)) >> 1; }

constexpr int32_t is_coded(int32_t cbp, int32_t bit) { return (cbp >> bit) & 1; }

// The coded block pattern has block 0 in its highest bit; the coded-block mask has it in bit 0.
constexpr uint32_t coded_in_block_order(int32_t cbp, int32_t count) {
  uint32_t coded = 0;
  for (int32_t i = 0; i < count; ++i) coded |= static_cast<uint32_t>(is_coded(cbp, count - 1 - i)) << i;
  return coded;
}

// coded_in_block_order of every 6-bit pattern (4:2:0), by one lookup.
constexpr std::array<uint8_t, 64> kCodedBlocks420 = [] {
  std::array<uint8_t, 64> t{};
  for (int32_t cbp = 0; cbp < 64; ++cbp) t[cbp] = static_cast<uint8_t>(coded_in_block_order(cbp, 6));
  return t;
}();

// The non-intra slots of a macroblock: block i's decoder where bit i of coded is set,
// skip_block elsewhere, picked from a table rather than by a branch per block. (One table
// indexed twice: g++ 12 with the address sanitizer at -O2 picks wrongly from a choice of two
// local arrays, `(luma ? a : b)[k]`.)
inline void set_coded_slots(MacroblockInfo* mb, uint32_t coded, int32_t count, BlockDecoderFn luma,
                            BlockDecoderFn chroma) {
  const BlockDecoderFn pick[2][2] = {{skip_block, luma}, {skip_block, chroma}};
  for (int32_t i = 0; i < count; ++i) mb->block_decoders[i] = pick[i >= 4][(coded >> i) & 1];
}

inline void set_block_form(MacroblockInfo* mb, BlockForm form, uint32_t coded) {
  mb->block_form = form;
  mb->coded_blocks = coded;
}

using SelectorFn = int32_t (*)(DecoderReader*, MacroblockInfo*);

// Index 12 mpeg1 + 4 (chroma_format - 1) + 2 intra + pattern.
constexpr SelectorFn kSelectors[16] = {
    set_no_blocks_420,    set_coded_blocks_420,   set_intra_blocks_420,   set_intra_blocks_420,
    set_no_blocks_422,    set_coded_blocks_422,   set_intra_blocks_422,   set_intra_blocks_422,
    set_no_blocks_444,    set_coded_blocks_444,   set_intra_blocks_444,   set_intra_blocks_444,
    set_no_blocks_420,    set_mpeg1_coded_blocks, set_mpeg1_intra_blocks, set_mpeg1_intra_blocks,
};

}  // namespace

int32_t get_macroblock_address_increment(DecoderReader* d) {
  // The most frequent increment, 1, is the code "1".
  if (show_bits(d, 1)) {
    skip_bits(d, 1);
    return 1;
  }
  int32_t increment = 0;
  for (;;) {
    const uint32_t w = show_bits(d, 11);
    if (w == kMacroblockEscape) {
      // Held below any overflow: far more than the macroblocks of the largest picture.
      if (increment < kIncrementLimit) increment += 33;
    } else if (w != kMacroblockStuffing) {
      break;
    }
    skip_bits(d, 11);
  }
  const uint32_t w = show_bits(d, 11);
  VlcEntry e;
  if (w >= 96)
    e = kMbAddrIncHigh[w >> 4];
  else if (w >= 24)
    e = kMbAddrIncLow[w];
  else
    return 0;
  skip_bits(d, e.length);
  return increment + e.value;
}

int32_t get_mb_type_i(DecoderReader* d, MacroblockInfo* mb) { return read_plain_type(d, mb, kMbTypeI, 2); }
int32_t get_mb_type_p(DecoderReader* d, MacroblockInfo* mb) { return read_plain_type(d, mb, kMbTypeP, 6); }
int32_t get_mb_type_b(DecoderReader* d, MacroblockInfo* mb) { return read_plain_type(d, mb, kMbTypeB, 6); }
int32_t get_mb_type_spatial_i(DecoderReader* d, MacroblockInfo* mb) {
  return read_scalable_type(d, mb, kMbTypeSpatialI, 4);
}
int32_t get_mb_type_spatial_p(DecoderReader* d, MacroblockInfo* mb) {
  return read_scalable_type(d, mb, kMbTypeSpatialP, 7);
}
int32_t get_mb_type_spatial_b(DecoderReader* d, MacroblockInfo* mb) {
  return read_scalable_type(d, mb, kMbTypeSpatialB, 9);
}
int32_t get_mb_type_snr(DecoderReader* d, MacroblockInfo* mb) { return read_scalable_type(d, mb, kMbTypeSnr, 3); }

int32_t get_spatial_temporal_weights(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp) {
  const int32_t index = mp->spatial_temporal_weight_code_table_index & 3;
  if (index == 0) {
    mb->spatial_temporal_weight[0] = 1;
    mb->spatial_temporal_weight[1] = 1;
    mb->spatial_temporal_weight_class = 1;
    mb->spatial_temporal_integer_weight = 0;
    return 1;
  }
  const int32_t* w = kWeights[index - 1][get_bits(d, 2)];
  mb->spatial_temporal_weight[0] = w[0];
  mb->spatial_temporal_weight[1] = w[1];
  mb->spatial_temporal_weight_class = w[2];
  mb->spatial_temporal_integer_weight = w[3];
  return 1;
}

int32_t reset_motion_predictors(MacroblockInfo* mb) {
  for (auto& r : mb->pmv)
    for (auto& s : r)
      for (int32_t& t : s) t = 0;
  return 1;
}

int32_t get_macroblock_modes(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp) {
  if (mp->mb_type == nullptr || !mp->mb_type(d, mb)) return 0;
  if (mb->spatial_temporal_weight_code_flag) get_spatial_temporal_weights(d, mb, mp);
  const bool frame_picture = mp->picture_structure == 3;
  auto set = [mb](int32_t type, int32_t count, int32_t format, int32_t dmv) {
    mb->motion_type = type;
    mb->motion_vector_count = count;
    mb->mv_format = format;
    mb->dmv = dmv;
  };
  if (mb->macroblock_motion_forward || mb->macroblock_motion_backward) {
    if (frame_picture) {
      if (mp->frame_pred_frame_dct) {
        set(kMotionFrame, 1, kMvFrame, 0);
      } else {
        switch (get_bits(d, 2)) {
          case 0: return 0;
          case 1:
            set(kMotionField, mb->spatial_temporal_weight_class <= 1 ? 2 : 1, kMvField, 0);
            break;
          case 2: set(kMotionFrame, 1, kMvFrame, 0); break;
          default: set(kMotionDualPrime, 1, kMvField, 1); break;
        }
      }
    } else {
      switch (get_bits(d, 2)) {
        case 0: return 0;
        case 1: set(kMotionField, 1, kMvField, 0); break;
        case 2: set(kMotion16x8, 2, kMvField, 0); break;
        default: set(kMotionDualPrime, 1, kMvField, 1); break;
      }
    }
  } else if (mb->macroblock_intra && mp->concealment_motion_vectors) {
    if (frame_picture)
      set(kMotionFrame, 1, kMvFrame, 0);
    else
      set(kMotionField, 1, kMvField, 0);
  } else {
    reset_motion_predictors(mb);
    if (frame_picture) {
      set(kMotionFrame, 1, kMvFrame, 0);
    } else {
      set(kMotionField, 1, kMvField, 0);
      mb->field_select[0][0] = mp->picture_structure == 2 ? 1 : 0;
    }
  }
  if (mp->frame_pred_frame_dct)
    mb->dct_type = 0;
  else if (frame_picture && (mb->macroblock_intra || mb->macroblock_pattern))
    mb->dct_type = static_cast<int32_t>(get_bits(d, 1));
  else
    mb->dct_type = 0;
  return 1;
}

int32_t get_motion_code(DecoderReader* d) {
  const uint32_t w = show_bits(d, 11);
  VlcEntry e;
  if (w >= 256)
    e = kMotionCodeHigh[w >> 7];
  else if (w >= 48)
    e = kMotionCodeMid[w >> 3];
  else if (w >= 24)
    e = kMotionCodeLow[w];
  else
    return 0;
  skip_bits(d, e.length);
  return e.value;
}

int32_t get_dmvector(DecoderReader* d) {
  if (get_bits(d, 1) == 0) return 0;
  return get_bits(d, 1) ? -1 : 1;
}

int32_t decode_motion_vector(DecoderReader* d, int32_t predictor, int32_t f_code, int32_t halve) {
  // f_code 0 never reaches here from a parsed picture; keep the shift defined whatever the
  // record holds.
  int32_t r_size = f_code - 1;
  if (r_size < 0) r_size = 0;
  if (r_size > 14) r_size = 14;
  const int32_t f = 1 << r_size;
  const int32_t motion_code = get_motion_code(d);
  int32_t delta = motion_code;
  if (r_size != 0 && motion_code != 0) {
    const int32_t residual = static_cast<int32_t>(get_bits(d, r_size));
    delta = (std::abs(motion_code) - 1) * f + residual + 1;
    if (motion_code < 0) delta = -delta;
  }
  if (halve) predictor >>= 1;
  int32_t v = predictor + delta;
  if (v < -16 * f)
    v += 32 * f;
  else if (v > 16 * f - 1)
    v -= 32 * f;
  return halve ? v * 2 : v;
}

int32_t dual_prime_vectors(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp,
                           int32_t s, int32_t t) {
  const int32_t dm = get_dmvector(d);
  if (mp->picture_structure == 3) {
    int32_t v = mb->pmv[0][s][t];
    if (t == 1) v >>= 1;
    if (mp->top_field_first) {
      mb->dual_prime[0][t] = half_away(v) + dm - t;
      mb->dual_prime[1][t] = half_away(3 * v) + dm + t;
    } else {
      mb->dual_prime[0][t] = half_away(3 * v) + dm - t;
      mb->dual_prime[1][t] = half_away(v) + dm + t;
    }
  } else {
    const int32_t parity = mp->picture_structure == 1 ? -t : t;
    mb->dual_prime[0][t] = half_away(mb->pmv[0][s][t]) + dm + parity;
  }
  return 1;
}

int32_t get_motion_vectors(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp, int32_t s) {
  int32_t mode = 0;
  if (mb->mv_format == kMvField && mp->picture_structure == 3)
    mode = 2;
  else if (mp->full_pel[s])
    mode = 3;
  if (mb->motion_vector_count == 1) {
    if (mb->mv_format == kMvField && mb->dmv == 0)
      mb->field_select[0][s] = static_cast<int32_t>(get_bits(d, 1));
    for (int32_t t = 0; t < 2; ++t) {
      mb->pmv[0][s][t] = decode_motion_vector(d, mb->pmv[0][s][t], mp->f_code[s][t], (mode >> t) & 1);
      if (mb->dmv) dual_prime_vectors(d, mb, mp, s, t);
      mb->pmv[1][s][t] = mb->pmv[0][s][t];
    }
  } else {
    for (int32_t r = 0; r < 2; ++r) {
      mb->field_select[r][s] = static_cast<int32_t>(get_bits(d, 1));
      for (int32_t t = 0; t < 2; ++t)
        mb->pmv[r][s][t] =
            decode_motion_vector(d, mb->pmv[r][s][t], mp->f_code[s][t], t == 1 && mode != 0);
    }
  }
  return 1;
}

int32_t get_coded_block_pattern(DecoderReader* d) {
  const uint32_t w = show_bits(d, 9);
  const VlcEntry e = w >= 96 ? kCbpHigh[w >> 3] : kCbpLow[w];
  if (e.length == 0) return 0;
  skip_bits(d, e.length);
  return e.value;
}

int32_t parse_macroblock_header(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp) {
  if (!get_macroblock_modes(d, mb, mp)) return 0;
  if (mb->macroblock_quant) mb->quantiser_scale_code = static_cast<int32_t>(get_bits(d, 5));
  const bool concealment = mb->macroblock_intra && mp->concealment_motion_vectors;
  if (mb->macroblock_motion_forward || concealment) get_motion_vectors(d, mb, mp, 0);
  if (mb->macroblock_motion_backward) get_motion_vectors(d, mb, mp, 1);
  if (concealment) skip_bits(d, 1);  // marker bit
  // MPEG-1 is always 4:2:0; a format outside 1..3 never comes from the sequence set-up.
  const int32_t mpeg1 = mp->mpeg1 ? 1 : 0;
  const int32_t chroma = mpeg1 || mp->chroma_format < 1 || mp->chroma_format > 3 ? 1 : mp->chroma_format;
  const int32_t index =
      12 * mpeg1 + 4 * (chroma - 1) + 2 * (mb->macroblock_intra ? 1 : 0) + (mb->macroblock_pattern ? 1 : 0);
  kSelectors[index](d, mb);
  return 1;
}

int32_t set_intra_blocks_420(DecoderReader*, MacroblockInfo* mb) {
  mb->block_count = 6;
  set_block_form(mb, kBlocksIntra, 0x3F);
  for (int i = 0; i < 4; ++i) mb->block_decoders[i] = decode_intra_block_y;
  mb->block_decoders[4] = decode_intra_block_cb;
  mb->block_decoders[5] = decode_intra_block_cr;
  return 1;
}

int32_t set_intra_blocks_422(DecoderReader*, MacroblockInfo* mb) {
  mb->block_count = 8;
  set_block_form(mb, kBlocksIntra, 0xFF);
  for (int i = 0; i < 4; ++i) mb->block_decoders[i] = decode_intra_block_y;
  for (int i = 4; i < 8; ++i) mb->block_decoders[i] = (i & 1) ? decode_intra_block_cr : decode_intra_block_cb;
  return 1;
}

int32_t set_intra_blocks_444(DecoderReader*, MacroblockInfo* mb) {
  mb->block_count = 12;
  set_block_form(mb, kBlocksIntra, 0xFFF);
  for (int i = 0; i < 4; ++i) mb->block_decoders[i] = decode_intra_block_y;
  for (int i = 4; i < 12; ++i) mb->block_decoders[i] = (i & 1) ? decode_intra_block_cr : decode_intra_block_cb;
  return 1;
}

int32_t set_mpeg1_intra_blocks(DecoderReader*, MacroblockInfo* mb) {
  mb->block_count = 6;
  set_block_form(mb, kBlocksMpeg1Intra, 0x3F);
  for (int i = 0; i < 4; ++i) mb->block_decoders[i] = decode_mpeg1_intra_block_y;
  mb->block_decoders[4] = decode_mpeg1_intra_block_cb;
  mb->block_decoders[5] = decode_mpeg1_intra_block_cr;
  return 1;
}

int32_t set_coded_blocks_420(DecoderReader* d, MacroblockInfo* mb) {
  const uint32_t coded = kCodedBlocks420[get_coded_block_pattern(d) & 63];
  mb->block_count = 6;
  set_block_form(mb, kBlocksNonIntra, coded);
  set_coded_slots(mb, coded, 6, decode_non_intra_block_y, decode_non_intra_block_c);
  return 1;
}

int32_t set_coded_blocks_422(DecoderReader* d, MacroblockInfo* mb) {
  const int32_t cbp = (get_coded_block_pattern(d) << 2) + static_cast<int32_t>(get_bits(d, 2));
  mb->block_count = 8;
  const uint32_t coded = coded_in_block_order(cbp, 8);
  set_block_form(mb, kBlocksNonIntra, coded);
  set_coded_slots(mb, coded, 8, decode_non_intra_block_y, decode_non_intra_block_c);
  return 1;
}

int32_t set_coded_blocks_444(DecoderReader* d, MacroblockInfo* mb) {
  const int32_t cbp = (get_coded_block_pattern(d) << 6) + static_cast<int32_t>(get_bits(d, 6));
  mb->block_count = 12;
  const uint32_t coded = coded_in_block_order(cbp, 12);
  set_block_form(mb, kBlocksNonIntra, coded);
  set_coded_slots(mb, coded, 12, decode_non_intra_block_y, decode_non_intra_block_c);
  return 1;
}

int32_t set_mpeg1_coded_blocks(DecoderReader* d, MacroblockInfo* mb) {
  const uint32_t coded = kCodedBlocks420[get_coded_block_pattern(d) & 63];
  mb->block_count = 6;
  set_block_form(mb, kBlocksMpeg1NonIntra, coded);
  set_coded_slots(mb, coded, 6, decode_mpeg1_non_intra_block, decode_mpeg1_non_intra_block);
  return 1;
}

int32_t set_no_blocks_420(DecoderReader*, MacroblockInfo* mb) {
  mb->block_count = 6;
  set_block_form(mb, kBlocksNone, 0);
  for (int i = 0; i < 6; ++i) mb->block_decoders[i] = skip_block;
  return 1;
}

int32_t set_no_blocks_422(DecoderReader*, MacroblockInfo* mb) {
  mb->block_count = 8;
  set_block_form(mb, kBlocksNone, 0);
  for (int i = 0; i < 8; ++i) mb->block_decoders[i] = skip_block;
  return 1;
}

int32_t set_no_blocks_444(DecoderReader*, MacroblockInfo* mb) {
  mb->block_count = 12;
  set_block_form(mb, kBlocksNone, 0);
  for (int i = 0; i < 12; ++i) mb->block_decoders[i] = skip_block;
  return 1;
}

int32_t select_quant_matrices(const MacroblockInfo* mb, DecoderWorkArea* wa) {
  wa->intra = mb->macroblock_intra;
  wa->dct_type = mb->dct_type;
  if (mb->macroblock_quant) {
    const int32_t block = (mb->quantiser_scale_code & 31) + 1;
    for (int k = 0; k < 4; ++k) wa->current_matrix[k] = wa->matrices[block][k];
  }
  if (!mb->macroblock_intra) reset_dc_predictors(wa);
  return 1;
}

int32_t set_prediction_params(const MacroblockInfo* mb, PredictionParams* pred) {
  pred->forward = mb->macroblock_motion_forward;
  pred->backward = mb->macroblock_motion_backward;
  pred->motion_type = mb->motion_type;
  for (int r = 0; r < 2; ++r)
    for (int s = 0; s < 2; ++s) {
      pred->field_select[r][s] = mb->field_select[r][s];
      for (int t = 0; t < 2; ++t) pred->vectors[r][s][t] = mb->pmv[r][s][t];
      pred->dual_prime[r][s] = mb->dual_prime[r][s];
    }
  return 1;
}

int32_t set_skipped_prediction_params(const MacroblockInfo* mb, PredictionParams* pred) {
  set_prediction_params(mb, pred);
  if (mb->macroblock_intra) {
    pred->forward = 1;
    pred->motion_type = kMotionFrame;
    for (auto& r : pred->vectors)
      for (auto& s : r)
        for (int32_t& t : s) t = 0;
    pred->field_select[0][0] = pred->picture_structure == 2 ? 1 : 0;
  }
  return 1;
}
