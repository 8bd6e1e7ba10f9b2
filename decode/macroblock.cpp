#include "decode/macroblock.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "decode/bit_window.h"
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

// The motion modes of a macroblock: motion type, vector count, vector format, dual prime.
struct MotionMode {
  int32_t type, count, format, dmv;
};
// frame_motion_type of a frame picture and field_motion_type of a field picture, 1..3 (0 is
// reserved). Field motion in a frame picture has two vectors here, for the weight classes 0
// and 1 (all but the spatially scalable macroblocks).
constexpr MotionMode kFrameMotionTypes[4] = {
    {0, 0, 0, 0}, {kMotionField, 2, kMvField, 0}, {kMotionFrame, 1, kMvFrame, 0}, {kMotionDualPrime, 1, kMvField, 1}};
constexpr MotionMode kFieldMotionTypes[4] = {
    {0, 0, 0, 0}, {kMotionField, 1, kMvField, 0}, {kMotion16x8, 2, kMvField, 0}, {kMotionDualPrime, 1, kMvField, 1}};
// Frame motion in a frame picture, field motion in a field picture: the mode of a macroblock
// whose motion type is not coded.
inline const MotionMode& uncoded_motion(bool frame_picture) {
  return frame_picture ? kFrameMotionTypes[2] : kFieldMotionTypes[1];
}

inline void set_motion_mode(MacroblockInfo* mb, const MotionMode& m) {
  mb->motion_type = m.type;
  mb->motion_vector_count = m.count;
  mb->mv_format = m.format;
  mb->dmv = m.dmv;
}

// A macroblock without motion vectors (intra without concealment vectors, or a P macroblock
// without forward motion): predictors reset, and in a field picture the field of the same
// parity selected.
inline void set_no_motion(MacroblockInfo* mb, const MacroblockParams* mp) {
  reset_motion_predictors(mb);
  const bool frame_picture = mp->picture_structure == 3;
  set_motion_mode(mb, uncoded_motion(frame_picture));
  if (!frame_picture) mb->field_select[0][0] = mp->picture_structure == 2 ? 1 : 0;
}

// Whether dct_type is coded: frame pictures with field and frame DCT, intra or coded macroblocks.
inline bool dct_type_coded(const MacroblockInfo* mb, const MacroblockParams* mp) {
  return !mp->frame_pred_frame_dct && mp->picture_structure == 3 && (mb->macroblock_intra || mb->macroblock_pattern);
}

// The range of an f_code; f_code 0 never reaches here from a parsed picture, and the shifts
// stay defined whatever the record holds.
inline VectorRange vector_range_of(int32_t f_code) {
  int32_t r_size = f_code - 1;
  r_size = r_size < 0 ? 0 : (r_size > 14 ? 14 : r_size);
  const int32_t f = 1 << r_size;
  return VectorRange{r_size, -16 * f, 16 * f - 1, 32 * f};
}

// Whether the residual follows the motion code.
inline bool residual_coded(int32_t motion_code, int32_t r_size) { return r_size != 0 && motion_code != 0; }

// The vector from its predictor, motion code and residual (ISO/IEC 13818-2 7.6.3.1), wrapped
// into the range of its f_code. Halving: a field vector of a frame picture (vertical, the
// predictor in frame units) or an MPEG-1 full-pel vector.
inline int32_t vector_from(int32_t predictor, int32_t motion_code, int32_t residual, const VectorRange& range,
                           int32_t halve) {
  int32_t delta = motion_code;
  if (residual_coded(motion_code, range.r_size)) {
    delta = ((std::abs(motion_code) - 1) << range.r_size) + residual + 1;
    if (motion_code < 0) delta = -delta;
  }
  if (halve) predictor >>= 1;
  int32_t v = predictor + delta;
  if (v < range.low)
    v += range.span;
  else if (v > range.high)
    v -= range.span;
  return halve ? v * 2 : v;
}

// Which components of direction s are halved: bit t for component t.
inline int32_t halving_mode(const MacroblockInfo* mb, const MacroblockParams* mp, int32_t s) {
  if (mb->mv_format == kMvField && mp->picture_structure == 3) return 2;
  return mp->full_pel[s] ? 3 : 0;
}

