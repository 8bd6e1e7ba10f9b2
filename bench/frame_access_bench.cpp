// Sequential decoding through frame access (every frame of a 720x576 stream asked for in
// display order, upsampled and put in the cache) beside ffmpeg's single-threaded decoding of
// the same file to nothing (counter "vs_ffmpeg": our time over ffmpeg's, so above 1 is
// slower); and requests at random, each a seek to its GOP.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "decode/mpeg2_decoder.h"

namespace {

std::string tmp_path(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

// 10 s of 720x576 at 8 Mbit/s in a program stream.
const std::string& stream() {
  static const std::string path = [] {
    std::string p = tmp_path("tarvo_bench_frames_8m.mpg");
    if (!exists(p)) {
      std::string cmd =
          "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
          "testsrc2=size=720x576:rate=25:duration=10 -c:v mpeg2video -b:v 8M -maxrate 8M "
          "-bufsize 1835k -g 12 -bf 2 -flags:v +bitexact -fflags +bitexact -threads 4 -f vob '" + p + "'";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return p;
  }();
  return path;
}

double ffmpeg_seconds(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path + "' -map 0:v:0 -f null -";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Mpeg2Decoder* open_stream() {
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = kIndexInMemoryOnly;
  Mpeg2Decoder* d = decoder_open_with_options(stream().c_str(), &o);
  if (!d) std::abort();
  return d;
}

void BM_SequentialFrames(benchmark::State& state) {
  Mpeg2Decoder* d = open_stream();
  double ours = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t n = 0; n < d->frame_count; ++n) {
      FrameCacheEntry* e = decoder_get_frame(d, n);
      if (!e) std::abort();
      benchmark::DoNotOptimize(e->picture);
    }
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += d->frame_count;
    // The next round starts through the index again.
    decoder_get_frame(d, -1);
  }
  const double ffmpeg = ffmpeg_seconds(stream());
  state.counters["frames_per_s"] = static_cast<double>(frames) / ours;
  state.counters["vs_ffmpeg"] = ours / static_cast<double>(state.iterations()) / ffmpeg;
  decoder_close(d);
}

void BM_RandomFrames(benchmark::State& state) {
  Mpeg2Decoder* d = open_stream();
  std::mt19937 rng(1);
  for (auto _ : state) {
    const int64_t n = static_cast<int64_t>(rng() % static_cast<uint32_t>(d->frame_count));
    benchmark::DoNotOptimize(decoder_get_frame(d, n));
  }
  decoder_close(d);
}

BENCHMARK(BM_SequentialFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
