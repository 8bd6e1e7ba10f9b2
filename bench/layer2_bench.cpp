// Layer II decoding, one frame per iteration: a two-channel 48 kHz frame of 27 subbands and a
// one-channel 32 kHz frame of 12, with every allocation and sample taken from seeded noise; and
// one row of the synthesis filter bank (30 subbands), in the form decoding uses, the plain one
// and those of each instruction-set level (skipped where the processor does not run it), and
// rows with only their lowest 12 subbands in use.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "platform/cpu_features.h"

namespace {

std::vector<uint8_t> noise_frame(uint32_t header) {
  MpaFrameHeader h;
  parse_mpa_header(header, &h);
  std::mt19937 rng(header);
  std::vector<uint8_t> frame(size_t(h.frame_length));
  for (uint8_t& b : frame) b = uint8_t(rng());
  return frame;
}

void decode_loop(benchmark::State& state, uint32_t header) {
  MpaFrameHeader h;
  parse_mpa_header(header, &h);
  const std::vector<uint8_t> frame = noise_frame(header);
  MpaSynthesisState synth;
  mpa_synth_reset(&synth);
  std::vector<int16_t> pcm(2 * kMpaFrameSamples);
  for (auto _ : state) {
    mpa_decode_frame(&h, frame.data() + 4, &synth, pcm.data());
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(state.iterations() * kMpaFrameSamples);
}

void BM_Layer2StereoFrame(benchmark::State& state) { decode_loop(state, 0xFFFDA400); }
void BM_Layer2MonoFrame(benchmark::State& state) { decode_loop(state, 0xFFFD28C0); }
using SynthesizeFn = void (*)(MpaSynthesisState*, const double (*)[32], int32_t, int32_t, int16_t*);

// Rows of values in the subbands below `active` and zeros above (real streams leave their upper
// subbands empty, which the faster forms leave out of their sums).
void synthesis_loop(benchmark::State& state, SynthesizeFn synthesize, int32_t channels, int32_t active = 32) {
  std::mt19937 rng(112);
  std::normal_distribution<double> value(0.0, 0.05);
  double rows[16][2][32];
  for (auto& row : rows)
    for (auto& channel : row)
      for (int k = 0; k < 32; ++k) channel[k] = k < active ? value(rng) : 0.0;
  MpaSynthesisState synth;
  mpa_synth_reset(&synth);
  int16_t pcm[64];
  size_t i = 0;
  for (auto _ : state) {
    synthesize(&synth, rows[i++ & 15], channels, 30, pcm);
    benchmark::DoNotOptimize(pcm);
  }
  state.SetItemsProcessed(state.iterations() * 32);
}

template <int32_t kLevel>
void synthesize_at(MpaSynthesisState* s, const double (*x)[32], int32_t channels, int32_t sblimit, int16_t* out) {
  mpa_synthesize_row_at(kLevel, s, x, channels, sblimit, out);
}

void level_loop(benchmark::State& state, int32_t level, SynthesizeFn synthesize, int32_t channels) {
  if (level > simd_level()) {
    state.SkipWithError("not run by this processor");
    return;
  }
  synthesis_loop(state, synthesize, channels);
}

void BM_SynthesisRowStereo(benchmark::State& state) { synthesis_loop(state, mpa_synthesize_row, 2); }
void BM_SynthesisRowStereoSse2(benchmark::State& state) { level_loop(state, kSimdSse2, synthesize_at<kSimdSse2>, 2); }
void BM_SynthesisRowStereoAvx2(benchmark::State& state) { level_loop(state, kSimdAvx2, synthesize_at<kSimdAvx2>, 2); }
void BM_SynthesisRowMonoSse2(benchmark::State& state) { level_loop(state, kSimdSse2, synthesize_at<kSimdSse2>, 1); }
void BM_SynthesisRowMonoAvx2(benchmark::State& state) { level_loop(state, kSimdAvx2, synthesize_at<kSimdAvx2>, 1); }
void BM_SynthesisRowStereoPlain(benchmark::State& state) { synthesis_loop(state, mpa_synthesize_row_plain, 2); }
void BM_SynthesisRowMono(benchmark::State& state) { synthesis_loop(state, mpa_synthesize_row, 1); }
void BM_SynthesisRowMonoPlain(benchmark::State& state) { synthesis_loop(state, mpa_synthesize_row_plain, 1); }
// 12 of the 30 subbands in use.
void BM_SynthesisRowStereoSparse(benchmark::State& state) { synthesis_loop(state, mpa_synthesize_row, 2, 12); }
void BM_SynthesisRowStereoSparsePlain(benchmark::State& state) {
  synthesis_loop(state, mpa_synthesize_row_plain, 2, 12);
}
void BM_SynthesisRowMonoSparse(benchmark::State& state) { synthesis_loop(state, mpa_synthesize_row, 1, 12); }
void BM_SynthesisRowMonoSparsePlain(benchmark::State& state) { synthesis_loop(state, mpa_synthesize_row_plain, 1, 12); }

BENCHMARK(BM_Layer2StereoFrame);
BENCHMARK(BM_Layer2MonoFrame);
BENCHMARK(BM_SynthesisRowStereo);
BENCHMARK(BM_SynthesisRowStereoPlain);
BENCHMARK(BM_SynthesisRowStereoSse2);
BENCHMARK(BM_SynthesisRowStereoAvx2);
BENCHMARK(BM_SynthesisRowMono);
BENCHMARK(BM_SynthesisRowMonoPlain);
BENCHMARK(BM_SynthesisRowMonoSse2);
BENCHMARK(BM_SynthesisRowMonoAvx2);
BENCHMARK(BM_SynthesisRowStereoSparse);
BENCHMARK(BM_SynthesisRowStereoSparsePlain);
BENCHMARK(BM_SynthesisRowMonoSparse);
BENCHMARK(BM_SynthesisRowMonoSparsePlain);

}  // namespace

BENCHMARK_MAIN();
