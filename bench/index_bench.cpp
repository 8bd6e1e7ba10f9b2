// The one-pass GOP index over a long stream beside `cat` of the same file (counters "vs_cat"
// and "vs_cat_cpu": index time over cat time, by wall and by processor time), for an
// elementary stream and program streams of 60 s and 10 min, with the whole open of a decoder
// that makes its index; the first open through the media handle, as the editor opens a file
// whose time codes do not hold (its index pass, the index file written, the audio reader
// opened), beside cat, beside the other editor's index of the 10-minute file, and with the
// peak memory of a process that does nothing else; and the time-code index: its open and its
// lookups.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "bench/bench_streams.h"
#include "bench/cpu_clock.h"
#include "cut/media_handle.h"
#include "decode/mpeg2_decoder.h"

namespace {

using bench_streams::exists;
using bench_streams::file_size;
using bench_streams::tmp_path;

// 60 s of 720x576 at 8 Mbit/s with time codes, as an elementary stream and a program stream.
const std::string& long_es() {
  static const std::string path =
      bench_streams::sd_stream("tarvo_bench_index_8m.m2v", 60, "-timecode 00:00:00:00 -f mpeg2video");
  return path;
}

const std::string& long_ps() {
  static const std::string path = [] {
    std::string p = tmp_path("tarvo_bench_index_8m.mpg");
    if (!exists(p)) {
      std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + long_es() +
                        "' -c copy -fflags +bitexact -f vob '" + p + "'";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return p;
  }();
  return path;
}

// Wall time and processor time (this thread's, or cat's as a child): on a shared machine the
// wall time of both sides moves with the load, the processor time far less.
struct Seconds {
  double wall = 0;
  double cpu = 0;
};

using bench_clock::thread_seconds;
using bench_clock::children_seconds;

Seconds cat_seconds(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = children_seconds();
  if (std::system(("cat '" + path + "' > /dev/null").c_str()) != 0) std::abort();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), children_seconds() - c0};
}

// Our time per iteration beside cat's on the same file: "vs_cat" by wall time, "vs_cat_cpu"
// by processor time.
void report_vs_cat(benchmark::State& state, const std::string& path, const Seconds& ours) {
  const double k = static_cast<double>(state.iterations());
  const Seconds cat = cat_seconds(path);
  state.counters["vs_cat"] = ours.wall / k / cat.wall;
  state.counters["vs_cat_cpu"] = ours.cpu / k / cat.cpu;
}

struct Input {
  std::unique_ptr<DecoderReader> reader = std::make_unique<DecoderReader>();
  SequenceHeaderInfo seq{};
  int32_t progressive = 1;
  explicit Input(const std::string& path) {
    if (decoder_open_source(path.c_str(), reader.get()) != 1) std::abort();
    DecoderReader* d = reader.get();
    while (next_start_code(d))
      if (get_bits(d, 32) == kSequenceHeaderCode) break;
    if (!parse_sequence_header(d, &seq)) std::abort();
    progressive = sequence_progressive(&seq);
  }
  ~Input() { decoder_close_source(reader.get()); }
};

void run_cat(benchmark::State& state, const std::string& path) {
  for (auto _ : state) cat_seconds(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size(path));
}

void run_index(benchmark::State& state, const std::string& path) {
  Input in(path);
  Seconds index_time;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_seconds();
    GopIndex* index = gop_index_build(in.reader.get(), &in.progressive, 1);
    index_time.cpu += thread_seconds() - c0;
    index_time.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!index) std::abort();
    benchmark::DoNotOptimize(index->total_frames);
    gop_index_free(index);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size(path));
  report_vs_cat(state, path, index_time);
}

void BM_CatEs(benchmark::State& state) { run_cat(state, long_es()); }
void BM_GopIndexBuildEs(benchmark::State& state) { run_index(state, long_es()); }
void BM_CatPs(benchmark::State& state) { run_cat(state, long_ps()); }
void BM_GopIndexBuildPs(benchmark::State& state) { run_index(state, long_ps()); }

// The 10-minute interlaced program stream: the pass alone, and the whole open of a decoder
// that has to make its index (no time codes tried, no index file), as the editor opens it.
void BM_CatPs600(benchmark::State& state) { run_cat(state, bench_streams::sd600_interlaced()); }
void BM_GopIndexBuildPs600(benchmark::State& state) { run_index(state, bench_streams::sd600_interlaced()); }
void BM_OpenWithIndexPassPs600(benchmark::State& state) {
  const std::string& path = bench_streams::sd600_interlaced();
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = kIndexNoTimeCodes | kIndexInMemoryOnly;
  Seconds open_time;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_seconds();
    Mpeg2Decoder* d = decoder_open_with_options(path.c_str(), &o);
    open_time.cpu += thread_seconds() - c0;
    open_time.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!d) std::abort();
    benchmark::DoNotOptimize(d->frame_count);
    decoder_close(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size(path));
  report_vs_cat(state, path, open_time);
}

