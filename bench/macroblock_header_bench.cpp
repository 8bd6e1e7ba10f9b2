// Macroblock layer outside the blocks, one macroblock per iteration: the address increment and
// header of B-picture macroblocks of an interlaced frame picture (field and frame motion, one
// or both directions, coded patterns), read by the plain per-field readers and through the
// 64-bit window; and the motion-vector clamps of one macroblock, plain and in SSE2.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/memory_bits.h"
#include "decode/mpeg2_decoder.h"

namespace {

using namespace bench_bits;

constexpr int kFCode = 3;  // residuals of 2 bits
constexpr int kMacroblocks = 20000;

// A motion code of magnitude 0..5 with its sign, then its residual.
void put_vector(Bits& b, std::mt19937& rng) {
  static const uint32_t kCodes[6] = {0b1, 0b01, 0b001, 0b0001, 0b000011, 0b0000101};
  static const int kLengths[6] = {1, 2, 3, 4, 6, 7};
  const int m = static_cast<int>(rng() % 8) % 6;  // small magnitudes the most frequent
  b.put(kCodes[m], kLengths[m]);
  if (m != 0) {
    b.put(rng() & 1, 1);
    b.put(rng() & 3, kFCode - 1);
  }
}

// B-picture macroblocks (Table B.4): "11" forward, backward and pattern; "10" forward and
// backward; "011" backward and pattern; "0011" forward and pattern. Field motion (two vectors
// per direction with their field selects) or frame motion; dct_type where there is a pattern;
// coded_block_pattern "111" (60), "1101" (4) or "0101 1" (1).
std::vector<uint8_t> make_stream() {
  std::mt19937 rng(2117);
  Bits b;
  for (int k = 0; k < kMacroblocks; ++k) {
    b.put(1, 1);  // address increment 1
    static const uint32_t kTypes[4] = {0b11, 0b10, 0b011, 0b0011};
    static const int kTypeLengths[4] = {2, 2, 3, 4};
    static const bool kForward[4] = {true, true, false, true}, kBackward[4] = {true, true, true, false};
    static const bool kPattern[4] = {true, false, true, true};
    const int t = static_cast<int>(rng() % 4);
    b.put(kTypes[t], kTypeLengths[t]);
    const bool field = rng() % 2 == 0;
    b.put(field ? 0b01 : 0b10, 2);
    if (kPattern[t]) b.put(rng() & 1, 1);  // dct_type
    for (int s = 0; s < 2; ++s) {
      if (!(s == 0 ? kForward[t] : kBackward[t])) continue;
      for (int r = 0; r < (field ? 2 : 1); ++r) {
        if (field) b.put(rng() & 1, 1);
        put_vector(b, rng);
        put_vector(b, rng);
      }
    }
    if (kPattern[t]) {
      static const uint32_t kCbp[3] = {0b111, 0b1101, 0b01011};
      static const int kCbpLengths[3] = {3, 4, 5};
      const int c = static_cast<int>(rng() % 3);
      b.put(kCbp[c], kCbpLengths[c]);
    }
  }
  for (int i = 0; i < 64; ++i) b.put(0, 8);
  return b.bytes;
}

MacroblockParams b_frame_picture() {
  MacroblockParams mp{};
  mp.chroma_format = 1;
  mp.scalable_mode = -1;
  mp.picture_coding_type = 3;
  mp.picture_structure = 3;
  mp.top_field_first = 1;
  for (auto& s : mp.f_code)
    for (int& t : s) t = kFCode;
  mp.mb_type = get_mb_type_b;
  return mp;
}

void run_headers(benchmark::State& state, bool window) {
  Memory memory;
  memory.data = make_stream();
  auto reader = std::make_unique<DecoderReader>();
  reader->source = &memory;
  reader->ops = SourceOps{mem_close, mem_read, mem_seek, mem_tell};
  reader->source_kind = kDecoderSourceFile;
  reader_seek(reader.get(), 0, 0);
  DecoderReader* d = reader.get();
  const MacroblockParams mp = b_frame_picture();
  // The window's way as the slice layer takes it, with the plan made once for the picture.
  const MacroblockHeaderPlan plan = plan_macroblock_headers(&mp);
  MacroblockInfo mb{};
  int n = 0;
  for (auto _ : state) {
    const int32_t inc = window ? get_macroblock_address_increment_fast(d) : get_macroblock_address_increment(d);
    const int32_t ok = window ? parse_macroblock_header_planned(d, &mb, &mp, plan) : parse_macroblock_header(d, &mb, &mp);
    if (inc != 1 || !ok) state.SkipWithError("the stream went out of step");
    benchmark::DoNotOptimize(mb);
    if (++n == kMacroblocks) {
      state.PauseTiming();
      reader_seek(d, 0, 0);
      reset_motion_predictors(&mb);
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MacroblockHeaderPlain(benchmark::State& s) { run_headers(s, false); }
void BM_MacroblockHeaderWindow(benchmark::State& s) { run_headers(s, true); }
BENCHMARK(BM_MacroblockHeaderPlain);
BENCHMARK(BM_MacroblockHeaderWindow);

// The clamps of the macroblocks of one 1920x1088 frame picture in turn, vectors mostly inside.
template <typename Clamp>
void run_clamps(benchmark::State& state, Clamp clamp) {
  constexpr int32_t kW = 1920, kH = 1088, kSets = 4096;
  std::mt19937 rng(2105);
  std::vector<PredictionParams> sets(kSets);
  for (PredictionParams& p : sets) {
    p.picture_structure = 3;
    p.motion_type = kMotionField;
    for (auto& r : p.vectors)
      for (auto& s : r)
        for (int32_t& t : s) t = static_cast<int32_t>(rng() % 128) - 64;
  }
  int32_t pos = 0, k = 0;
  for (auto _ : state) {
    PredictionParams p = sets[k];
    clamp(&p, pos % kW, pos / kW * 16, kW, kH);
    benchmark::DoNotOptimize(p);
    pos = (pos + 16) % (kW * kH / 16);
    k = (k + 1) & (kSets - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClampVectorsPlain(benchmark::State& s) { run_clamps(s, clamp_motion_vectors); }
void BM_ClampVectorsSse2(benchmark::State& s) {
  const VectorClampLanes lanes = vector_clamp_lanes(3, 1920, 1088);
  run_clamps(s, [&lanes](PredictionParams* p, int32_t bx, int32_t by, int32_t, int32_t) {
    clamp_motion_vectors_sse2(lanes, p, bx, by);
  });
}
BENCHMARK(BM_ClampVectorsPlain);
BENCHMARK(BM_ClampVectorsSse2);

}  // namespace

BENCHMARK_MAIN();