// Component t of the dual-prime vectors from the predictor of direction s and dmvector dm, in a
// picture of the given structure and field order.
inline void derive_dual_prime(MacroblockInfo* mb, int32_t picture_structure, int32_t top_field_first, int32_t s,
                              int32_t t, int32_t dm) {
  if (picture_structure == 3) {
    int32_t v = mb->pmv[0][s][t];
    if (t == 1) v >>= 1;
    if (top_field_first) {
      mb->dual_prime[0][t] = half_away(v) + dm - t;
      mb->dual_prime[1][t] = half_away(3 * v) + dm + t;
    } else {
      mb->dual_prime[0][t] = half_away(3 * v) + dm - t;
      mb->dual_prime[1][t] = half_away(v) + dm + t;
    }
  } else {
    const int32_t parity = picture_structure == 1 ? -t : t;
    mb->dual_prime[0][t] = half_away(mb->pmv[0][s][t]) + dm + parity;
  }
}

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

// The three choices of blocks, for `count` blocks (6, 8 or 12): intra blocks, all coded (luma
// four times, then Cb and Cr in turn); non-intra blocks coded where their bit in `coded` is
// set; none.
inline void choose_intra_blocks(MacroblockInfo* mb, int32_t count, bool mpeg1) {
  mb->block_count = count;
  set_block_form(mb, mpeg1 ? kBlocksMpeg1Intra : kBlocksIntra, (1u << count) - 1);
  const BlockDecoderFn y = mpeg1 ? decode_mpeg1_intra_block_y : decode_intra_block_y;
  const BlockDecoderFn cb = mpeg1 ? decode_mpeg1_intra_block_cb : decode_intra_block_cb;
  const BlockDecoderFn cr = mpeg1 ? decode_mpeg1_intra_block_cr : decode_intra_block_cr;
  for (int i = 0; i < 4; ++i) mb->block_decoders[i] = y;
  for (int i = 4; i < count; ++i) mb->block_decoders[i] = (i & 1) ? cr : cb;
}

// The six slots of every coded-block mask of an MPEG-2 4:2:0 macroblock, for one copy in
// place of a pick per block.
struct Slots420 {
  BlockDecoderFn fn[6];
};
constexpr std::array<Slots420, 64> kNonIntraSlots420 = [] {
  std::array<Slots420, 64> t{};
  for (uint32_t coded = 0; coded < 64; ++coded)
    for (int32_t i = 0; i < 6; ++i)
      t[coded].fn[i] = !((coded >> i) & 1) ? skip_block : i < 4 ? decode_non_intra_block_y : decode_non_intra_block_c;
  return t;
}();

inline void choose_coded_blocks(MacroblockInfo* mb, int32_t count, bool mpeg1, uint32_t coded) {
  mb->block_count = count;
  if (!mpeg1 && count == 6) {
    set_block_form(mb, kBlocksNonIntra, coded);
    std::copy_n(kNonIntraSlots420[coded & 63].fn, 6, mb->block_decoders);
  } else if (mpeg1) {
    set_block_form(mb, kBlocksMpeg1NonIntra, coded);
    set_coded_slots(mb, coded, count, decode_mpeg1_non_intra_block, decode_mpeg1_non_intra_block);
  } else {
    set_block_form(mb, kBlocksNonIntra, coded);
    set_coded_slots(mb, coded, count, decode_non_intra_block_y, decode_non_intra_block_c);
  }
}

inline void choose_no_blocks(MacroblockInfo* mb, int32_t count) {
  mb->block_count = count;
  set_block_form(mb, kBlocksNone, 0);
  for (int i = 0; i < count; ++i) mb->block_decoders[i] = skip_block;
}

// MPEG-1 is always 4:2:0; a format outside 1..3 never comes from the sequence set-up.
inline int32_t chroma_format_of(const MacroblockParams* mp) {
  return mp->mpeg1 || mp->chroma_format < 1 || mp->chroma_format > 3 ? 1 : mp->chroma_format;
}

// Blocks of a macroblock of chroma format 1, 2 or 3: 6, 8 or 12.
inline int32_t block_count_of(int32_t chroma_format) { return 4 + (2 << (chroma_format - 1)); }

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
  if (mb->macroblock_motion_forward || mb->macroblock_motion_backward) {
    if (frame_picture && mp->frame_pred_frame_dct) {
      set_motion_mode(mb, uncoded_motion(true));
    } else {
      const uint32_t code = get_bits(d, 2);
      if (code == 0) return 0;
      set_motion_mode(mb, (frame_picture ? kFrameMotionTypes : kFieldMotionTypes)[code]);
      // Field motion of the weight classes 2 and 3 takes one vector.
      if (frame_picture && code == 1 && mb->spatial_temporal_weight_class > 1) mb->motion_vector_count = 1;
    }
  } else if (mb->macroblock_intra && mp->concealment_motion_vectors) {
    set_motion_mode(mb, uncoded_motion(frame_picture));
  } else {
    set_no_motion(mb, mp);
  }
  mb->dct_type = dct_type_coded(mb, mp) ? static_cast<int32_t>(get_bits(d, 1)) : 0;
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
  const VectorRange range = vector_range_of(f_code);
  const int32_t motion_code = get_motion_code(d);
  const int32_t residual =
      residual_coded(motion_code, range.r_size) ? static_cast<int32_t>(get_bits(d, range.r_size)) : 0;
  return vector_from(predictor, motion_code, residual, range, halve);
}

