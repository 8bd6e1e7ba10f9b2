#include "decode/block.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/bit_window.h"
#include "decode/macroblock.h"
#include "decode/vlc_tables.h"

namespace {

inline int32_t saturate_2048(int32_t v) { return v < -2048 ? -2048 : (v > 2047 ? 2047 : v); }

// Corrections of F[63] indexed by 2 (sum & 1) + (F[63] & 1).
constexpr int16_t kMismatch[4] = {1, -1, 0, 0};

enum class Escape { kMpeg2, kMpeg1 };

// The two bit readers the block layer runs on. ReaderBits is the decoder's own reader, which
// refills from the source as it goes. WindowBits holds up to 63 bits of the reader's buffer
// in a 64-bit window, refilled with one 8-byte load before each code; it is only used for a
// block whose every possible bit lies in the buffer already (block_fits_in_buffer), and hands
// the position back to the decoder's reader when the block ends.
struct ReaderBits {
  DecoderReader* d;
  void refill() {}
  uint32_t show(int32_t n) const { return show_bits(d, n); }
  void skip(int32_t n) { skip_bits(d, n); }
  uint32_t get(int32_t n) { return get_bits(d, n); }
};

// The most bits one block can take: the DC size and differential, then 63 coefficients and a
// last code, each at most an MPEG-1 escape with a 16-bit level.
constexpr int32_t kMaxBlockBits = 10 + 11 + 64 * 28;
// WindowBits reads 8 bytes at a time from at most kMaxBlockBits into the block.
constexpr int32_t kWindowMargin = kMaxBlockBits / 8 + 1 + 8;

inline bool block_fits_in_buffer(const DecoderReader* d) {
  return d->buffer() + d->count - d->read_pointer >= kWindowMargin;
}

// The block layer's window: before each code it holds at least the longest code's bits.
struct WindowBits : BitWindow {
  using BitWindow::BitWindow;
  // The most bits one call to refill leaves for: an MPEG-1 escape with a 16-bit level.
  static constexpr int32_t kLongestCode = 28;
  void refill() { make_room(kLongestCode); }
};

template <typename Bits>
inline int32_t escape_level_mpeg2(Bits& b) {
  const int32_t v = static_cast<int32_t>(b.get(12));
  return v & 0x800 ? v - 4096 : v;
}

template <typename Bits>
inline int32_t escape_level_mpeg1(Bits& b) {
  const int32_t a = static_cast<int32_t>(b.get(8));
  if (a == 0) return static_cast<int32_t>(b.get(8));
  if (a == 128) return static_cast<int32_t>(b.get(8)) - 256;
  return a > 128 ? a - 256 : a;
}

// A coefficient table: the short codes by one lookup, the codes that begin with six zeros by
// a second one, the escape by its group.
struct CoeffTables {
  const DctShortCodes& short_codes;
  const DctLongCodes& long_codes;
  const DctCoeffTableSet& groups;
};
const CoeffTables kB14First{kDctB14FirstShort, kDctB14FirstLong, kDctB14First};
const CoeffTables kB14Next{kDctB14NextShort, kDctB14NextLong, kDctB14Next};
const CoeffTables kB15{kDctB15Short, kDctB15Long, kDctB15};

// A code that the short table does not hold: by the long table or its group, or the escape.
template <Escape E, typename Bits>
inline int32_t read_coeff_beyond_short(Bits& b, const CoeffTables& tables, int32_t* run, int32_t* level) {
  const uint32_t w = b.show(17);
  if (w < (1u << kDctLongBits)) {
    const DctCoeffEntry e = tables.long_codes.entries[w];
    if (e.length) b.skip(e.length);
    *run = e.run;
    *level = e.level;
    return e.status;
  }
  const DctCoeffTableSet& t = tables.groups;
  const int32_t h = highest_bit_index(w);
  if (h == 11) {  // escape
    b.skip(12);
    *run = static_cast<int32_t>((w >> 5) & 63);
    *level = E == Escape::kMpeg2 ? escape_level_mpeg2(b) : escape_level_mpeg1(b);
    return 1;
  }
  const DctCoeffEntry e = t.entries[static_cast<int32_t>(w >> t.shift[h]) + t.adjust[h]];
  if (e.length) b.skip(e.length);
  *run = e.run;
  *level = e.level;
  return e.status;
}

template <Escape E, typename Bits>
inline int32_t read_coeff(Bits& b, const CoeffTables& tables, int32_t* run, int32_t* level) {
  b.refill();
  const DctCoeffEntry s = tables.short_codes.entries[b.show(kDctShortBits)];
  if (s.length) {
    b.skip(s.length);
    *run = s.run;
    *level = s.level;
    return s.status;
  }
  return read_coeff_beyond_short<E>(b, tables, run, level);
}

template <typename Bits>
inline int32_t dc_size_luma(Bits& b) {
  const VlcEntry e = kDcSizeLuma[b.show(9)];
  b.skip(e.length);
  return e.value;
}

template <typename Bits>
inline int32_t dc_size_chroma(Bits& b) {
  const VlcEntry e = kDcSizeChroma[b.show(10)];
  b.skip(e.length);
  return e.value;
}

template <bool Luma, typename Bits>
inline int32_t intra_dc(Bits& b, int32_t* predictor, int32_t shift) {
  b.refill();
  const int32_t size = Luma ? dc_size_luma(b) : dc_size_chroma(b);
  int32_t diff = 0;
  if (size) {
    const int32_t v = static_cast<int32_t>(b.get(size));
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

// All 64 coefficients to 0 with eight vector stores (the library's memset of an unaligned
// 128 bytes starts a string store, which costs more than the stores themselves).
inline void clear_block(int16_t* block) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i* p = reinterpret_cast<__m128i*>(block);
  _mm_storeu_si128(p + 0, zero);
  _mm_storeu_si128(p + 1, zero);
  _mm_storeu_si128(p + 2, zero);
  _mm_storeu_si128(p + 3, zero);
  _mm_storeu_si128(p + 4, zero);
  _mm_storeu_si128(p + 5, zero);
  _mm_storeu_si128(p + 6, zero);
  _mm_storeu_si128(p + 7, zero);
#else
  std::memset(block, 0, 64 * sizeof(int16_t));
#endif
}

// Runs body on the window reader when the whole block lies in the buffer, else on the
// decoder's reader.
template <typename Body>
inline int32_t with_bits(DecoderReader* d, Body&& body) {
  if (block_fits_in_buffer(d)) {
    WindowBits b(d);
    const int32_t r = body(b);
    b.write_back(d);
    return r;
  }
  ReaderBits b{d};
  return body(b);
}

// Component 0 luma, 1 Cb, 2 Cr.
template <int Component, typename Bits>
[[gnu::always_inline]] inline int32_t mpeg2_intra_block(Bits& b, int16_t* block, DecoderWorkArea* wa) {
  clear_block(block);
  const int16_t* w = wa->current_matrix[Component == 0 ? kIntraLuma : kIntraChroma];
  const uint8_t* scan = kScan[wa->alternate_scan & 1].data();
  const CoeffTables& table = wa->intra_vlc_format ? kB15 : kB14Next;
  const int32_t dc = intra_dc<Component == 0>(b, &wa->dc_predictor[Component],
                                              3 - (wa->intra_dc_precision & 3));
  block[0] = static_cast<int16_t>(dc);
  int32_t sum = dc;
  int32_t run, level;
  for (int32_t i = 1; read_coeff<Escape::kMpeg2>(b, table, &run, &level) > 0; ++i) {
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

template <QuantTable Table, typename Bits>
[[gnu::always_inline]] inline int32_t mpeg2_non_intra_block(Bits& b, int16_t* block, DecoderWorkArea* wa) {
  clear_block(block);
  const int16_t* w = wa->current_matrix[Table];
  const uint8_t* scan = kScan[wa->alternate_scan & 1].data();
  int32_t run, level;
  read_coeff<Escape::kMpeg2>(b, kB14First, &run, &level);
  int32_t i = run;
  int32_t p = scan[i];
  int32_t v = saturate_2048(non_intra_value(level, w[p]));
  block[p] = static_cast<int16_t>(v);
  int32_t sum = v;
  for (++i; read_coeff<Escape::kMpeg2>(b, kB14Next, &run, &level) > 0; ++i) {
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

template <int Component, typename Bits>
[[gnu::always_inline]] inline int32_t mpeg1_intra_block(Bits& b, int16_t* block, DecoderWorkArea* wa) {
  clear_block(block);
  const int16_t* w = wa->current_matrix[kIntraLuma];
  const uint8_t* scan = kScan[0].data();
  block[0] = static_cast<int16_t>(intra_dc<Component == 0>(b, &wa->dc_predictor[Component], 3));
  int32_t run, level;
  for (int32_t i = 1; read_coeff<Escape::kMpeg1>(b, kB14Next, &run, &level) > 0; ++i) {
    i += run;
    if (i > 63) return 0;
    const int32_t p = scan[i];
    block[p] = static_cast<int16_t>(saturate_2048(oddify((w[p] * level) / 16)));
  }
  return 1;
}

template <typename Bits>
[[gnu::always_inline]] inline int32_t mpeg1_non_intra_block(Bits& b, int16_t* block, DecoderWorkArea* wa) {
  clear_block(block);
  const int16_t* w = wa->current_matrix[kNonIntraLuma];
  const uint8_t* scan = kScan[0].data();
  int32_t run, level;
  read_coeff<Escape::kMpeg1>(b, kB14First, &run, &level);
  int32_t i = run;
  int32_t p = scan[i];
  block[p] = static_cast<int16_t>(saturate_2048(oddify(non_intra_value(level, w[p]))));
  for (++i; read_coeff<Escape::kMpeg1>(b, kB14Next, &run, &level) > 0; ++i) {
    i += run;
    if (i > 63) return 0;
    p = scan[i];
    block[p] = static_cast<int16_t>(saturate_2048(oddify(non_intra_value(level, w[p]))));
  }
  return 1;
}

// The MPEG-2 blocks of a macroblock read through one window: the same results as
// mpeg2_intra_block and mpeg2_non_intra_block, with each code's step word (DctStepCodes)
// giving the coefficient's place and the factor of its weight in one lookup, the scan index
// kept at the last place written, and mismatch control as a flip of the lowest bit of F[63]
// when the sum is even (+1 on an even value, -1 on an odd one, as kMismatch has it).

// What one code gives: status (1 coefficient, 0 end of block, -1 invalid code), the step of
// the scan index and the weight factor.
struct CoeffStep {
  int32_t status;
  int32_t advance;
  int32_t factor;
};

template <bool NonIntra>
inline CoeffStep step_beyond_short(WindowBits& b, const CoeffTables& tables) {
  int32_t run, level;
  const int32_t status = read_coeff_beyond_short<Escape::kMpeg2>(b, tables, &run, &level);
  return {status, run + 1, NonIntra ? non_intra_factor(level) : level};
}

// The value of a factor and weight: truncated toward zero by the divisor, then brought into
// -2048..2047 (with one test for the values that already are).
template <int32_t Divisor>
inline int32_t coefficient_value(int32_t factor, int32_t weight) {
  const int32_t v = (factor * weight) / Divisor;
  if (static_cast<uint32_t>(v + 2048) > 4095u) [[unlikely]]
    return v < 0 ? -2048 : 2047;
  return v;
}

inline void flip_mismatch(int16_t* block, int32_t sum) {
  block[63] = static_cast<int16_t>(block[63] ^ (~sum & 1));
}

// The step words of one kind of code, short and long, and its tables for the escape.
struct StepTables {
  const DctStepCodes& short_words;
  const DctLongStepCodes& long_words;
  const CoeffTables& tables;
};
const StepTables kIntraB14StepTables{kDctIntraB14Steps, kDctIntraB14LongSteps, kB14Next};
const StepTables kIntraB15StepTables{kDctIntraB15Steps, kDctIntraB15LongSteps, kB15};
const StepTables kNonIntraNextStepTables{kDctNonIntraNextSteps, kDctNonIntraNextLongSteps, kB14Next};

// The next code's step: a coefficient (true), or the end of the block or an invalid code
// (false, the invalid code left unread).
template <bool NonIntra>
[[gnu::always_inline]] inline bool next_step(WindowBits& b, const StepTables& t, int32_t* advance, int32_t* factor) {
  b.refill();
  uint32_t word = t.short_words.words[b.show(kDctShortBits)];
  if (!dct_step_is_coefficient(word)) [[unlikely]] {
    if (dct_step_length(word) != 0) {  // end of block
      b.skip(dct_step_length(word));
      return false;
    }
    const uint32_t window = b.show(17);
    if (window >= (1u << kDctLongStepBits)) {  // the escape, or a code of the grouped tables alone
      const CoeffStep c = step_beyond_short<NonIntra>(b, t.tables);
      *advance = c.advance;
      *factor = c.factor;
      return c.status > 0;
    }
    word = t.long_words.words[window];
    if (!dct_step_is_coefficient(word)) return false;
  }
  b.skip(dct_step_length(word));
  *advance = dct_step_advance(word);
  *factor = dct_step_factor(word);
  return true;
}

// The coefficients after the first: i is the scan index of the last one written.
template <bool NonIntra>
[[gnu::always_inline]] inline int32_t step_coefficients(WindowBits& b, int16_t* block, const int16_t* w,
                                                        const uint8_t* scan, const StepTables& t, intptr_t i,
                                                        int32_t sum) {
  int32_t advance, factor;
  while (next_step<NonIntra>(b, t, &advance, &factor)) {
    i += advance;
    if (i > 63) return 0;
    const int32_t p = scan[i];
    const int32_t v = coefficient_value<NonIntra ? 32 : 16>(factor, w[p]);
    block[p] = static_cast<int16_t>(v);
    sum += v;
  }
  flip_mismatch(block, sum);
  return 1;
}

template <int Component>
[[gnu::always_inline]] inline int32_t mpeg2_intra_block_steps(WindowBits& b, int16_t* block, DecoderWorkArea* wa,
                                                              const int16_t* w, const uint8_t* scan,
                                                              const StepTables& t) {
  clear_block(block);
  const int32_t dc = intra_dc<Component == 0>(b, &wa->dc_predictor[Component], 3 - (wa->intra_dc_precision & 3));
  block[0] = static_cast<int16_t>(dc);
  return step_coefficients<false>(b, block, w, scan, t, 0, dc);
}

[[gnu::always_inline]] inline int32_t mpeg2_non_intra_block_steps(WindowBits& b, int16_t* block, const int16_t* w,
                                                                  const uint8_t* scan) {
  clear_block(block);
  // The first code's status is not examined: an invalid one is run 0, level 0 (its words
  // say so).
  b.refill();
  uint32_t word = kDctNonIntraFirstSteps.words[b.show(kDctShortBits)];
  const uint32_t window = b.show(17);
  int32_t advance, factor;
  if (dct_step_length(word) == 0 && window >= (1u << kDctLongStepBits)) [[unlikely]] {
    const CoeffStep c = step_beyond_short<true>(b, kB14First);  // the escape
    advance = c.advance;
    factor = c.factor;
  } else {
    if (dct_step_length(word) == 0) word = kDctNonIntraFirstLongSteps.words[window];
    b.skip(dct_step_length(word));
    advance = dct_step_advance(word);
    factor = dct_step_factor(word);
  }
  const intptr_t i = advance - 1;
  const int32_t p = scan[i];
  const int32_t v = coefficient_value<32>(factor, w[p]);
  block[p] = static_cast<int16_t>(v);
  return step_coefficients<true>(b, block, w, scan, kNonIntraNextStepTables, i, v);
}

// Blocks 0..3 of a macroblock are luma; after them Cb and Cr alternate.
constexpr int32_t kLumaBlocks = 4;
constexpr uint32_t kLumaMask = (1u << kLumaBlocks) - 1;
inline bool is_cr_block(int32_t i) { return (i & 1) != 0; }

// Whether a block's every possible bit, and every load the window makes to read it, still lies
// in the buffer: the window's next load, which lies at or past the block's first bit, no later
// than last_start (kWindowMargin before the end of the valid data).
inline bool window_block_fits(const WindowBits& b, const uint8_t* last_start) { return b.next <= last_start; }

// The blocks of one macroblock through one window, each block's routine inlined, each next
// block only while it fits in the buffer (window_block_fits). Returns the blocks decoded (bit i
// for block i); *first_left is the first block that was not reached (count when every one
// was), which the caller decodes from there on through the reader.
uint32_t macroblock_blocks(WindowBits& b, int16_t (*blocks)[64], DecoderWorkArea* wa, int32_t form,
                           int32_t count, uint32_t coded, const uint8_t* last_start, int32_t* first_left) {
  const uint32_t present = (1u << count) - 1;
  uint32_t decoded = 0;
  int32_t left = count;
  const uint8_t* const scan = kScan[wa->alternate_scan & 1].data();
  switch (form) {
    case kBlocksIntra: {
      const StepTables& steps = wa->intra_vlc_format ? kIntraB15StepTables : kIntraB14StepTables;
      const int16_t* const luma = wa->current_matrix[kIntraLuma];
      const int16_t* const chroma = wa->current_matrix[kIntraChroma];
      for (int32_t i = 0; i < count; ++i) {
        if (!window_block_fits(b, last_start)) [[unlikely]] {
          left = i;
          break;
        }
        const int32_t r = i < kLumaBlocks ? mpeg2_intra_block_steps<0>(b, blocks[i], wa, luma, scan, steps)
                          : is_cr_block(i)
                              ? mpeg2_intra_block_steps<2>(b, blocks[i], wa, chroma, scan, steps)
                              : mpeg2_intra_block_steps<1>(b, blocks[i], wa, chroma, scan, steps);
        decoded |= static_cast<uint32_t>(r) << i;
      }
      break;
    }
    case kBlocksNonIntra: {
      const int16_t* const luma = wa->current_matrix[kNonIntraLuma];
      const int16_t* const chroma = wa->current_matrix[kNonIntraChroma];
      for (uint32_t m = coded & present & kLumaMask; m != 0; m &= m - 1) {
        const int32_t i = __builtin_ctz(m);
        if (!window_block_fits(b, last_start)) [[unlikely]] {
          left = i;
          break;
        }
        decoded |= static_cast<uint32_t>(mpeg2_non_intra_block_steps(b, blocks[i], luma, scan)) << i;
      }
      if (left < count) break;
      for (uint32_t m = coded & present & ~kLumaMask; m != 0; m &= m - 1) {
        const int32_t i = __builtin_ctz(m);
        if (!window_block_fits(b, last_start)) [[unlikely]] {
          left = i;
          break;
        }
        decoded |= static_cast<uint32_t>(mpeg2_non_intra_block_steps(b, blocks[i], chroma, scan)) << i;
      }
      break;
    }
    case kBlocksMpeg1Intra:
      for (int32_t i = 0; i < count; ++i) {
        if (!window_block_fits(b, last_start)) [[unlikely]] {
          left = i;
          break;
        }
        const int32_t r = i < kLumaBlocks   ? mpeg1_intra_block<0>(b, blocks[i], wa)
                          : is_cr_block(i) ? mpeg1_intra_block<2>(b, blocks[i], wa)
                                           : mpeg1_intra_block<1>(b, blocks[i], wa);
        decoded |= static_cast<uint32_t>(r) << i;
      }
      break;
    case kBlocksMpeg1NonIntra:
      for (uint32_t m = coded & present; m != 0; m &= m - 1) {
        const int32_t i = __builtin_ctz(m);
        if (!window_block_fits(b, last_start)) [[unlikely]] {
          left = i;
          break;
        }
        decoded |= static_cast<uint32_t>(mpeg1_non_intra_block(b, blocks[i], wa)) << i;
      }
      break;
    default:
      break;
  }
  *first_left = left;
  return decoded;
}

inline int32_t clamp_block_count(int32_t count) {
  return count < 0 ? 0 : (count > kMaxBlocksPerMacroblock ? kMaxBlocksPerMacroblock : count);
}

}  // namespace

BlockDecoderFn block_decoder_for(int32_t form, int32_t i, uint32_t coded) {
  const bool luma = i < kLumaBlocks;
  switch (form) {
    case kBlocksIntra:
      return luma ? decode_intra_block_y : is_cr_block(i) ? decode_intra_block_cr : decode_intra_block_cb;
    case kBlocksNonIntra:
      if (!((coded >> i) & 1)) return skip_block;
      return luma ? decode_non_intra_block_y : decode_non_intra_block_c;
    case kBlocksMpeg1Intra:
      return luma ? decode_mpeg1_intra_block_y
                  : is_cr_block(i) ? decode_mpeg1_intra_block_cr : decode_mpeg1_intra_block_cb;
    case kBlocksMpeg1NonIntra:
      return (coded >> i) & 1 ? decode_mpeg1_non_intra_block : skip_block;
    default:
      return skip_block;
  }
}

namespace {

// Blocks first..count - 1 of a macroblock by the form's block decoders, one call each.
uint32_t blocks_by_decoders(DecoderReader* d, int16_t (*blocks)[64], DecoderWorkArea* wa, int32_t form,
                            int32_t first, int32_t count, uint32_t coded) {
  uint32_t decoded = 0;
  for (int32_t i = first; i < count; ++i)
    if (block_decoder_for(form, i, coded)(d, blocks[i], wa)) decoded |= 1u << i;
  return decoded;
}

// The look of the longest code reader from its position (show takes at most 32 bits).
constexpr int64_t kLongestLook = 32;

// MPEG-2 block i of the form, which the buffer may not hold, by its step routine through a
// window over a copy of the buffer's last bytes with zeros after them (which the next buffer
// will hold): 1 with *result the block decoder's result and the reader moved on, or 0 with
// the reader and the predictors as they were when the block looked past the copied bytes
// (kLongestLook bits from any position it reached), so that it may have read those zeros.
int32_t edge_block(DecoderReader* d, int16_t* block, DecoderWorkArea* wa, int32_t form, int32_t i,
                   int32_t* result) {
  const int64_t left = d->buffer() + d->count - d->read_pointer;
  if (left < 0 || left >= kWindowMargin) return 0;
  uint8_t tail[kWindowMargin + 8] = {};
  std::memcpy(tail, d->read_pointer, static_cast<size_t>(left));
  const uint8_t* const scan = kScan[wa->alternate_scan & 1].data();
  int32_t predictors[3];
  std::memcpy(predictors, wa->dc_predictor, sizeof predictors);
  WindowBits b(d->cache, d->bits, tail);
  if (form == kBlocksIntra) {
    const StepTables& steps = wa->intra_vlc_format ? kIntraB15StepTables : kIntraB14StepTables;
    const int16_t* const w = wa->current_matrix[i < kLumaBlocks ? kIntraLuma : kIntraChroma];
    *result = i < kLumaBlocks    ? mpeg2_intra_block_steps<0>(b, block, wa, w, scan, steps)
              : is_cr_block(i) ? mpeg2_intra_block_steps<2>(b, block, wa, w, scan, steps)
                               : mpeg2_intra_block_steps<1>(b, block, wa, w, scan, steps);
  } else {
    const int16_t* const w = wa->current_matrix[i < kLumaBlocks ? kNonIntraLuma : kNonIntraChroma];
    *result = mpeg2_non_intra_block_steps(b, block, w, scan);
  }
  // The window's position in bits from the read pointer; the reader's cached bits lie before it.
  const int64_t at = 8 * (b.next - tail) - b.held;
  if (at + kLongestLook > 8 * left) {
    std::memcpy(wa->dc_predictor, predictors, sizeof predictors);
    return 0;
  }
  if (at < 0) {
    d->bits = static_cast<int32_t>(-at);
  } else {
    const int32_t partial = static_cast<int32_t>(at & 7);
    d->read_pointer += (at >> 3) + (partial ? 1 : 0);
    d->bits = partial ? 8 - partial : 0;
    d->cache = partial ? d->read_pointer[-1] : 0;
  }
  d->cache &= decoder_low_mask(d->bits);
  refill_bits(d);
  return 1;
}

// Blocks first..count - 1 of a macroblock near the end of the reader's buffer: each MPEG-2
// block that the buffer may not hold by edge_block, and where that block looked past the end
// (and any other block) by the form's block decoder.
// Kept out of the window's way in decode_macroblock_blocks.
[[gnu::noinline]] uint32_t blocks_at_buffer_end(DecoderReader* d, int16_t (*blocks)[64], DecoderWorkArea* wa, int32_t form,
                              int32_t first, int32_t count, uint32_t coded) {
  const bool steps = form == kBlocksIntra || form == kBlocksNonIntra;
  uint32_t decoded = 0;
  for (int32_t i = first; i < count; ++i) {
    const BlockDecoderFn decoder = block_decoder_for(form, i, coded);
    int32_t r;
    if (!(steps && decoder != skip_block && !block_fits_in_buffer(d) && edge_block(d, blocks[i], wa, form, i, &r)))
      r = decoder(d, blocks[i], wa);
    if (r) decoded |= 1u << i;
  }
  return decoded;
}

}  // namespace

uint32_t decode_macroblock_blocks(DecoderReader* d, int16_t (*blocks)[64], DecoderWorkArea* wa,
                                  int32_t form, int32_t count, uint32_t coded) {
  count = clamp_block_count(count);
  if (!block_fits_in_buffer(d)) return blocks_at_buffer_end(d, blocks, wa, form, 0, count, coded);
  // A program stream's source hands the reader one packet at a time, so the buffer often
  // ends inside a macroblock's blocks: those before the end go through the window all the
  // same, the rest through the reader.
  WindowBits b(d);
  int32_t first_left;
  uint32_t decoded =
      macroblock_blocks(b, blocks, wa, form, count, coded, d->buffer() + d->count - kWindowMargin, &first_left);
  b.write_back(d);
  if (first_left < count) decoded |= blocks_at_buffer_end(d, blocks, wa, form, first_left, count, coded);
  return decoded;
}

uint32_t decode_macroblock_blocks_plain(DecoderReader* d, int16_t (*blocks)[64], DecoderWorkArea* wa,
                                        int32_t form, int32_t count, uint32_t coded) {
  return blocks_by_decoders(d, blocks, wa, form, 0, clamp_block_count(count), coded);
}

int32_t get_luma_dc_size(DecoderReader* d) {
  ReaderBits b{d};
  return dc_size_luma(b);
}

int32_t get_chroma_dc_size(DecoderReader* d) {
  ReaderBits b{d};
  return dc_size_chroma(b);
}

int32_t get_first_dct_coeff(DecoderReader* d, int32_t* run, int32_t* level) {
  ReaderBits b{d};
  return read_coeff<Escape::kMpeg2>(b, kB14First, run, level);
}
int32_t get_first_dct_coeff_mpeg1(DecoderReader* d, int32_t* run, int32_t* level) {
  ReaderBits b{d};
  return read_coeff<Escape::kMpeg1>(b, kB14First, run, level);
}
int32_t get_dct_coeff_b14(DecoderReader* d, int32_t* run, int32_t* level) {
  ReaderBits b{d};
  return read_coeff<Escape::kMpeg2>(b, kB14Next, run, level);
}
int32_t get_dct_coeff_b15(DecoderReader* d, int32_t* run, int32_t* level) {
  ReaderBits b{d};
  return read_coeff<Escape::kMpeg2>(b, kB15, run, level);
}
int32_t get_dct_coeff_mpeg1(DecoderReader* d, int32_t* run, int32_t* level) {
  ReaderBits b{d};
  return read_coeff<Escape::kMpeg1>(b, kB14Next, run, level);
}

int32_t get_escape_level(DecoderReader* d) {
  ReaderBits b{d};
  return escape_level_mpeg2(b);
}

int32_t get_mpeg1_escape_level(DecoderReader* d) {
  ReaderBits b{d};
  return escape_level_mpeg1(b);
}

int32_t decode_intra_block_y(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg2_intra_block<0>(b, block, wa); });
}
int32_t decode_intra_block_cb(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg2_intra_block<1>(b, block, wa); });
}
int32_t decode_intra_block_cr(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg2_intra_block<2>(b, block, wa); });
}
int32_t decode_non_intra_block_y(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg2_non_intra_block<kNonIntraLuma>(b, block, wa); });
}
int32_t decode_non_intra_block_c(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg2_non_intra_block<kNonIntraChroma>(b, block, wa); });
}
int32_t decode_mpeg1_intra_block_y(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg1_intra_block<0>(b, block, wa); });
}
int32_t decode_mpeg1_intra_block_cb(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg1_intra_block<1>(b, block, wa); });
}
int32_t decode_mpeg1_intra_block_cr(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg1_intra_block<2>(b, block, wa); });
}
int32_t decode_mpeg1_non_intra_block(DecoderReader* d, int16_t* block, DecoderWorkArea* wa) {
  return with_bits(d, [&](auto& b) { return mpeg1_non_intra_block(b, block, wa); });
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

#if defined(__SSE2__)
// The low 16 bits of a product do not depend on whether its factors are read as signed, so
// the signed low multiply gives the plain form's 16-bit products, eight at a time. A decoder
// scales all 32 sets whenever the matrices or the scale type change (at every open), which the
// plain loop made about a fifteenth of a small file's decoding under the sanitizers.
void scale_quant_matrices_sse2(int16_t* dst, const int16_t* src, int32_t quantiser_scale) {
  const __m128i q = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(quantiser_scale)));
  for (int i = 0; i < 256; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_mullo_epi16(v, q));
  }
}
#else
void scale_quant_matrices_sse2(int16_t* dst, const int16_t* src, int32_t quantiser_scale) {
  scale_quant_matrices(dst, src, quantiser_scale);
}
#endif
