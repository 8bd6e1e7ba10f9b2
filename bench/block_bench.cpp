// Block layer, one 8x8 block per iteration: intra and non-intra blocks decoded from a
// synthetic stream with the code mix of ordinary video (short codes, a few escapes), alone and
// followed by the default inverse DCT; and the six coded blocks of a 4:2:0 macroblock per
// iteration (non-intra, intra), in one call and by their block decoders in turn, the non-intra
// ones also with many codes of 12 bits or more.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/memory_bits.h"
#include "decode/mpeg2_decoder.h"

namespace {

using namespace bench_bits;

// Common Table B.14 codes (without sign): bits, length, run.
struct Code {
  uint32_t bits;
  int length, run;
};
const Code kCodes[] = {{0b11, 2, 0},    {0b011, 3, 1},   {0b0100, 4, 0},  {0b0101, 4, 2},
                       {0b00101, 5, 0}, {0b00111, 5, 3}, {0b00110, 5, 4}, {0b000110, 6, 1},
                       {0b000111, 6, 5}, {0b0000110, 7, 0}};

// Table B.14 codes of 12 to 16 bits (without sign), the large levels of noisy pictures at
// high rates: bits, length, run.
const Code kLongCodes[] = {{0b000000011101, 12, 0},     {0b000000010100, 12, 2},
                           {0b0000000011010, 13, 0},    {0b00000000011111, 14, 0},
                           {0b000000000011000, 15, 0},  {0b0000000000010011, 16, 1}};

// Blocks of 1 to 12 coefficients; intra blocks start with a DC of size 3 (luma, or where the
// blocks form 4:2:0 macroblocks, luma for the first four of every six and chroma for the
// others). One code in long_every (0: none) is a long one.
std::vector<uint8_t> make_stream(bool intra, int blocks, int long_every = 0, bool macroblocks = false) {
  std::mt19937 rng(7);
  Bits b;
  for (int k = 0; k < blocks; ++k) {
    const bool chroma = macroblocks && k % 6 >= 4;
    if (intra) b.put(chroma ? 0b110 : 0b101, 3), b.put(rng() & 7, 3);
    const int n = 1 + static_cast<int>(rng() % 12);
    int pos = intra ? 1 : 0;
    for (int i = 0; i < n && pos < 60; ++i) {
      if (rng() % 40 == 0) {  // escape: run 0, 12-bit level
        b.put(0b000001, 6), b.put(0, 6), b.put(static_cast<uint32_t>(100 + rng() % 200), 12);
        pos += 1;
        continue;
      }
      const bool long_code = long_every > 0 && rng() % long_every == 0;
      const Code& c = long_code ? kLongCodes[rng() % 6] : kCodes[rng() % 10];
      if (!intra && i == 0 && c.run == 0 && c.length == 2) {
        b.put(0b1, 1);  // first coefficient of a non-intra block: "1s"
      } else {
        b.put(c.bits, c.length);
      }
      b.put(rng() & 1, 1);
      pos += c.run + 1;
    }
    b.put(0b10, 2);  // end of block
  }
  for (int i = 0; i < 8; ++i) b.put(0, 8);
  return b.bytes;
}

struct Setup {
  Memory memory;
  std::unique_ptr<DecoderReader> reader = std::make_unique<DecoderReader>();
  std::unique_ptr<DecoderWorkArea> wa = std::make_unique<DecoderWorkArea>();
  int blocks;
  Setup(bool intra, int count, int long_every = 0, bool macroblocks = false) : blocks(count) {
    memory.data = make_stream(intra, count, long_every, macroblocks);
    reader->source = &memory;
    reader->ops = SourceOps{mem_close, mem_read, mem_seek, mem_tell};
    reader->source_kind = kDecoderSourceFile;
    reader_seek(reader.get(), 0, 0);
    for (int t = 0; t < 4; ++t)
      for (int i = 0; i < 64; ++i) wa->matrices[5][t][i] = static_cast<int16_t>(16 * 8);
    for (int t = 0; t < 4; ++t) wa->current_matrix[t] = wa->matrices[5][t];
    reset_dc_predictors(wa.get());
  }
};

void run(benchmark::State& state, bool intra, bool transform) {
  Setup s(intra, 20000);
  const BlockDecoderFn decode = intra ? decode_intra_block_y : decode_non_intra_block_y;
  alignas(16) int16_t block[64];
  int n = 0;
  for (auto _ : state) {
    if (decode(s.reader.get(), block, s.wa.get()) && transform) idct_int_rows_cols(block);
    benchmark::DoNotOptimize(block);
    if (++n == s.blocks) {
      state.PauseTiming();
      reader_seek(s.reader.get(), 0, 0);
      reset_dc_predictors(s.wa.get());
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void run_macroblocks(benchmark::State& state, bool one_call, int long_every = 0, bool intra = false) {
  constexpr int kBlocks = 6;
  Setup s(intra, 20000 / kBlocks * kBlocks, long_every, true);
  const int32_t form = intra ? kBlocksIntra : kBlocksNonIntra;
  alignas(16) int16_t blocks[kBlocks][64];
  int n = 0;
  for (auto _ : state) {
    const uint32_t decoded =
        one_call ? decode_macroblock_blocks(s.reader.get(), blocks, s.wa.get(), form, kBlocks, 0x3F)
                 : decode_macroblock_blocks_plain(s.reader.get(), blocks, s.wa.get(), form, kBlocks, 0x3F);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(blocks);
    if ((n += kBlocks) == s.blocks) {
      state.PauseTiming();
      reader_seek(s.reader.get(), 0, 0);
      reset_dc_predictors(s.wa.get());
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_IntraBlock(benchmark::State& s) { run(s, true, false); }
void BM_NonIntraBlock(benchmark::State& s) { run(s, false, false); }
void BM_IntraBlockAndIdct(benchmark::State& s) { run(s, true, true); }
void BM_NonIntraBlockAndIdct(benchmark::State& s) { run(s, false, true); }

// The 32 scaled matrix sets a decoder makes when the matrices or the scale type change.
void scale_all(benchmark::State& state, void (*scale)(int16_t*, const int16_t*, int32_t)) {
  alignas(16) int16_t src[256];
  alignas(16) static int16_t dst[32][256];
  for (int i = 0; i < 256; ++i) src[i] = static_cast<int16_t>(8 + i % 120);
  for (auto _ : state) {
    for (int c = 0; c < 32; ++c) scale(dst[c], src, 2 * c);
    benchmark::DoNotOptimize(dst);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ScaleMatricesPlain(benchmark::State& s) { scale_all(s, scale_quant_matrices); }
void BM_ScaleMatricesSse2(benchmark::State& s) { scale_all(s, scale_quant_matrices_sse2); }

BENCHMARK(BM_ScaleMatricesPlain);
BENCHMARK(BM_ScaleMatricesSse2);
BENCHMARK(BM_IntraBlock);
BENCHMARK(BM_NonIntraBlock);
BENCHMARK(BM_IntraBlockAndIdct);
BENCHMARK(BM_NonIntraBlockAndIdct);

void BM_NonIntraMacroblock(benchmark::State& s) { run_macroblocks(s, true); }
void BM_NonIntraMacroblockPlain(benchmark::State& s) { run_macroblocks(s, false); }
BENCHMARK(BM_NonIntraMacroblock);
BENCHMARK(BM_NonIntraMacroblockPlain);

// One code in four of 12 bits or more: the second lookup of the codes that begin with six zeros.
void BM_NonIntraMacroblockLongCodes(benchmark::State& s) { run_macroblocks(s, true, 4); }
void BM_NonIntraMacroblockLongCodesPlain(benchmark::State& s) { run_macroblocks(s, false, 4); }
BENCHMARK(BM_NonIntraMacroblockLongCodes);
BENCHMARK(BM_NonIntraMacroblockLongCodesPlain);
void BM_IntraMacroblock(benchmark::State& s) { run_macroblocks(s, true, 0, true); }
void BM_IntraMacroblockPlain(benchmark::State& s) { run_macroblocks(s, false, 0, true); }
BENCHMARK(BM_IntraMacroblock);
BENCHMARK(BM_IntraMacroblockPlain);

}  // namespace

BENCHMARK_MAIN();