int32_t dual_prime_vectors(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp,
                           int32_t s, int32_t t) {
  derive_dual_prime(mb, mp->picture_structure, mp->top_field_first, s, t, get_dmvector(d));
  return 1;
}

int32_t get_motion_vectors(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp, int32_t s) {
  const int32_t mode = halving_mode(mb, mp, s);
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
  const int32_t mpeg1 = mp->mpeg1 ? 1 : 0;
  const int32_t chroma = chroma_format_of(mp);
  const int32_t index =
      12 * mpeg1 + 4 * (chroma - 1) + 2 * (mb->macroblock_intra ? 1 : 0) + (mb->macroblock_pattern ? 1 : 0);
  kSelectors[index](d, mb);
  return 1;
}

namespace {

// ---- The header through one 64-bit window (parse_macroblock_header_fast).

// The most bits one header takes on the window's way: macroblock_type (at most 6 bits in the
// plain tables), the motion type, dct_type, quantiser_scale_code; per direction two vectors of
// a field select and two components, each a motion code and a residual; the marker bit; the
// coded block pattern with its 4:4:4 extension. (One dual-prime vector with its two dmvectors
// takes fewer bits than two vectors.)
constexpr int32_t kMaxMotionCodeBits = 11;
constexpr int32_t kMaxResidualBits = 14;
constexpr int32_t kMaxComponentBits = kMaxMotionCodeBits + kMaxResidualBits;
constexpr int32_t kMaxDirectionBits = 2 * (1 + 2 * kMaxComponentBits);
constexpr int32_t kMaxPatternBits = 9 + 6;
constexpr int32_t kMaxHeaderBits = 6 + 2 + 1 + 5 + 2 * kMaxDirectionBits + 1 + kMaxPatternBits;
// Bits held before each component: a field select or a dmvector beside it, never both.
constexpr int32_t kComponentRoom = 1 + kMaxComponentBits + 2;
// The first top-up holds at least 56 bits: enough for the type, the modes and the quantiser.
static_assert(6 + 2 + 1 + 5 <= 56);

// The words macroblock_quant to spatial_temporal_weight_code_flag of every flags value.
struct TypeWords {
  int32_t quant, forward, backward, pattern, intra, weight_code_flag;
};
constexpr std::array<TypeWords, 128> kTypeWords = [] {
  std::array<TypeWords, 128> t{};
  for (int f = 0; f < 128; ++f)
    t[f] = TypeWords{(f & kMbQuant) ? 1 : 0,   (f & kMbForward) ? 1 : 0, (f & kMbBackward) ? 1 : 0,
                     (f & kMbPattern) ? 1 : 0, (f & kMbIntra) ? 1 : 0,   (f & kMbWeightCodeFlag) ? 1 : 0};
  return t;
}();

[[gnu::always_inline]] inline int32_t window_vector(BitWindow& b, int32_t predictor, const VectorRange& range,
                                                    int32_t halve) {
  const SmallVlcEntry e = kMotionCodeWindow[b.show(kMaxMotionCodeBits)];
  b.skip(e.length);
  const int32_t residual = residual_coded(e.value, range.r_size) ? static_cast<int32_t>(b.get(range.r_size)) : 0;
  return vector_from(predictor, e.value, residual, range, halve);
}

// Table B.11: 0 is "0", +1 is "10", -1 is "11".
[[gnu::always_inline]] inline int32_t window_dmvector(BitWindow& b) {
  if (b.get(1) == 0) return 0;
  return b.get(1) ? -1 : 1;
}

// get_motion_vectors through the window.
[[gnu::always_inline]] inline void window_motion_vectors(BitWindow& b, MacroblockInfo* mb,
                                                         const MacroblockHeaderPlan& p, int32_t s) {
  const int32_t mode = mb->mv_format == kMvField && p.frame_picture ? 2 : p.full_pel_mode[s];
  if (mb->motion_vector_count == 1) {
    for (int32_t t = 0; t < 2; ++t) {
      b.make_room(kComponentRoom);
      if (t == 0 && mb->mv_format == kMvField && mb->dmv == 0)
        mb->field_select[0][s] = static_cast<int32_t>(b.get(1));
      const int32_t v = window_vector(b, mb->pmv[0][s][t], p.range[s][t], (mode >> t) & 1);
      mb->pmv[0][s][t] = v;
      if (mb->dmv) derive_dual_prime(mb, p.picture_structure, p.top_field_first, s, t, window_dmvector(b));
      mb->pmv[1][s][t] = v;
    }
  } else {
    for (int32_t r = 0; r < 2; ++r) {
      b.make_room(kComponentRoom);
      mb->field_select[r][s] = static_cast<int32_t>(b.get(1));
      mb->pmv[r][s][0] = window_vector(b, mb->pmv[r][s][0], p.range[s][0], 0);
      b.make_room(kComponentRoom);
      mb->pmv[r][s][1] = window_vector(b, mb->pmv[r][s][1], p.range[s][1], mode != 0);
    }
  }
}

// parse_macroblock_header through the window, with a plain macroblock_type table.
[[gnu::always_inline]] inline int32_t window_header(BitWindow& b, MacroblockInfo* mb, const MacroblockParams* mp,
                                                    const MacroblockHeaderPlan& p) {
  const MbTypeEntry e = p.types[b.show(p.type_bits)];
  if (e.length == 0) return 0;
  b.skip(e.length);
  const TypeWords& w = kTypeWords[e.flags & 127];
  mb->macroblock_quant = w.quant;
  mb->macroblock_motion_forward = w.forward;
  mb->macroblock_motion_backward = w.backward;
  mb->macroblock_pattern = w.pattern;
  mb->macroblock_intra = w.intra;
  mb->spatial_temporal_weight_code_flag = w.weight_code_flag;
  mb->spatial_temporal_weight_class = 0;

  const bool concealment = w.intra && p.concealment_vectors;
  if (w.forward || w.backward) {
    if (p.frame_picture && p.frame_pred_frame_dct) {
      set_motion_mode(mb, uncoded_motion(true));
    } else {
      const uint32_t code = b.get(2);
      if (code == 0) return 0;
      set_motion_mode(mb, (p.frame_picture ? kFrameMotionTypes : kFieldMotionTypes)[code]);
    }
  } else if (concealment) {
    set_motion_mode(mb, uncoded_motion(p.frame_picture));
  } else {
    set_no_motion(mb, mp);
  }
  const bool dct_coded = !p.frame_pred_frame_dct && p.frame_picture && (w.intra || w.pattern);
  mb->dct_type = dct_coded ? static_cast<int32_t>(b.get(1)) : 0;
  if (w.quant) mb->quantiser_scale_code = static_cast<int32_t>(b.get(5));

  if (w.forward || concealment) window_motion_vectors(b, mb, p, 0);
  if (w.backward) window_motion_vectors(b, mb, p, 1);
  b.make_room(1 + kMaxPatternBits);
  if (concealment) b.skip(1);  // marker bit

  const int32_t count = p.block_count;
  if (w.intra) {
    choose_intra_blocks(mb, count, p.mpeg1);
  } else if (w.pattern) {
    const SmallVlcEntry c = kCbpWindow[b.show(9)];
    b.skip(c.length);
    if (p.chroma_format == 1) {
      choose_coded_blocks(mb, count, p.mpeg1, kCodedBlocks420[c.value & 63]);
    } else {
      // coded_block_pattern_1 (4:2:2) or _2 (4:4:4).
      const int32_t extension = p.chroma_format == 2 ? 2 : 6;
      const int32_t cbp = (c.value << extension) + static_cast<int32_t>(b.get(extension));
      choose_coded_blocks(mb, count, p.mpeg1, coded_in_block_order(cbp, count));
    }
  } else {
    choose_no_blocks(mb, count);
  }
  return 1;
}

}  // namespace

