// Cutting a long video elementary stream whole, beside a plain copy of the same file; the
// ratio of the two times is reported as the counter "vs_copy".
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cut/media_handle.h"

namespace {

// The path is worked out, and the stream made if need be, once per process by the static's
// initializer. The stream is 60 s at 25 frames a second, so 1500 frames, the end that both cut
// benchmarks pass.
const std::string& long_stream() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo_bench_long_8m.m2v";
    struct stat st;
    // A file of size zero, as a stopped ffmpeg can leave, counts as missing and is made again (-y
    // writes over it).
    if (stat(p.c_str(), &st) != 0 || st.st_size == 0) {
      std::string cmd =
          "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
          "testsrc2=size=720x576:rate=25:duration=60 -c:v mpeg2video -b:v 8M -maxrate 8M "
          "-bufsize 1835k -g 12 -bf 2 -flags:v +bitexact -fflags +bitexact -threads 4 "
          "-f mpeg2video '" + p + "'";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return p;
  }();
  return path;
}

// All three benchmarks write this same file, each run over the last.
std::string output_path() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo_bench_out.m2v";
}

// Copies in 512 KiB reads and writes until fread returns 0.
void copy_file(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  FILE* out = std::fopen(to.c_str(), "wb");
  if (!in || !out) std::abort();
  std::vector<char> buf(1 << 19);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) std::fwrite(buf.data(), 1, n, out);
  std::fclose(in);
  std::fclose(out);
}

void BM_CopyFile(benchmark::State& state) {
  const std::string& in = long_stream();
  std::string out = output_path();
  for (auto _ : state) copy_file(in, out);
  struct stat st;
  stat(in.c_str(), &st);
  // Bytes are counted from the input's size, as in BM_EsCutWhole, so that their rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
}

void BM_EsCutWhole(benchmark::State& state) {
  const std::string& in = long_stream();
  std::string out = output_path();
  for (auto _ : state) {
    // The cutter is made and closed inside each iteration, so opening the stream is part of the
    // timed work.
    CutterOps ops;
    if (!create_cutter(in.c_str(), &ops)) std::abort();
    if (ops.cut(&ops, out.c_str(), 0, 1500) != kCutOk) std::abort();
    ops.close(&ops);
  }
  struct stat st;
  stat(in.c_str(), &st);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
}

// Times both in one run, so that the ratio is measured on the same cache state.
void BM_EsCutVsCopy(benchmark::State& state) {
  const std::string& in = long_stream();
  std::string out = output_path();
  double cut_total = 0, copy_total = 0;
  for (auto _ : state) {
    // The copy, then the cut, in each iteration; vs_copy is their summed times' ratio, e.g. 6.0 s
    // of cutting over 5.0 s of copying gives 1.2.
    auto t0 = std::chrono::steady_clock::now();
    copy_file(in, out);
    auto t1 = std::chrono::steady_clock::now();
    CutterOps ops;
    if (!create_cutter(in.c_str(), &ops)) std::abort();
    if (ops.cut(&ops, out.c_str(), 0, 1500) != kCutOk) std::abort();
    ops.close(&ops);
    auto t2 = std::chrono::steady_clock::now();
    copy_total += std::chrono::duration<double>(t1 - t0).count();
    cut_total += std::chrono::duration<double>(t2 - t1).count();
  }
  // With no copy time measured, 0 is reported instead of a division by zero.
  state.counters["vs_copy"] = copy_total > 0 ? cut_total / copy_total : 0;
}

}  // namespace

BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EsCutWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EsCutVsCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
