// Inverse DCTs, one 8x8 block per iteration, over a ring of blocks with the coefficient
// statistics of real video: a few low-frequency coefficients, the rest zero.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"

namespace {

// With intra, the DC of an intra block's samples about mid grey (128 times 8, give or take),
// whose first row of row results lies beyond the others.
std::vector<int16_t> make_blocks(int count, int nonzero, bool intra = false) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> level(-200, 200);
  std::uniform_int_distribution<int> low_pos(0, 20);
  std::vector<int16_t> blocks(64 * count, 0);
  for (int b = 0; b < count; ++b) {
    blocks[64 * b] = static_cast<int16_t>(level(rng) * 4 + (intra ? 1024 : 0));
    for (int i = 1; i < nonzero; ++i) blocks[64 * b + low_pos(rng)] = static_cast<int16_t>(level(rng));
  }
  return blocks;
}

void run(benchmark::State& state, IdctFn fn) {
  const int kCount = 256;
  const std::vector<int16_t> source = make_blocks(kCount, static_cast<int>(state.range(0)));
  std::vector<int16_t> work(source);
  int b = 0;
  for (auto _ : state) {
    int16_t* block = work.data() + 64 * b;
    std::memcpy(block, source.data() + 64 * b, 64 * sizeof(int16_t));
    fn(block);
    benchmark::DoNotOptimize(block);
    b = (b + 1) & (kCount - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// Two blocks per iteration through the paired form installed for this processor (the
// dispatching pair where there is none); items are blocks, as above.
void BM_IdctIntRowsColsPair(benchmark::State& state) {
  const int kCount = 256;
  const std::vector<int16_t> source = make_blocks(kCount, static_cast<int>(state.range(0)));
  std::vector<int16_t> work(source);
  IdctPairFn pair = idct_pair_for(idct_int_rows_cols);
  if (pair == nullptr) pair = idct_int_rows_cols_pair;
  int b = 0;
  for (auto _ : state) {
    int16_t* block = work.data() + 64 * b;
    std::memcpy(block, source.data() + 64 * b, 2 * 64 * sizeof(int16_t));
    pair(block, block + 64);
    benchmark::DoNotOptimize(block);
    b = (b + 2) & (kCount - 1);
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// Two blocks per iteration transformed and added to a prediction (the samples of a 16x8 area
// of a luma plane, kept as they are so every iteration adds to the same values): the fused
// form installed for this processor, against the paired transform followed by the store of
// each block. Intra: intra blocks put in place of the prediction. Items are blocks.
void run_pair_and_put(benchmark::State& state, bool fused, bool intra = false) {
  const int kCount = 256;
  const std::vector<int16_t> source = make_blocks(kCount, static_cast<int>(state.range(0)), intra);
  std::vector<int16_t> work(source);
  IdctPairFn pair = idct_pair_for(idct_int_rows_cols);
  if (pair == nullptr) pair = idct_int_rows_cols_pair;
  IdctPairPutFn put = idct_pair_put_for(idct_int_rows_cols);
  if (put == nullptr) put = idct_int_rows_cols_pair_put_plain;
  PictureBuffer* picture = picture_new(16, 16);
  std::memset(picture->y, 128, 16 * 16);
  auto wa = std::make_unique<DecoderWorkArea>();
  wa->chroma_format = 1;
  wa->picture_structure = 3;
  wa->intra = intra ? 1 : 0;
  const BlockTarget left{picture->y, 16}, right{picture->y + 8, 16};
  int b = 0;
  for (auto _ : state) {
    int16_t* block = work.data() + 64 * b;
    std::memcpy(block, source.data() + 64 * b, 2 * 64 * sizeof(int16_t));
    if (fused) {
      put(block, block + 64, left, right, !intra);
    } else {
      pair(block, block + 64);
      store_block(block, picture, wa.get(), 0, 0, 0);
      store_block(block + 64, picture, wa.get(), 0, 0, 1);
    }
    benchmark::DoNotOptimize(picture->y);
    b = (b + 2) & (kCount - 1);
  }
  state.SetItemsProcessed(2 * state.iterations());
  picture_release(picture);
}

void BM_IdctPairThenStore(benchmark::State& s) { run_pair_and_put(s, false); }
void BM_IdctPairPut(benchmark::State& s) { run_pair_and_put(s, true); }
void BM_IdctPairThenStoreIntra(benchmark::State& s) { run_pair_and_put(s, false, true); }
void BM_IdctPairPutIntra(benchmark::State& s) { run_pair_and_put(s, true, true); }

// One block per iteration transformed and added to a prediction (an 8x8 area of a luma
// plane, kept as it is): the single-block put, against the transform followed by the store.
// Arg 1 gives DC-only blocks, which take the first-row way. Items are blocks.
void run_single_put(benchmark::State& state, bool fused) {
  const int kCount = 256;
  const std::vector<int16_t> source = make_blocks(kCount, static_cast<int>(state.range(0)));
  std::vector<int16_t> work(source);
  PictureBuffer* picture = picture_new(16, 16);
  std::memset(picture->y, 128, 16 * 16);
  auto wa = std::make_unique<DecoderWorkArea>();
  wa->chroma_format = 1;
  wa->picture_structure = 3;
  const BlockTarget target{picture->y, 16};
  int b = 0;
  for (auto _ : state) {
    int16_t* block = work.data() + 64 * b;
    std::memcpy(block, source.data() + 64 * b, 64 * sizeof(int16_t));
    if (fused) {
      idct_int_rows_cols_put(block, target, true);
    } else {
      idct_int_rows_cols(block);
      store_block(block, picture, wa.get(), 0, 0, 0);
    }
    benchmark::DoNotOptimize(picture->y);
    b = (b + 1) & (kCount - 1);
  }
  state.SetItemsProcessed(state.iterations());
  picture_release(picture);
}

void BM_IdctThenStore(benchmark::State& s) { run_single_put(s, false); }
void BM_IdctPut(benchmark::State& s) { run_single_put(s, true); }

void BM_IdctReference(benchmark::State& s) { run(s, idct_reference); }
void BM_IdctInt13bit(benchmark::State& s) { run(s, idct_int_13bit); }
void BM_IdctIntRowsCols(benchmark::State& s) { run(s, idct_int_rows_cols); }
void BM_IdctIntRowsColsPlain(benchmark::State& s) { run(s, idct_int_rows_cols_plain); }

BENCHMARK(BM_IdctReference)->Arg(1)->Arg(8);
BENCHMARK(BM_IdctInt13bit)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctIntRowsCols)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctIntRowsColsPlain)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctIntRowsColsPair)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctPairThenStore)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctPairPut)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctPairThenStoreIntra)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctPairPutIntra)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctThenStore)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_IdctPut)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
