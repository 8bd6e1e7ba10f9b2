#include "decode/block.h"

#include <cstring>

#include "decode/vlc_tables.h"

namespace {

inline int32_t saturate_2048(int32_t v) { return v < -2048 ? -2048 : (v > 2047 ? 2047 : v); }

// Corrections of F[63] indexed by 2 (sum & 1) + (F[63] & 1).
constexpr int16_t kMismatch[4] = {1, -1, 0, 0};

enum class Escape { kMpeg2, kMpeg1 };

template <Escape E>
inline int32_t read_coeff(DecoderReader* d, const DctCoeffTableSet& t, int32_t* run,
                          int32_t* level) {
  const uint32_t w = show_bits(d, 17);
  if (w < 32) {  // 12 or more leading zeros
    *run = 0;
    *level = 0;
    return -1;
  }
  const int32_t h = highest_bit_index(w);
  if (h == 11) {  // escape
    skip_bits(d, 12);
    *run = static_cast<int32_t>((w >> 5) & 63);
    *level = E == Escape::kMpeg2 ? get_escape_level(d) : get_mpeg1_escape_level(d);
    return 1;
  }
  const DctCoeffEntry e = t.entries[static_cast<int32_t>(w >> t.shift[h]) + t.adjust[h]];
  if (e.length) skip_bits(d, e.length);
  *run = e.run;
  *level = e.level;
  return e.status;
}

template <bool Luma>
inline int32_t intra_dc(DecoderReader* d, int32_t* predictor, int32_t shift) {
  const int32_t size = Luma ? get_luma_dc_size(d) : get_chroma_dc_size(d);
  int32_t diff = 0;
  if (size) {
    const int32_t v = static_cast<int32_t>(get_bits(d, size));
    diff = v < (1 << (size - 1)) ? v - ((1 << size) - 1) : v;
  }
  // The predictor is kept unscaled and unsaturated; it wraps (instead of overflowing) only in
  // a stream whose differentials run away, which no valid stream does.
  *predictor = static_cast<int32_t>(static_cast<uint32_t>(*predictor) + static_cast<uint32_t>(diff));
  const int64_t dc = static_cast<int64_t>(*predictor) * (int64_t{1} << shift);
  return dc < -2048 ? -2048 : (dc > 2047 ? 2047 : static_cast<int32_t>(dc));
}

inline int32_t non_intra_value(int32_t level, int32_t weight) {
  const int32_t k = level > 0 ? 1 : -1;
  return ((2 * level + k) * weight) / 32;
}

inline int32_t oddify(int32_t v) { return v ? ((v - (v > 0 ? 1 : 0)) | 1) : 0; }

// Component 0 luma, 1 Cb, 2 Cr.
template <int Component>
int32_t mpeg2_intra_block(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  std::memset(block, 0, 64 * sizeof(int16_t));
  const int16_t* w = wa->current_matrix[Component == 0 ? kIntraLuma : kIntraChroma];
  const uint8_t* scan = kScan[wa->alternate_scan & 1].data();
  const DctCoeffTableSet& table = wa->intra_vlc_format ? kDctB15 : kDctB14Next;
  const int32_t dc = intra_dc<Component == 0>(d, &wa->dc_predictor[Component],
                                              3 - (wa->intra_dc_precision & 3));
  block[0] = static_cast<int16_t>(dc);
  int32_t sum = dc;
  int32_t run, level;
  for (int32_t i = 1; read_coeff<Escape::kMpeg2>(d, table, &run, &level) > 0; ++i) {
    i += run;
    if (i >= 64) return 0;
    const int32_t p = scan[i];
    const int32_t v = saturate_2048((w[p] * level) / 16);
    block[p] = static_cast<int16_t>(v);
    sum += v;
  }
  block[63] = static_cast<int16_t>(block[63] + kMismatch[2 * (sum & 1) + (block[63] & 1)]);
  return 1;
}

template <QuantTable Table>
int32_t mpeg2_non_intra_block(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  std::memset(block, 0, 64 * sizeof(int16_t));
  const int16_t* w = wa->current_matrix[Table];
  const uint8_t* scan = kScan[wa->alternate_scan & 1].data();
  int32_t run, level;
  read_coeff<Escape::kMpeg2>(d, kDctB14First, &run, &level);
  int32_t i = run;
  int32_t p = scan[i];
  int32_t v = saturate_2048(non_intra_value(level, w[p]));
  block[p] = static_cast<int16_t>(v);
  int32_t sum = v;
  for (++i; read_coeff<Escape::kMpeg2>(d, kDctB14Next, &run, &level) > 0; ++i) {
    i += run;
    if (i >= 64) return 0;
    p = scan[i];
    v = saturate_2048(non_intra_value(level, w[p]));
    block[p] = static_cast<int16_t>(v);
    sum += v;
  }
  block[63] = static_cast<int16_t>(block[63] + kMismatch[2 * (sum & 1) + (block[63] & 1)]);
  return 1;
}

template <int Component>
int32_t mpeg1_intra_block(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  std::memset(block, 0, 64 * sizeof(int16_t));
  const int16_t* w = wa->current_matrix[kIntraLuma];
  const uint8_t* scan = kScan[0].data();
  block[0] = static_cast<int16_t>(intra_dc<Component == 0>(d, &wa->dc_predictor[Component], 3));
  int32_t run, level;
  for (int32_t i = 1; read_coeff<Escape::kMpeg1>(d, kDctB14Next, &run, &level) > 0; ++i) {
    i += run;
    if (i > 63) return 0;
    const int32_t p = scan[i];
    block[p] = static_cast<int16_t>(saturate_2048(oddify((w[p] * level) / 16)));
  }
  return 1;
}

}  // namespace

