// Small hostile files, each at most 64 KiB, through what the editor does with a file: open it
// through the media handle, read 20 frames spread over it, cut it whole. Every one must give
// its answer within a second, also under the sanitizers; this measures how long each takes.
// The files are built byte by byte (tests/support/hostile_streams.h), as in the tests that
// check each of them gets an answer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cut/media_handle.h"
#include "platform/hooks.h"
#include "tests/support/hostile_streams.h"

namespace {

constexpr size_t kFileLimit = 64 * 1024;
constexpr int kFramesRead = 20;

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
  for (Case& c : cases)
    if (c.bytes.size() > kFileLimit) c.bytes.resize(kFileLimit);
  return cases;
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
  for (auto _ : state) {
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
  unlink(in.c_str());
  unlink(gop_file.c_str());
  unlink(out.c_str());
}

const bool registered = [] {
  static const std::vector<Case> cases = make_cases();
  for (const Case& c : cases)
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { open_read_cut(s, c); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