MacroblockHeaderPlan plan_macroblock_headers(const MacroblockParams* mp) {
  MacroblockHeaderPlan p{};
  // The three plain macroblock_type tables (B.2 to B.4) by the routine that reads them; the
  // window takes only these (the scalable ones add weight codes and classes).
  if (mp->mb_type == get_mb_type_b) {
    p.types = kMbTypeB.data();
    p.type_bits = 6;
  } else if (mp->mb_type == get_mb_type_p) {
    p.types = kMbTypeP.data();
    p.type_bits = 6;
  } else if (mp->mb_type == get_mb_type_i) {
    p.types = kMbTypeI.data();
    p.type_bits = 2;
  }
  p.frame_picture = mp->picture_structure == 3;
  p.frame_pred_frame_dct = mp->frame_pred_frame_dct != 0;
  p.concealment_vectors = mp->concealment_motion_vectors != 0;
  p.mpeg1 = mp->mpeg1 != 0;
  p.chroma_format = chroma_format_of(mp);
  p.block_count = block_count_of(p.chroma_format);
  p.picture_structure = mp->picture_structure;
  p.top_field_first = mp->top_field_first;
  for (int32_t s = 0; s < 2; ++s) {
    p.full_pel_mode[s] = mp->full_pel[s] ? 3 : 0;
    for (int32_t t = 0; t < 2; ++t) p.range[s][t] = vector_range_of(mp->f_code[s][t]);
  }
  return p;
}

