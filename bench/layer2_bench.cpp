// Layer II decoding, one frame per iteration: a two-channel 48 kHz frame of 27 subbands and a
// one-channel 32 kHz frame of 12, with every allocation and sample taken from seeded noise.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"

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
BENCHMARK(BM_Layer2StereoFrame);
BENCHMARK(BM_Layer2MonoFrame);

}  // namespace

BENCHMARK_MAIN();
