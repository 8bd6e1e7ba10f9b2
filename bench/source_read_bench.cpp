// Reading the whole video elementary stream out of a long program stream and a long transport
// stream, beside `cat` of the same file. Each source benchmark reports ratio_to_cat: its time
// per pass divided by the time `cat FILE > /dev/null` takes (best of five), both with the file
// in the page cache. The streams are made with ffmpeg on first use and kept in the temp folder.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/stream_input.h"

namespace {

std::string temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/tarvo-bench-streams";
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return dir;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// 60 s of 720x576 MPEG-2 video at 8 Mbit/s with Layer II audio, in the given container.
std::string long_stream(const std::string& name, const std::string& format) {
  std::string path = temp_folder() + "/" + name;
  if (!exists(path)) {
    std::string tmp = path + ".part";
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=60 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -c:v mpeg2video -b:v 8M -maxrate 9M "
        "-bufsize 1835k -g 12 -bf 2 -c:a mp2 -b:a 192k -f " + format + " '" + tmp + "' && mv '" + tmp + "' '" +
        path + "'";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return path;
}

double seconds_of_cat(const std::string& path) {
  std::string cmd = "cat '" + path + "' > /dev/null";
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

template <typename Open, typename Read, typename Close>
void read_stream(benchmark::State& state, const std::string& path, Open open, Read read, Close close) {
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  double cat = seconds_of_cat(path);
  std::vector<uint8_t> buf(0x80000);
  int64_t bytes = 0;
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto source = open(path.c_str());
    if (!source) {
      state.SkipWithError("the source did not open");
      return;
    }
    int64_t n = 0;
    for (int32_t got; (got = read(source, buf.data(), static_cast<int32_t>(buf.size()))) > 0;) n += got;
    close(source);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(n);
    bytes = n;
  }
  struct stat st;
  stat(path.c_str(), &st);
  state.SetBytesProcessed(static_cast<int64_t>(st.st_size) * state.iterations());
  state.counters["es_bytes"] = static_cast<double>(bytes);
  state.counters["ratio_to_cat"] = cat > 0 ? total / state.iterations() / cat : 0;
}

void BM_ProgramStreamRead(benchmark::State& state) {
  read_stream(
      state, long_stream("long_ps.mpg", "vob"),
      [](const char* p) {
        PsReader* s = ps_source_open(p, kStreamVideo);
        return s == kPsSourceFailed ? nullptr : s;
      },
      ps_source_read, ps_source_close);
}

// The same bytes where they lie (the decoder's reader reads a program stream so), no copy.
void BM_ProgramStreamView(benchmark::State& state) {
  read_stream(
      state, long_stream("long_ps.mpg", "vob"),
      [](const char* p) {
        PsReader* s = ps_source_open(p, kStreamVideo);
        return s == kPsSourceFailed ? nullptr : s;
      },
      [](PsReader* s, uint8_t* first, int32_t) {
        int32_t n = 0;
        const uint8_t* p = ps_source_view(s, &n);
        if (!p) return 0;
        *first = *p;  // touches the bytes as a reader would begin to
        ps_source_pass(s, n);
        return n;
      },
      ps_source_close);
}

void BM_TransportStreamRead(benchmark::State& state) {
  read_stream(
      state, long_stream("long_ts.ts", "mpegts"),
      [](const char* p) {
        TsReader* s = ts_source_open(p, kStreamVideo);
        return s == kTsSourceFailed ? nullptr : s;
      },
      ts_source_read, ts_source_close);
}

// The decoder's bit reader over each source: every start code found and stepped over.
template <typename Path>
void start_code_walk(benchmark::State& state, Path path_of) {
  std::string path = path_of();
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  double cat = seconds_of_cat(path);
  static DecoderReader reader;
  double total = 0;
  int64_t codes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    decoder_open_source(path.c_str(), &reader);
    codes = 0;
    while (next_start_code(&reader)) {
      get_bits(&reader, 32);
      ++codes;
    }
    decoder_close_source(&reader);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["start_codes"] = static_cast<double>(codes);
  state.counters["ratio_to_cat"] = cat > 0 ? total / state.iterations() / cat : 0;
}

void BM_DecoderReaderProgramStream(benchmark::State& state) {
  start_code_walk(state, [] { return long_stream("long_ps.mpg", "vob"); });
}
void BM_DecoderReaderTransportStream(benchmark::State& state) {
  start_code_walk(state, [] { return long_stream("long_ts.ts", "mpegts"); });
}

}  // namespace

BENCHMARK(BM_ProgramStreamRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProgramStreamView)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TransportStreamRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecoderReaderProgramStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecoderReaderTransportStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
