// Frames by number at random after open, as the editor reads them (decoded, scaled and
// converted to 24-bit RGB at display size), through both kinds of frame index, on interlaced
// streams of 60 s and 10 min at 720x576 and 60 s at 1920x1080. Counters: median and 95th
// percentile in ms of processor time; ffmpeg's processor time for one frame at random with
// `ffmpeg -threads 1 -ss T -i file -frames:v 1 -f null -` (a whole process: "ffmpeg_run_ms"),
// one request inside an ffmpeg process ("ffmpeg_request_ms": open, probe, seek, decode), its
// open alone ("ffmpeg_open_ms") and the rest ("ffmpeg_seek_ms"), see ffmpeg_peer;
// "vs_ffmpeg_run" and, where the seek stands out of the open's noise, "vs_ffmpeg_seek": our
// median over each (the request as a whole is mostly the open, so it gives no ratio). The
// streams are made once in $TMPDIR.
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

// Processor time in ms of one ffmpeg process that opens the file once for every time given
// (each input seeks there when `seek`, else starts at the beginning) and decodes one frame of
// each, every decoder on one thread.
double ffmpeg_batch_ms(const std::string& path, const std::vector<std::string>& times, bool seek) {
  std::string inputs, outputs;
  for (size_t i = 0; i < times.size(); ++i) {
    inputs += " -threads 1 -probesize 65536 -analyzeduration 0" + (seek ? " -ss " + times[i] : std::string()) +
              " -i '" + path + "'";
    outputs += " -map " + std::to_string(i) + ":v:0 -frames:v 1 -f null -";
  }
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error" + inputs + outputs;
  const double t0 = children_seconds();
  if (std::system(cmd.c_str()) != 0) std::abort();
  return (children_seconds() - t0) * 1000;
}

// ffmpeg's cost of one frame at random, measured inside its process: the start of a process,
// its libraries and its output cost far more than a seek, and the difference of two whole
// runs drowned in their noise (it came out negative). One process that opens the file for one
// time is set beside one that opens it for that time and kBatch more; the extra time over
// kBatch is what one more request costs: the open of the input with a short probe, the seek
// and the decoding up to the frame ("request_ms"). The same without seeking, so that each
// input decodes its first frame, gives the open ("open_ms"); the difference is the seek and
// decoding ("seek_ms"). Each figure is the median of kPeerRounds rounds; the seek counts only
// where every round's request took longer than every round's open, else it is lost in the
// noise of the open (on a loaded machine) and gives no ratio.
constexpr int kBatch = 16;
constexpr int kPeerRounds = 5;

struct Peer {
  double run_ms = 0;      // a whole ffmpeg process for one frame
  double request_ms = 0;  // one request inside a process: open, probe, seek and decode
  double open_ms = 0;     // open and probe with the first frame
  bool seek_measured = false;
  double seek_ms() const { return request_ms - open_ms; }
};

Peer ffmpeg_peer(const std::string& path, int64_t frames, uint32_t rate_num, uint32_t rate_den) {
  std::mt19937 rng(7);
  auto random_time = [&] {
    const int64_t n = static_cast<int64_t>(rng() % static_cast<uint32_t>(frames));
    char at[64];
    std::snprintf(at, sizeof at, "%.3f", static_cast<double>(n) * rate_den / rate_num);
    return std::string(at);
  };
  std::vector<double> runs, requests, opens;
  for (int i = 0; i < kPeerRequests; ++i) runs.push_back(ffmpeg_run_ms("-ss " + random_time() + " -i '" + path + "'"));
  for (int round = 0; round < kPeerRounds; ++round) {
    std::vector<std::string> times;
    for (int i = 0; i <= kBatch; ++i) times.push_back(random_time());
    const std::vector<std::string> one(times.begin(), times.begin() + 1);
    requests.push_back((ffmpeg_batch_ms(path, times, true) - ffmpeg_batch_ms(path, one, true)) / kBatch);
    opens.push_back((ffmpeg_batch_ms(path, times, false) - ffmpeg_batch_ms(path, one, false)) / kBatch);
  }
  Peer peer;
  peer.run_ms = percentile(runs, 0.5);
  peer.request_ms = percentile(requests, 0.5);
  peer.open_ms = percentile(opens, 0.5);
  peer.seek_measured = *std::min_element(requests.begin(), requests.end()) > *std::max_element(opens.begin(), opens.end());
  return peer;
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
    state.counters["ffmpeg_request_ms"] = peer.request_ms;
    state.counters["ffmpeg_open_ms"] = peer.open_ms;
    state.counters["ffmpeg_seek_ms"] = peer.seek_ms();
    state.counters["vs_ffmpeg_run"] = median / peer.run_ms;
    if (peer.seek_measured)
      state.counters["vs_ffmpeg_seek"] = median / peer.seek_ms();
    else
      std::fprintf(stderr,
                   "%s: no in-process seek ratio: one more input in one ffmpeg process costs %.1f ms with a seek and "
                   "%.1f ms without, so its seek is lost in the open and probe of the input (no libavcodec is linked "
                   "here to time the seek alone); the peer is ffmpeg's whole run\n",
                   path.c_str(), peer.request_ms, peer.open_ms);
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
