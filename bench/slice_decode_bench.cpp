// Whole pictures through the slice layer (headers, macroblocks, blocks, inverse DCT, motion
// compensation), references kept as the decoder keeps them, beside ffmpeg decoding the same
// stream on one thread to nothing (counter "vs_ffmpeg": our time over ffmpeg's). No colour
// conversion on either side.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_streams.h"
#include "bench/slice_loop.h"
#include "decode/mpeg2_decoder.h"

namespace {

// 20 s of 720x576 at 8 Mbit/s, I, P and B pictures.
const std::string& stream() {
  static const std::string path = bench_streams::sd_stream("tarvo_bench_slices_8m.m2v", 20, "-f mpeg2video");
  return path;
}

int64_t decode_all(const std::string& path, IdctFn idct) {
  return bench_slices::decode_all(path, idct, [](const PictureBuffer*, int32_t, int32_t) {});
}

double ffmpeg_seconds(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -idct simple -i '" + path + "' -f null -";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(benchmark::State& state, IdctFn idct) {
  const std::string& path = stream();
  double ours = 0;
  int64_t pictures = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pictures = decode_all(path, idct);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double per_run = ours / static_cast<double>(state.iterations());
  state.counters["pictures_per_s"] = static_cast<double>(pictures) / per_run;
  state.counters["vs_ffmpeg"] = per_run / ffmpeg_seconds(path);
}

void BM_SlicesIdctRowsCols(benchmark::State& state) { run(state, idct_int_rows_cols); }
void BM_SlicesIdct13Bit(benchmark::State& state) { run(state, idct_int_13bit); }
void BM_SlicesIdctReference(benchmark::State& state) { run(state, idct_reference); }

}  // namespace

BENCHMARK(BM_SlicesIdctRowsCols)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SlicesIdct13Bit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SlicesIdctReference)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
