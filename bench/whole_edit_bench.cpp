// The editor's whole edit of two ranges of a long program stream (60 s at 8 Mbit/s, made with
// ffmpeg on the first run): open the input with its frame index, copy the ranges' groups into
// the temporary file through the GOP lookups, open that file with its index and cut it whole.
// Beside it a copy of the same file with cp; prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cut/media_handle.h"
#include "cut/range_copier.h"
#include "decode/frame_access.h"
#include "platform/hooks.h"

namespace {

std::string bench_dir() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/tarvo-bench";
}

std::string input_path() { return bench_dir() + "/edit_8mbit.mpg"; }

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool make_input() {
  if (file_size(input_path()) > 0) return true;
  const std::string dir = bench_dir();
  const std::string cmd =
      "mkdir -p '" + dir + "' && ffmpeg -nostdin -hide_banner -loglevel error -y "
      "-f lavfi -i testsrc2=size=720x576:rate=25:duration=60 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 "
      "-c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835k -g 12 -bf 2 "
      "-c:a mp2 -b:a 192k -ac 2 -f vob '" + dir + "/making_edit.mpg' && mv '" + dir +
      "/making_edit.mpg' '" + input_path() + "'";
  std::fprintf(stderr, "making %s with ffmpeg...\n", input_path().c_str());
  return std::system(cmd.c_str()) == 0 && file_size(input_path()) > 0;
}

// The Select I-Frame dialog's GOP lookups, answered from the open input.
class LookupHooks : public UiHooks {
 public:
  MediaHandle* handle = nullptr;
  int64_t GopBytePosition(int64_t frame) override { return decoder_lookup_gop(handle->video, frame).offset; }
  int64_t GopFrameCount(int64_t frame) override { return decoder_lookup_gop(handle->video, frame).frame_count; }
};

void BM_CopyWithCp(benchmark::State& state) {
  const std::string cmd = "cp '" + input_path() + "' '" + bench_dir() + "/copy.mpg'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  state.SetBytesProcessed(state.iterations() * file_size(input_path()));
}

void BM_WholeEditOfTwoRanges(benchmark::State& state) {
  const std::string temp = bench_dir() + "/Temp.mpg";
  const std::string out = bench_dir() + "/Edited.mpg";
  LookupHooks hooks;
  set_ui_hooks(&hooks);
  for (auto _ : state) {
    // Index files from an earlier run would spare the index pass.
    unlink((bench_dir() + "/edit_8mbit.gop").c_str());
    unlink((bench_dir() + "/Temp.gop").c_str());
    MediaHandle* input = nullptr;
    if (media_open(input_path().c_str(), &input) != 0) {
      state.SkipWithError("cannot open the input");
      break;
    }
    hooks.handle = input;
    std::snprintf(InputFilePath, kPathBufferSize, "%s", input_path().c_str());
    std::snprintf(TempFilePath, kPathBufferSize, "%s", temp.c_str());
    // 10 s to 24 s and 36 s to 54 s (I-frames every 12 frames at 25 frames a second).
    std::memset(Ranges, 0, sizeof Ranges);
    Ranges[0].InFrame = 252;
    Ranges[0].OutFrame = 600;
    Ranges[1].InFrame = 900;
    Ranges[1].OutFrame = 1356;
    RangeCount = 2;
    prepare_range_copy();
    const int32_t copied = copy_ranges_to_temp();
    media_close(input);
    hooks.handle = nullptr;
    MediaHandle* second = nullptr;
    if (copied != 1 || media_open(temp.c_str(), &second) != 0) {
      state.SkipWithError("the first pass gave no file that opens");
      break;
    }
    VideoInfo info{};
    info.size = kVideoInfoSize;
    media_get_info(second, kMediaVideo, &info);
    CutRequest request{};
    request.size = kCutRequestSize;
    request.output_path = out.c_str();
    request.first = 0;
    request.end = info.frame_count;
    const int32_t cut = media_cut(second, &request);
    media_close(second);
    if (cut != 0) state.SkipWithError("the second pass failed");
  }
  set_ui_hooks(nullptr);
  state.SetBytesProcessed(state.iterations() * file_size(input_path()));
}

// Prints the edit's time as a multiple of the copy's once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double copy = time_of("BM_CopyWithCp");
    const double edit = time_of("BM_WholeEditOfTwoRanges");
    if (copy > 0 && edit > 0) std::printf("whole edit / cp time ratio: %.2f (aim: under 3)\n", edit / copy);
  }

 private:
  double time_of(const std::string& name) const {
    for (const auto& [run, t] : times_)
      if (run.compare(0, name.size(), name) == 0) return t;
    return 0;
  }
  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WholeEditOfTwoRanges)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!make_input()) {
    std::fprintf(stderr, "could not make the input stream with ffmpeg\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
