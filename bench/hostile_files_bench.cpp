// Small hostile files, each at most 64 KiB, through what the editor does with a file: open it
// through the media handle, read 20 frames spread over it, cut it whole. Every one must give
// its answer within a second, also under the sanitizers; this measures how long each takes
// and prints, per file, the worst round and whether it stayed within the second. The files
// are built byte by byte (tests/support/hostile_streams.h), as in the tests that check each
// of them gets an answer. `--write DIR` only writes the files into DIR, so that
// bench/compare_frames.sh can record and check their frames.
//
// The first round in a process is the slowest: its plane blocks are fresh memory, which the
// system must first give the process (on a virtual machine that can cost as much again as the
// decoding), while later rounds reuse what earlier ones gave back. A file's figure as an editor
// that has just started meets it comes from a process of its own:
// --benchmark_filter='^NAME/'.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cut/media_handle.h"
#include "platform/hooks.h"
#include "tests/support/hostile_streams.h"

namespace {

constexpr size_t kFileLimit = 64 * 1024;
constexpr int kFramesRead = 20;
constexpr double kBoundSeconds = 1.0;
constexpr int kRounds = 3;

using hostile_streams::Bytes;

struct Case {
  const char* name;
  const char* extension;
  Bytes bytes;
};

std::vector<Case> make_cases() {
  using namespace hostile_streams;
  std::vector<Case> cases;
  cases.push_back({"huge_pictures", ".m2v", huge_pictures(kFileLimit)});
  cases.push_back({"hd_one_group_concealed", ".m2v", one_long_group(1920, 1088, kFileLimit)});
  cases.push_back({"sd_one_group_concealed", ".m2v", one_long_group(720, 576, kFileLimit)});
  cases.push_back({"sd_one_group_with_b", ".m2v", one_long_group(720, 576, kFileLimit, true)});
  cases.push_back({"sd_one_group_no_slices", ".m2v", one_long_group(720, 576, kFileLimit, false, false)});
  cases.push_back({"hd_many_groups", ".m2v", many_groups(1920, 1088, kFileLimit)});
  cases.push_back({"small_many_groups", ".m2v", many_groups(64, 64, kFileLimit)});
  cases.push_back({"changing_sizes", ".m2v", changing_sizes(kFileLimit)});
  cases.push_back({"ps_hd_tiny_packets", ".mpg", program_stream(one_long_group(1920, 1088, kFileLimit / 3), 4, kFileLimit)});
  cases.push_back({"ps_sd_group", ".mpg", program_stream(one_long_group(720, 576, kFileLimit * 3 / 4), 512, kFileLimit)});
  cases.push_back({"hd_1080_one_group_with_b", ".m2v", one_long_group(1920, 1080, kFileLimit, true)});
  cases.push_back({"hd_1080_headers_only", ".m2v", one_long_group(1920, 1080, kFileLimit, false, false)});
  cases.push_back({"hd_1080_damaged_slices", ".m2v", one_group_damaged(1920, 1080, kFileLimit)});
  cases.push_back({"hd_1080_field_pictures", ".m2v", one_group_of_fields(1920, 1080, kFileLimit)});
  cases.push_back({"ps_hd_damaged_slices", ".mpg", program_stream(one_group_damaged(1920, 1080, kFileLimit * 3 / 4), 256, kFileLimit)});
  cases.push_back({"hd_1080_422_damaged_slices", ".m2v", one_group_damaged(1920, 1080, kFileLimit, 1, {2, false, false, false})});
  cases.push_back({"hd_1080_444_damaged_slices", ".m2v", one_group_damaged(1920, 1080, kFileLimit, 1, {3, false, false, false})});
  cases.push_back({"hd_1080_damaged_fields", ".m2v", one_group_damaged(1920, 1080, kFileLimit, 1, {1, true, false, false})});
  cases.push_back({"hd_1080_damaged_with_b", ".m2v", one_group_damaged(1920, 1080, kFileLimit, 1, {1, false, true, false})});
  cases.push_back({"mpeg1_hd_damaged_slices", ".m1v", one_group_damaged(1920, 1080, kFileLimit, 1, {1, false, false, true})});
  cases.push_back({"ts_hd_damaged_slices", ".ts", transport_stream(one_group_damaged(1920, 1080, kFileLimit * 3 / 4), 2048, kFileLimit)});
  for (Case& c : cases)
    if (c.bytes.size() > kFileLimit) c.bytes.resize(kFileLimit);
  return cases;
}

// The worst round of each file over the whole run, for the summary.
std::map<std::string, double>& worst_seconds() {
  static std::map<std::string, double> worst;
  return worst;
}

std::string scratch(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo_bench_hostile_" + std::to_string(getpid()) + "_" + name;
}

// Open, 20 frames spread over the file, a whole cut; the index file is removed first so that
// every round builds it again.
void open_read_cut(benchmark::State& state, const Case& c) {
  const std::string in = scratch(std::string(c.name) + c.extension);
  const std::string gop_file = in.substr(0, in.rfind('.')) + ".gop";
  const std::string out = scratch(std::string("out_") + c.name + c.extension);
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f || std::fwrite(c.bytes.data(), 1, c.bytes.size(), f) != c.bytes.size()) std::abort();
  std::fclose(f);
  std::vector<uint8_t> pixels;
  int64_t frames = 0;
  double worst = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    struct RoundTime {
      std::chrono::steady_clock::time_point start;
      double* worst;
      ~RoundTime() {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        *worst = std::max(*worst, took.count());
      }
    } const round{start, &worst};
    unlink(gop_file.c_str());
    CancelFlag = 0;
    MediaHandle* h = nullptr;
    if (media_open(in.c_str(), &h) != 0) {
      CancelFlag = 0;
      continue;
    }
    VideoInfo info{};
    info.size = kVideoInfoSize;
    if (media_get_info(h, kMediaVideo, &info) == 0) {
      frames = info.frame_count;
      pixels.resize(size_t(3) * info.width * info.height);
      for (int i = 0; i < kFramesRead; ++i) {
        FrameRequest r{kFrameRequestSize, frames * i / kFramesRead, pixels.data(), int32_t(3 * info.width)};
        media_read(h, kMediaVideo, &r);
      }
      CutRequest cut{kCutRequestSize, out.c_str(), 0, frames, nullptr};
      media_cut(h, &cut);
    }
    media_close(h);
    CancelFlag = 0;
  }
  state.counters["frames"] = double(frames);
  state.counters["bytes"] = double(c.bytes.size());
  state.counters["worst_ms"] = worst * 1000;
  state.counters["within_1s"] = worst <= kBoundSeconds ? 1 : 0;
  worst_seconds()[c.name] = std::max(worst_seconds()[c.name], worst);
  unlink(in.c_str());
  unlink(gop_file.c_str());
  unlink(out.c_str());
}

const bool registered = [] {
  static const std::vector<Case> cases = make_cases();
  for (const Case& c : cases)
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { open_read_cut(s, c); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRounds);
  return true;
}();

}  // namespace

// --write DIR: only writes each file into DIR (NAME.EXT), for bench/compare_frames.sh.
int write_files(const std::string& dir) {
  for (const Case& c : make_cases()) {
    const std::string path = dir + "/" + c.name + c.extension;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(c.bytes.data(), 1, c.bytes.size(), f) != c.bytes.size()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      if (f) std::fclose(f);
      return 1;
    }
    std::fclose(f);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write") return write_files(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int over = 0;
  std::printf("\nworst round of open, %d frames read and cut, per file (bound %.1f s):\n", kFramesRead, kBoundSeconds);
  for (const auto& [name, seconds] : worst_seconds()) {
    const bool within = seconds <= kBoundSeconds;
    over += within ? 0 : 1;
    std::printf("  %-28s %8.1f ms  %s\n", name.c_str(), seconds * 1000, within ? "within" : "OVER");
  }
  std::printf("%d of %zu files over the bound\n", over, worst_seconds().size());
  return 0;
}