int32_t parse_macroblock_header_planned(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp,
                                        const MacroblockHeaderPlan& plan) {
  if (plan.types == nullptr || !bits_lie_in_buffer(d, kMaxHeaderBits)) return parse_macroblock_header(d, mb, mp);
  BitWindow b(d);
  const int32_t parsed = window_header(b, mb, mp, plan);
  b.write_back(d);
  return parsed;
}

int32_t parse_macroblock_header_fast(DecoderReader* d, MacroblockInfo* mb, const MacroblockParams* mp) {
  return parse_macroblock_header_planned(d, mb, mp, plan_macroblock_headers(mp));
}

int32_t set_intra_blocks_420(DecoderReader*, MacroblockInfo* mb) {
  choose_intra_blocks(mb, 6, false);
  return 1;
}

int32_t set_intra_blocks_422(DecoderReader*, MacroblockInfo* mb) {
  choose_intra_blocks(mb, 8, false);
  return 1;
}

int32_t set_intra_blocks_444(DecoderReader*, MacroblockInfo* mb) {
  choose_intra_blocks(mb, 12, false);
  return 1;
}

int32_t set_mpeg1_intra_blocks(DecoderReader*, MacroblockInfo* mb) {
  choose_intra_blocks(mb, 6, true);
  return 1;
}

int32_t set_coded_blocks_420(DecoderReader* d, MacroblockInfo* mb) {
  choose_coded_blocks(mb, 6, false, kCodedBlocks420[get_coded_block_pattern(d) & 63]);
  return 1;
}

int32_t set_coded_blocks_422(DecoderReader* d, MacroblockInfo* mb) {
  const int32_t cbp = (get_coded_block_pattern(d) << 2) + static_cast<int32_t>(get_bits(d, 2));
  choose_coded_blocks(mb, 8, false, coded_in_block_order(cbp, 8));
  return 1;
}

int32_t set_coded_blocks_444(DecoderReader* d, MacroblockInfo* mb) {
  const int32_t cbp = (get_coded_block_pattern(d) << 6) + static_cast<int32_t>(get_bits(d, 6));
  choose_coded_blocks(mb, 12, false, coded_in_block_order(cbp, 12));
  return 1;
}

int32_t set_mpeg1_coded_blocks(DecoderReader* d, MacroblockInfo* mb) {
  choose_coded_blocks(mb, 6, true, kCodedBlocks420[get_coded_block_pattern(d) & 63]);
  return 1;
}

int32_t set_no_blocks_420(DecoderReader*, MacroblockInfo* mb) {
  choose_no_blocks(mb, 6);
  return 1;
}

int32_t set_no_blocks_422(DecoderReader*, MacroblockInfo* mb) {
  choose_no_blocks(mb, 8);
  return 1;
}

int32_t set_no_blocks_444(DecoderReader*, MacroblockInfo* mb) {
  choose_no_blocks(mb, 12);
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
  static_assert(sizeof pred->field_select == sizeof mb->field_select && sizeof pred->vectors == sizeof mb->pmv &&
                sizeof pred->dual_prime == sizeof mb->dual_prime);
  std::memcpy(pred->field_select, mb->field_select, sizeof pred->field_select);
  std::memcpy(pred->vectors, mb->pmv, sizeof pred->vectors);
  std::memcpy(pred->dual_prime, mb->dual_prime, sizeof pred->dual_prime);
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