int32_t get_luma_dc_size(DecoderReader* d) {
  const VlcEntry e = kDcSizeLuma[show_bits(d, 9)];
  skip_bits(d, e.length);
  return e.value;
}

int32_t get_chroma_dc_size(DecoderReader* d) {
  const VlcEntry e = kDcSizeChroma[show_bits(d, 10)];
  skip_bits(d, e.length);
  return e.value;
}

int32_t get_first_dct_coeff(DecoderReader* d, int32_t* run, int32_t* level) {
  return read_coeff<Escape::kMpeg2>(d, kDctB14First, run, level);
}
int32_t get_first_dct_coeff_mpeg1(DecoderReader* d, int32_t* run, int32_t* level) {
  return read_coeff<Escape::kMpeg1>(d, kDctB14First, run, level);
}
int32_t get_dct_coeff_b14(DecoderReader* d, int32_t* run, int32_t* level) {
  return read_coeff<Escape::kMpeg2>(d, kDctB14Next, run, level);
}
int32_t get_dct_coeff_b15(DecoderReader* d, int32_t* run, int32_t* level) {
  return read_coeff<Escape::kMpeg2>(d, kDctB15, run, level);
}
int32_t get_dct_coeff_mpeg1(DecoderReader* d, int32_t* run, int32_t* level) {
  return read_coeff<Escape::kMpeg1>(d, kDctB14Next, run, level);
}

int32_t get_escape_level(DecoderReader* d) {
  const int32_t v = static_cast<int32_t>(get_bits(d, 12));
  return v & 0x800 ? v - 4096 : v;
}

int32_t get_mpeg1_escape_level(DecoderReader* d) {
  const int32_t a = static_cast<int32_t>(get_bits(d, 8));
  if (a == 0) return static_cast<int32_t>(get_bits(d, 8));
  if (a == 128) return static_cast<int32_t>(get_bits(d, 8)) - 256;
  return a > 128 ? a - 256 : a;
}

int32_t decode_intra_block_y(DecoderReader* d, int16_t* b, DecoderWorkArea* wa) {
  return mpeg2_intra_block<0>(d, b, wa);
}
int32_t decode_intra_block_cb(DecoderReader* d, int16_t* b, DecoderWorkArea* wa) {
  return mpeg2_intra_block<1>(d, b, wa);
}
int32_t decode_intra_block_cr(DecoderReader* d, int16_t* b, DecoderWorkArea* wa) {
  return mpeg2_intra_block<2>(d, b, wa);
}
int32_t decode_non_intra_block_y(DecoderReader* d, int16_t* b, DecoderWorkArea* wa) {
  return mpeg2_non_intra_block<kNonIntraLuma>(d, b, wa);
}
int32_t decode_non_intra_block_c(DecoderReader* d, int16_t* b, DecoderWorkArea* wa) {
  return mpeg2_non_intra_block<kNonIntraChroma>(d, b, wa);
}
int32_t decode_mpeg1_intra_block_y(DecoderReader* d, int16_t* b, DecoderWorkArea* wa) {
  return mpeg1_intra_block<0>(d, b, wa);
}
int32_t decode_mpeg1_intra_block_cb(DecoderReader* d, int16_t* b, DecoderWorkArea* wa) {
  return mpeg1_intra_block<1>(d, b, wa);
}
int32_t decode_mpeg1_intra_block_cr(DecoderReader* d, int16_t* b, DecoderWorkArea* wa) {
  return mpeg1_intra_block<2>(d, b, wa);
}

int32_t decode_mpeg1_non_intra_block(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  std::memset(block, 0, 64 * sizeof(int16_t));
  const int16_t* w = wa->current_matrix[kNonIntraLuma];
  const uint8_t* scan = kScan[0].data();
  int32_t run, level;
  read_coeff<Escape::kMpeg1>(d, kDctB14First, &run, &level);
  int32_t i = run;
  int32_t p = scan[i];
  block[p] = static_cast<int16_t>(saturate_2048(oddify(non_intra_value(level, w[p]))));
  for (++i; read_coeff<Escape::kMpeg1>(d, kDctB14Next, &run, &level) > 0; ++i) {
    i += run;
    if (i > 63) return 0;
    p = scan[i];
    block[p] = static_cast<int16_t>(saturate_2048(oddify(non_intra_value(level, w[p]))));
  }
  return 1;
}

int32_t skip_block(DecoderReader*, int16_t*, DecoderWorkArea*) { return 0; }

int32_t reset_dc_predictors(DecoderWorkArea* wa) {
  const int32_t v = 1 << ((wa->intra_dc_precision & 3) + 7);
  wa->dc_predictor[0] = wa->dc_predictor[1] = wa->dc_predictor[2] = v;
  return 1;
}

void scale_quant_matrices(int16_t* dst, const int16_t* src, int32_t quantiser_scale) {
  for (int i = 0; i < 256; ++i)
    dst[i] = static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<uint32_t>(static_cast<uint16_t>(src[i])) * static_cast<uint32_t>(quantiser_scale)));
}
