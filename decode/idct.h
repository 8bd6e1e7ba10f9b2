// Inverse DCTs: three interchangeable 8x8 transforms, each working in place on 64 signed
// 16-bit values in row-major order (coefficient F[v][u] at 8v + u on entry, the value of
// sample row y, column x at 8y + x on return).
#pragma once

#include <cstdint>

// Signature of the work area's inverse-DCT slot.
using IdctFn = void (*)(int16_t* block);
// Two blocks transformed together (the work area's paired slot): the results of the single
// transform on each.
using IdctPairFn = void (*)(int16_t* a, int16_t* b);

// Double-precision separable transform, rounded to nearest, saturated to -256..255.
void idct_reference(int16_t* block);
// Integer rows then columns with 13-bit constants; saturated to -256..255.
void idct_int_13bit(int16_t* block);
// Integer row pass with four row tables, then a tangent-based column pass; not saturated.
// Blocks within -2048..2047 (all the block layer makes) in 32 bits with zero and DC-only rows
// skipped; other blocks through idct_int_rows_cols_plain, whose results it gives for every
// input.
void idct_int_rows_cols(int16_t* block);
// The same transform in the plain form (idct_row over the rows, idct_column over the columns,
// 64-bit arithmetic): the reference idct_int_rows_cols is tested against.
void idct_int_rows_cols_plain(int16_t* block);

// idct_int_rows_cols on two blocks, both in one pass where the processor has 256-bit integer
// vectors (AVX2) and both blocks take the full narrow way, each on its own otherwise.
void idct_int_rows_cols_pair(int16_t* a, int16_t* b);

// The paired form of a transform where it has one that runs faster than two single calls on
// this processor; null otherwise (the caller then transforms block by block).
IdctPairFn idct_pair_for(IdctFn idct);

// Where a transformed block's samples go: row r of the block at dst + r * step.
struct BlockTarget {
  uint8_t* dst;
  int64_t step;
};
// Two blocks transformed and put onto their samples: each value brought into -256..255 and,
// when add, added to the sample already there (the prediction), the result brought into
// 0..255. The blocks' contents are left undefined.
using IdctPairPutFn = void (*)(int16_t* a, int16_t* b, const BlockTarget& ta, const BlockTarget& tb, bool add);

// The plain form: idct_int_rows_cols_plain on each block, then each sample put in turn.
void idct_int_rows_cols_pair_put_plain(int16_t* a, int16_t* b, const BlockTarget& ta, const BlockTarget& tb, bool add);

// The transform and the put in one pass for idct where this processor has such a form (AVX2
// for idct_int_rows_cols); null otherwise (the caller then transforms and stores apart).
IdctPairPutFn idct_pair_put_for(IdctFn idct);

// One block transformed and put onto its samples as the paired put puts each of its blocks.
using IdctPutFn = void (*)(int16_t* block, const BlockTarget& target, bool add);
// The plain form: idct_int_rows_cols_plain, then each sample put in turn.
void idct_int_rows_cols_put_plain(int16_t* block, const BlockTarget& target, bool add);
// idct_int_rows_cols and the put in one pass (SSE2): the results of the narrow and the
// first-row ways go from registers to the samples; on the other ways the block is transformed
// in place and then put. The block's contents are left undefined.
void idct_int_rows_cols_put(int16_t* block, const BlockTarget& target, bool add);
// The single-block form of the put for idct (idct_int_rows_cols_put for idct_int_rows_cols),
// null for the other transforms.
IdctPutFn idct_put_for(IdctFn idct);

// The two passes of idct_int_rows_cols (exposed for the tests and benchmarks).
void idct_row(int16_t* row, const int32_t* table);
void idct_column(int16_t* column);

// c[k][n] = C(k)/2 cos((2n+1) k pi / 16): frequency k, position n.
double idct_basis(int k, int n);
// Row table i of idct_int_rows_cols (0 A, 1 B, 2 C, 3 D; 32 values each), and the table that
// row r (0..7) of a block uses.
const int32_t* idct_row_table(int i);
const int32_t* idct_row_table_of_row(int r);

// Inverse DCT by the option value: 0 idct_reference, 1 idct_int_13bit, any other
// idct_int_rows_cols.
IdctFn idct_by_choice(int32_t choice);
