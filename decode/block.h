// Block layer: one coded 8x8 block into 64 dequantised coefficients (DC with its predictor,
// run/level codes, inverse quantisation with saturation, mismatch control or MPEG-1
// oddification), one routine per block kind.
#pragma once

#include <cstdint>

#include "decode/work_area.h"
#include "input/decoder_reader.h"

// Block decoders (the BlockDecoderFn slots of a macroblock): 1 when the block was decoded and
// is to be transformed and stored, 0 when it was not (a run past the last coefficient, or a
// block that is not coded).
int32_t decode_intra_block_y(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t decode_intra_block_cb(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t decode_intra_block_cr(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t decode_non_intra_block_y(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t decode_non_intra_block_c(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t decode_mpeg1_intra_block_y(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t decode_mpeg1_intra_block_cb(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t decode_mpeg1_intra_block_cr(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t decode_mpeg1_non_intra_block(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);
int32_t skip_block(DecoderReader* d, int16_t* block, DecoderWorkArea* wa);

// The block decoders a macroblock's selector chose, as one value: intra blocks are all coded
// (luma, then Cb and Cr in turn), non-intra blocks are coded where their bit is set.
enum BlockForm : int32_t {
  kBlocksNone = 0,        // every slot skip_block
  kBlocksIntra,           // decode_intra_block_y, _cb, _cr
  kBlocksNonIntra,        // decode_non_intra_block_y, _c, or skip_block
  kBlocksMpeg1Intra,      // decode_mpeg1_intra_block_y, _cb, _cr
  kBlocksMpeg1NonIntra,   // decode_mpeg1_non_intra_block or skip_block
};

// The block decoder that a form gives block i of a macroblock (blocks 0..3 luma, then Cb and Cr
// in turn), skip_block where a non-intra block's bit in `coded` is clear.
BlockDecoderFn block_decoder_for(int32_t form, int32_t i, uint32_t coded);
// The `count` blocks of one macroblock (at most 12) of the given form, block i into
// blocks[i] where bit i of `coded` is set: the same coefficients, predictors and reader
// position as the form's block decoders called in turn. Returns the blocks decoded (bit i for
// block i), the block decoders' results. The blocks are read through one window with each
// block's routine inlined (MPEG-2 blocks by their codes' step words, DctStepCodes) up to the
// first block whose bits may reach past the end of the reader's buffer; from that block on
// each block's decoder is called.
uint32_t decode_macroblock_blocks(DecoderReader* d, int16_t (*blocks)[64], DecoderWorkArea* wa,
                                  int32_t form, int32_t count, uint32_t coded);
// The plain form: the block decoders of the form, one call each.
uint32_t decode_macroblock_blocks_plain(DecoderReader* d, int16_t (*blocks)[64], DecoderWorkArea* wa,
                                        int32_t form, int32_t count, uint32_t coded);

// Code readers. The coefficient readers return 1 for a coefficient, 0 for end of block and
// -1 for an invalid code (run and level 0, nothing consumed).
int32_t get_luma_dc_size(DecoderReader* d);
int32_t get_chroma_dc_size(DecoderReader* d);
int32_t get_first_dct_coeff(DecoderReader* d, int32_t* run, int32_t* level);
int32_t get_first_dct_coeff_mpeg1(DecoderReader* d, int32_t* run, int32_t* level);
int32_t get_dct_coeff_b14(DecoderReader* d, int32_t* run, int32_t* level);
int32_t get_dct_coeff_b15(DecoderReader* d, int32_t* run, int32_t* level);
int32_t get_dct_coeff_mpeg1(DecoderReader* d, int32_t* run, int32_t* level);
int32_t get_escape_level(DecoderReader* d);
int32_t get_mpeg1_escape_level(DecoderReader* d);
inline int32_t highest_bit_index(uint32_t v) { return 31 - __builtin_clz(v | 1u); }

// All three DC predictors = 1 << (intra_dc_precision + 7).
int32_t reset_dc_predictors(DecoderWorkArea* wa);
// The work area's matrix-scaling routine: each of the 256 entries of the four tables of a
// block times quantiser_scale, kept as 16 bits.
void scale_quant_matrices(int16_t* dst, const int16_t* src, int32_t quantiser_scale);
// The same with SSE2 multiplies (the plain form where SSE2 is not compiled in): the same 16
// bits for every input. The decoder's choice.
void scale_quant_matrices_sse2(int16_t* dst, const int16_t* src, int32_t quantiser_scale);
