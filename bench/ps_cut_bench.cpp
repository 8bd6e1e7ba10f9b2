// Cutting a long program stream whole, beside copying the same file with cp; prints the ratio
// of the two times. The stream (60 s at 8 Mbit/s) is made with ffmpeg on the first run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "cut/media_handle.h"

namespace {

std::string bench_dir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR counts only when set and non-empty, otherwise /tmp is used.
  return std::string(base && *base ? base : "/tmp") + "/tarvo-bench";
}

std::string input_path() { return bench_dir() + "/long_8mbit.mpg"; }

int64_t file_size(const std::string& path) {
  struct stat st;
  // A missing file gives 0 just as an empty one does, so callers treat both as absent.
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool make_input() {
  // An input left by an earlier run is reused.
  if (file_size(input_path()) > 0) return true;
  const std::string dir = bench_dir();
  // ffmpeg writes making.mpg, and mv renames it only after ffmpeg succeeds, so an interrupted run
  // never leaves a partial long_8mbit.mpg that the size check would take as finished.
  const std::string cmd =
      "mkdir -p '" + dir + "' && ffmpeg -nostdin -hide_banner -loglevel error -y "
      "-f lavfi -i testsrc2=size=720x576:rate=25:duration=60 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 "
      "-c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835k -g 12 -bf 2 "
      "-c:a mp2 -b:a 192k -ac 2 -f vob '" + dir + "/making.mpg' && mv '" + dir +
      "/making.mpg' '" + input_path() + "'";
  std::fprintf(stderr, "making %s with ffmpeg...\n", input_path().c_str());
  return std::system(cmd.c_str()) == 0 && file_size(input_path()) > 0;
}

void BM_CopyWithCp(benchmark::State& state) {
  const std::string cmd = "cp '" + input_path() + "' '" + bench_dir() + "/copy.mpg'";
  // Each iteration overwrites the same copy.mpg.
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  // Counted as input bytes per iteration, the same measure the cut uses, so their rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * file_size(input_path()));
}

void BM_ProgramStreamCut(benchmark::State& state) {
  const std::string out = bench_dir() + "/cut.mpg";
  for (auto _ : state) {
    // The ops are set up again in every iteration, and the open fills them for this input.
    CutterOps ops;
    cutter_ops_defaults(&ops);
    if (!ps_cutter_open(input_path().c_str(), &ops)) {
      state.SkipWithError("cannot open the input");
      // Further iterations could not open the input either, so the loop stops.
      break;
    }
    CutStatus status = ops.cut(&ops, out.c_str(), 0, 1500);  // every frame of 60 s at 25 fps
    ops.close(&ops);
    if (status != kCutOk) state.SkipWithError(cut_status_text(status));
  }
  state.SetBytesProcessed(state.iterations() * file_size(input_path()));
}

// Prints the cut's time as a multiple of the copy's once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double copy = time_of("BM_CopyWithCp");
    double cut = time_of("BM_ProgramStreamCut");
    // time_of gives 0 for a missing or failed run, so the ratio is printed only when both runs
    // succeeded.
    if (copy > 0 && cut > 0) std::printf("cut / cp time ratio: %.2f (aim: under 2)\n", cut / copy);
  }

 private:
  // Run names carry their arguments ("BM_CopyWithCp/min_time:2.000").
  double time_of(const std::string& name) const {
    for (const auto& [run, t] : times_)
      if (run.compare(0, name.size(), name) == 0) return t;
    return 0;
  }
  std::map<std::string, double> times_;
};

}  // namespace

// Real time, because cp runs in a child process whose processor time this thread does not count.
BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ProgramStreamCut)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The input is made before any benchmark runs, so its making is never timed.
  if (!make_input()) {
    std::fprintf(stderr, "could not make the input stream with ffmpeg\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
