// Reading frames and samples through the media handle: stepping forward frame by frame (the
// dialog's common case), jumping to frames far apart, and sequential PCM reads.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cut/media_handle.h"

namespace {

// A 20 s program stream at standard definition with Layer II audio, made once.
const std::string& stream() {
  // The lambda runs once, on the first call; an existing non-empty file from an earlier run is
  // reused, and only a missing or empty one is made again.
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when set and non-empty, otherwise /tmp is used.
    std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo_bench_media_20s.mpg";
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || st.st_size == 0) {
      std::string cmd =
          "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
          "testsrc2=size=720x576:rate=25:duration=20 -f lavfi -i "
          "sine=frequency=440:sample_rate=48000:duration=20 -c:v mpeg2video -b:v 6M -g 12 -bf 2 "
          "-c:a mp2 -b:a 192k -flags:v +bitexact -fflags +bitexact -threads 4 -f vob '" + p + "'";
      // A failed ffmpeg run aborts the whole process instead of leaving later opens to fail.
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return p;
  }();
  return path;
}

struct Open {
  MediaHandle* handle = nullptr;
  VideoInfo info{};
  std::vector<uint8_t> pixels;
  Open() {
    if (media_open(stream().c_str(), &handle) != 0) std::abort();
    info.size = kVideoInfoSize;
    if (media_get_info(handle, kMediaVideo, &info) != 0) std::abort();
    // One RGB24 frame at 3 bytes a pixel: at 720x576 that is 1,244,160 bytes.
    pixels.resize(size_t(3) * info.width * info.height);
  }
  ~Open() { media_close(handle); }
  void read(int64_t n) {
    // The pitch is exactly 3 * width, so rows lie packed in pixels with no padding.
    FrameRequest r{kFrameRequestSize, n, pixels.data(), static_cast<int32_t>(3 * info.width)};
    if (media_read(handle, kMediaVideo, &r) != 0) std::abort();
  }
};

void BM_ReadFramesForward(benchmark::State& state) {
  Open o;
  int64_t n = 0;
  for (auto _ : state) {
    o.read(n);
    // Wraps to frame 0 after the last frame, so the loop can run for any number of iterations.
    n = (n + 1) % o.info.frame_count;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadFramesJumping(benchmark::State& state) {
  Open o;
  int64_t n = 0;
  for (auto _ : state) {
    o.read(n);
    // Steps 97 frames at a time, wrapping at frame_count: with 500 frames it reads 0, 97, 194,
    // 291, 388, 485, then 82.
    n = (n + 97) % o.info.frame_count;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadSamplesForward(benchmark::State& state) {
  Open o;
  AudioInfo a{};
  a.size = kAudioInfoSize;
  if (media_get_info(o.handle, kMediaAudio, &a) != 0) std::abort();
  std::vector<int16_t> samples(size_t(4800) * a.channels);
  int64_t p = 0;
  for (auto _ : state) {
    AudioRequest r{kAudioRequestSize, p, 4800, 0, 0, samples.data()};
    // A failed read sends p back to sample 0 instead of aborting; that iteration still counts its
    // 4800 samples below.
    if (media_read(o.handle, kMediaAudio, &r) != 0) p = 0;
    else p += 4800;
  }
  state.SetItemsProcessed(state.iterations() * 4800);
}

}  // namespace

BENCHMARK(BM_ReadFramesForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFramesJumping)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSamplesForward)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
