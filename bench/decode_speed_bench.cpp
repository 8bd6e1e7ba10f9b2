// Whole-program decoding speed on 60 s of interlaced broadcast-like video (720x576 at
// 8 Mbit/s and 1920x1080 at 25 Mbit/s), each beside ffmpeg doing the same work on one thread
// in the same run:
// - Decode*: every picture through the slice layer, against `ffmpeg -threads 1 -i X -f null -`;
// - Rgb*: every frame as 24-bit RGB at display size through the media handle (as the editor
//   reads it: open, then frame 0, 1, 2, ...), against ffmpeg decoding, scaling with Lanczos to
//   the same size where the display size differs, and converting to bgr24.
// Times are processor times (user + system) of the work alone, so that other load on the
// machine weighs less; counter "vs_ffmpeg" is our time over ffmpeg's (below 1 is faster),
// from alternated rounds (see compare_rounds).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_streams.h"
#include "bench/slice_loop.h"
#include "cut/media_handle.h"

namespace {

constexpr int kSeconds = 60;

double own_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double children_cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& v) { return static_cast<double>(v.tv_sec) + 1e-6 * static_cast<double>(v.tv_usec); };
  return s(u.ru_utime) + s(u.ru_stime);
}

double ffmpeg_cpu_seconds(const std::string& path, const std::string& output_options) {
  const double t0 = children_cpu_seconds();
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path + "' " +
                          output_options + " -f null -";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return children_cpu_seconds() - t0;
}

// This host's speed drifts from minute to minute, so ours and ffmpeg's runs alternate, round
// by round ($TARVO_BENCH_ROUNDS, 3 unless set): "seconds" and "ffmpeg_seconds" are the best
// round of each, "vs_ffmpeg" their ratio, "vs_ffmpeg_median" the median of the rounds' own
// ratios (each taken from two runs a few seconds apart).
int bench_rounds() {
  const char* v = std::getenv("TARVO_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 3;
  return n < 1 ? 1 : n > 50 ? 50 : n;
}

template <typename Ours, typename Theirs>
void compare_rounds(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
  double best_ours = 0, best_theirs = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int r = 0; r < bench_rounds(); ++r) {
      const double t0 = own_cpu_seconds();
      ours();
      const double a = own_cpu_seconds() - t0;
      const double b = theirs();
      best_ours = r == 0 ? a : std::min(best_ours, a);
      best_theirs = r == 0 ? b : std::min(best_theirs, b);
      ratios.push_back(a / b);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["seconds"] = best_ours;
  state.counters["ffmpeg_seconds"] = best_theirs;
  state.counters["vs_ffmpeg"] = best_ours / best_theirs;
  state.counters["vs_ffmpeg_median"] = ratios[ratios.size() / 2];
}

void decode(benchmark::State& state, const std::string& path) {
  int64_t pictures = 0;
  compare_rounds(
      state,
      [&] { pictures = bench_slices::decode_all(path, idct_int_rows_cols, [](const PictureBuffer*, int32_t, int32_t) {}); },
      [&] { return ffmpeg_cpu_seconds(path, ""); });
  state.counters["pictures_per_s"] = static_cast<double>(pictures) / state.counters["seconds"];
}

// Every frame as RGB through the media handle; returns the frame count and the delivered size.
int64_t read_all_rgb(const std::string& path, uint32_t* width, uint32_t* height) {
  MediaHandle* handle = nullptr;
  if (media_open(path.c_str(), &handle) != 0) std::abort();
  VideoInfo info{};
  info.size = kVideoInfoSize;
  if (media_get_info(handle, kMediaVideo, &info) != 0) std::abort();
  std::vector<uint8_t> pixels(size_t(3) * info.width * info.height);
  for (int64_t f = 0; f < info.frame_count; ++f) {
    FrameRequest r{kFrameRequestSize, f, pixels.data(), static_cast<int32_t>(3 * info.width)};
    if (media_read(handle, kMediaVideo, &r) != 0) std::abort();
  }
  media_close(handle);
  *width = info.width;
  *height = info.height;
  return info.frame_count;
}

void rgb(benchmark::State& state, const std::string& path) {
  int64_t frames = 0;
  uint32_t width = 0, height = 0;
  // The index file is written by the first open; every timed open reads it.
  read_all_rgb(path, &width, &height);
  // ffmpeg scales only where the display size differs from the coded picture.
  const std::string scale = "-filter_threads 1 -vf scale=" + std::to_string(width) + ":" +
                            std::to_string(height) + ":flags=lanczos -pix_fmt bgr24";
  compare_rounds(
      state, [&] { frames = read_all_rgb(path, &width, &height); },
      [&] { return ffmpeg_cpu_seconds(path, scale); });
  state.counters["frames_per_s"] = static_cast<double>(frames) / state.counters["seconds"];
}

void BM_DecodeSd(benchmark::State& state) { decode(state, bench_streams::sd_noisy(kSeconds)); }
void BM_DecodeHd(benchmark::State& state) { decode(state, bench_streams::hd_noisy(kSeconds)); }
void BM_RgbSd(benchmark::State& state) { rgb(state, bench_streams::sd_noisy(kSeconds)); }
void BM_RgbHd(benchmark::State& state) { rgb(state, bench_streams::hd_noisy(kSeconds)); }

}  // namespace

BENCHMARK(BM_DecodeSd)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeHd)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RgbSd)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RgbHd)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