// The interlaced program streams of 60 s and 10 min with time codes that do not hold.
const std::string& sd_without_time_codes(int seconds) {
  static const std::string sd60 = bench_streams::without_time_codes(bench_streams::sd60_interlaced(), "tarvo_index_sd60_notc.mpg");
  static const std::string sd600 = bench_streams::without_time_codes(bench_streams::sd600_interlaced(), "tarvo_index_sd600_notc.mpg");
  return seconds == 60 ? sd60 : sd600;
}

// The index file that an open beside `path` writes and a later open reads.
std::string index_file_of(const std::string& path) { return path.substr(0, path.rfind('.')) + ".gop"; }

// The other editor's first open of the 10-minute file with its index, on this kind of machine.
constexpr double kOtherEditorIndexMs = 560;

// Peak resident memory in MiB of a fresh process of this program that opens `path` through the
// media handle (making its index) and closes it again.
double peak_open_mib(const std::string& path) {
  unlink(index_file_of(path).c_str());
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    execl("/proc/self/exe", "index_bench", "--open-once", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage u{};
  if (wait4(child, &status, 0, &u) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  unlink(index_file_of(path).c_str());
  return static_cast<double>(u.ru_maxrss) / 1024;
}

int open_once(const char* path) {
  MediaHandle* h = nullptr;
  if (media_open(path, &h) != 0) return 1;
  media_close(h);
  return 0;
}

// Argument: the stream's length in seconds. Counters: the best open and the best cat of the
// same file in ms, their ratio by wall time ("vs_cat") and by processor time ("vs_cat_cpu"),
// for the 10-minute file the open over the other editor's ("vs_other_editor"), and the peak
// memory of a process that only opens the file ("peak_MiB").
void BM_MediaOpenWithIndexPass(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::string& path = sd_without_time_codes(seconds);
  const std::string index = index_file_of(path);
  double best = std::numeric_limits<double>::max(), best_cpu = best;
  for (auto _ : state) {
    unlink(index.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_seconds();
    MediaHandle* h = nullptr;
    if (media_open(path.c_str(), &h) != 0) std::abort();
    best_cpu = std::min(best_cpu, thread_seconds() - c0);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    VideoInfo info{};
    info.size = kVideoInfoSize;
    if (media_get_info(h, kMediaVideo, &info) != 0 || info.frame_count != 25 * seconds) std::abort();
    media_close(h);
  }
  unlink(index.c_str());
  Seconds cat{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  for (int i = 0; i < 3; ++i) {
    const Seconds c = cat_seconds(path);
    cat.wall = std::min(cat.wall, c.wall);
    cat.cpu = std::min(cat.cpu, c.cpu);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file_size(path));
  state.counters["open_ms"] = best * 1000;
  state.counters["cat_ms"] = cat.wall * 1000;
  state.counters["vs_cat"] = best / cat.wall;
  state.counters["vs_cat_cpu"] = best_cpu / cat.cpu;
  if (seconds == 600) state.counters["vs_other_editor"] = best * 1000 / kOtherEditorIndexMs;
  state.counters["peak_MiB"] = peak_open_mib(path);
}

void BM_TimeCodeIndexOpen(benchmark::State& state) {
  Input in(long_es());
  for (auto _ : state) {
    TimeCodeIndex* tc = tc_index_new(in.reader.get(), &in.seq, &in.progressive, 1);
    benchmark::DoNotOptimize(tc_index_total_frames(tc));
    tc_index_free(tc);
  }
}

void BM_TimeCodeLookup(benchmark::State& state) {
  Input in(long_es());
  TimeCodeIndex* tc = tc_index_new(in.reader.get(), &in.seq, &in.progressive, 1);
  const int64_t total = tc_index_total_frames(tc);
  if (total <= 0) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    GopEntry e{};
    tc_index_lookup(&e, tc, n);
    benchmark::DoNotOptimize(e.offset);
    n = (n + 7919) % total;
  }
  tc_index_free(tc);
}

BENCHMARK(BM_CatEs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GopIndexBuildEs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatPs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GopIndexBuildPs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatPs600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GopIndexBuildPs600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWithIndexPassPs600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaOpenWithIndexPass)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TimeCodeIndexOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeCodeLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The child of peak_open_mib.
  if (argc == 3 && std::strcmp(argv[1], "--open-once") == 0) return open_once(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
