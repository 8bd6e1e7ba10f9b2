// Frames by number at random after open, as the editor reads them (decoded, scaled and
// converted to 24-bit RGB at display size), through both kinds of frame index, on interlaced
// streams of 60 s and 10 min at 720x576 and 60 s at 1920x1080. Counters: median and 95th
// percentile in ms of processor time; ffmpeg's processor time for one frame at random with
// `ffmpeg -threads 1 -ss T -i file -frames:v 1 -f null -` (a whole process: "ffmpeg_run_ms"),
// and that less the start of an ffmpeg process ("ffmpeg_seek_ms"); "vs_ffmpeg_run" and
// "vs_ffmpeg_seek", our median over each. The streams are made once in $TMPDIR.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_streams.h"
#include "bench/cpu_clock.h"
#include "cut/media_handle.h"
#include "decode/mpeg2_decoder.h"

namespace {

constexpr int kRequests = 300;
constexpr int kPeerRequests = 12;

const std::string& sd60() { return bench_streams::sd60_interlaced(); }
const std::string& sd600() { return bench_streams::sd600_interlaced(); }
const std::string& hd60() { return bench_streams::hd60_interlaced(); }

// Processor time, not wall time: the machine these run on is shared, and both sides run on
// one core (ffmpeg with -threads 1), so the processor time is what each costs.
using bench_clock::thread_seconds;
using bench_clock::children_seconds;

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

// Median processor time of one ffmpeg run, in ms.
double ffmpeg_run_ms(const std::string& arguments) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 " + arguments + " -frames:v 1 -f null -";
  const double t0 = children_seconds();
  if (std::system(cmd.c_str()) != 0) std::abort();
  return (children_seconds() - t0) * 1000;
}

// ffmpeg's seek and decode of one frame at random: a run with -ss before the input, less a run
// that makes one frame of a tiny synthetic picture (the start of the process, its libraries
// and its output, which cost far more than the seek itself).
struct Peer {
  double run_ms;
  double seek_ms;
};

Peer ffmpeg_peer(const std::string& path, int64_t frames, uint32_t rate_num, uint32_t rate_den) {
  std::mt19937 rng(7);
  std::vector<double> runs, starts;
  for (int i = 0; i < kPeerRequests; ++i) {
    const int64_t n = static_cast<int64_t>(rng() % static_cast<uint32_t>(frames));
    char at[64];
    std::snprintf(at, sizeof at, "%.3f", static_cast<double>(n) * rate_den / rate_num);
    runs.push_back(ffmpeg_run_ms(std::string("-ss ") + at + " -i '" + path + "'"));
    starts.push_back(ffmpeg_run_ms("-f lavfi -i nullsrc=size=16x16"));
  }
  const double run = percentile(runs, 0.5);
  return {run, run - percentile(starts, 0.5)};
}

enum IndexKind { kTimeCodes = 0, kGopFile = 1 };

void run(benchmark::State& state, const std::string& path) {
  const IndexKind kind = static_cast<IndexKind>(state.range(0));
  DecoderOptions o{};
  init_decoder_options(&o);
  // The .gop file is made by the first open and read by the later ones.
  o.index_flags = kind == kGopFile ? kIndexNoTimeCodes : 0;
  if (kind == kGopFile) {
    Mpeg2Decoder* first = decoder_open_with_options(path.c_str(), &o);
    if (!first) std::abort();
    decoder_close(first);
  }
  Mpeg2Decoder* d = decoder_open_with_options(path.c_str(), &o);
  if (!d) std::abort();
  VideoInfo info{};
  info.size = kVideoInfoSize;
  if (get_video_info(d, &info) != 0 || info.frame_count <= 0) std::abort();
  std::vector<uint8_t> rgb(static_cast<size_t>(info.width) * info.height * 3);
  std::mt19937 rng(1);
  std::vector<double> t;
  for (auto _ : state) {
    t.clear();
    for (int i = 0; i < kRequests; ++i) {
      FrameRequest r{};
      r.size = kFrameRequestSize;
      r.frame = static_cast<int64_t>(rng() % static_cast<uint64_t>(info.frame_count));
      r.destination = rgb.data();
      r.pitch = static_cast<int32_t>(info.width * 3);
      const double t0 = thread_seconds();
      if (read_video_frame(d, &r) != 0) std::abort();
      t.push_back((thread_seconds() - t0) * 1000);
    }
  }
  const double median = percentile(t, 0.5);
  state.counters["median_ms"] = median;
  state.counters["p95_ms"] = percentile(t, 0.95);
  // TARVO_BENCH_NO_PEER leaves ffmpeg out (for profiling this side alone).
  if (!std::getenv("TARVO_BENCH_NO_PEER")) {
    const Peer peer = ffmpeg_peer(path, info.frame_count, info.rate_numerator, info.rate_denominator);
    state.counters["ffmpeg_run_ms"] = peer.run_ms;
    state.counters["ffmpeg_seek_ms"] = peer.seek_ms;
    state.counters["vs_ffmpeg_run"] = median / peer.run_ms;
    if (peer.seek_ms > 0) state.counters["vs_ffmpeg_seek"] = median / peer.seek_ms;
  }
  decoder_close(d);
}

void BM_RandomFrameSd60(benchmark::State& state) { run(state, sd60()); }
void BM_RandomFrameSd600(benchmark::State& state) { run(state, sd600()); }
void BM_RandomFrameHd60(benchmark::State& state) { run(state, hd60()); }

// Argument: 0 time-code index, 1 GOP index from the .gop file.
BENCHMARK(BM_RandomFrameSd60)->Arg(kTimeCodes)->Arg(kGopFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomFrameSd600)->Arg(kTimeCodes)->Arg(kGopFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomFrameHd60)->Arg(kTimeCodes)->Arg(kGopFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
