// The editor's whole edit of two ranges of a long program stream (60 s and 10 min of 720x576
// at 8 Mbit/s with MPEG audio, made with ffmpeg on the first run): open the input with its
// frame index, copy the ranges' groups into the temporary file through the GOP lookups, open
// that file with its index and cut it whole. Beside it a copy of the same file with cp; prints
// the ratio of the two times for each file, and the time beside the other editor's batch cut
// of the same ranges on this kind of machine.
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

// The inputs by length in seconds; the 60 s one keeps the name it always had.
std::string input_path(int seconds) {
  return bench_dir() + (seconds == 60 ? "/edit_8mbit.mpg" : "/edit_8mbit_" + std::to_string(seconds) + "s.mpg");
}

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool make_input(int seconds) {
  const std::string path = input_path(seconds);
  if (file_size(path) > 0) return true;
  const std::string dir = bench_dir();
  const std::string duration = std::to_string(seconds);
  const std::string part = dir + "/making_edit.mpg";
  const std::string cmd =
      "mkdir -p '" + dir + "' && ffmpeg -nostdin -hide_banner -loglevel error -y "
      "-f lavfi -i testsrc2=size=720x576:rate=25:duration=" + duration + " "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + duration + " "
      "-c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835k -g 12 -bf 2 "
      "-c:a mp2 -b:a 192k -ac 2 -threads 4 -f vob '" + part + "' && mv '" + part + "' '" + path + "'";
  std::fprintf(stderr, "making %s with ffmpeg...\n", path.c_str());
  return std::system(cmd.c_str()) == 0 && file_size(path) > 0;
}

// The inputs' lengths in seconds.
constexpr int kInputSeconds[] = {60, 600};

// The two ranges of an input of `seconds`: 10 s to 24 s and 36 s to 54 s of each minute's
// worth, scaled with the length (I-frames every 12 frames at 25 frames a second).
struct EditRanges {
  int64_t in[2], out[2];
};
EditRanges ranges_for(int seconds) {
  const int64_t k = seconds / 60;
  return {{252 * k, 900 * k}, {600 * k, 1356 * k}};
}

// The Select I-Frame dialog's GOP lookups, answered from the open input.
class LookupHooks : public UiHooks {
 public:
  MediaHandle* handle = nullptr;
  int64_t GopBytePosition(int64_t frame) override { return decoder_lookup_gop(handle->video, frame).offset; }
  int64_t GopFrameCount(int64_t frame) override { return decoder_lookup_gop(handle->video, frame).frame_count; }
};

void BM_CopyWithCp(benchmark::State& state) {
  const std::string input = input_path(static_cast<int>(state.range(0)));
  const std::string cmd = "cp '" + input + "' '" + bench_dir() + "/copy.mpg'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  state.SetBytesProcessed(state.iterations() * file_size(input));
}

void BM_WholeEditOfTwoRanges(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::string input = input_path(seconds);
  std::string index = input;
  index.replace(index.size() - 4, 4, ".gop");
  const EditRanges edit = ranges_for(seconds);
  const std::string temp = bench_dir() + "/Temp.mpg";
  const std::string out = bench_dir() + "/Edited.mpg";
  LookupHooks hooks;
  set_ui_hooks(&hooks);
  for (auto _ : state) {
    // Index files from an earlier run would spare the index pass.
    unlink(index.c_str());
    unlink((bench_dir() + "/Temp.gop").c_str());
    // The first pass makes its temporary file anew and never takes over one that stands there.
    unlink(temp.c_str());
    MediaHandle* handle = nullptr;
    if (media_open(input.c_str(), &handle) != 0) {
      state.SkipWithError("cannot open the input");
      break;
    }
    hooks.handle = handle;
    std::snprintf(InputFilePath, kPathBufferSize, "%s", input.c_str());
    std::snprintf(TempFilePath, kPathBufferSize, "%s", temp.c_str());
    std::memset(Ranges, 0, sizeof Ranges);
    for (int r = 0; r < 2; ++r) {
      Ranges[r].InFrame = edit.in[r];
      Ranges[r].OutFrame = edit.out[r];
    }
    RangeCount = 2;
    prepare_range_copy();
    const int32_t copied = copy_ranges_to_temp();
    media_close(handle);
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
  state.SetBytesProcessed(state.iterations() * file_size(input));
}

// Prints, for each input, the edit's best time as a multiple of the copy's best time once
// both have run, and beside the other editor's batch cut of the same ranges (its index
// included), as measured on this kind of machine.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0 || r.run_type == Run::RT_Aggregate) continue;
      double& best = best_[r.benchmark_name()];
      const double t = r.GetAdjustedRealTime();
      if (best == 0 || t < best) best = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const int seconds : kInputSeconds) {
      char copy_name[64], edit_name[64];
      std::snprintf(copy_name, sizeof copy_name, "BM_CopyWithCp/%d/", seconds);
      std::snprintf(edit_name, sizeof edit_name, "BM_WholeEditOfTwoRanges/%d/", seconds);
      const double copy = time_of(copy_name);
      const double edit = time_of(edit_name);
      if (copy <= 0 || edit <= 0) continue;
      std::printf("%d s input: whole edit %.0f ms, cp %.0f ms: ratio %.2f (aim: at most 3); %.2fx the other editor's %.0f ms\n",
                  seconds, edit, copy, edit / copy, edit / peer_ms(seconds), peer_ms(seconds));
    }
  }

 private:
  static double peer_ms(int seconds) { return seconds == 60 ? 660 : 1660; }
  double time_of(const std::string& prefix) const {
    for (const auto& [run, t] : best_)
      if (run.compare(0, prefix.size(), prefix) == 0) return t;
    return 0;
  }
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const int seconds : kInputSeconds) {
    if (!make_input(seconds)) {
      std::fprintf(stderr, "could not make the input stream with ffmpeg\n");
      return 1;
    }
    // The copy and the edit of one file side by side, so that both meet the same load.
    benchmark::RegisterBenchmark("BM_CopyWithCp", BM_CopyWithCp)
        ->Arg(seconds)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
    benchmark::RegisterBenchmark("BM_WholeEditOfTwoRanges", BM_WholeEditOfTwoRanges)
        ->Arg(seconds)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
