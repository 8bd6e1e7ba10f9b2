// Start-code search over coded-looking data: the in-memory scan, and the stream reader walking
// every start code of a file (units of about 4 KiB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "input/stream_input.h"

namespace {

std::vector<uint8_t> coded_like(size_t size, size_t unit) {
  std::mt19937 rng(5);
  std::vector<uint8_t> d(size);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  for (size_t i = 0; i + 2 < size; ++i)  // no start codes but the planted ones
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) d[i + 2] = 2;
  for (size_t i = 0; i + 4 < size; i += unit) {
    d[i] = 0;
    d[i + 1] = 0;
    d[i + 2] = 1;
    d[i + 3] = 0x01;
  }
  return d;
}

void BM_FindStartCode(benchmark::State& state) {
  std::vector<uint8_t> d = coded_like(16 << 20, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    const uint8_t* end = d.data() + d.size();
    for (const uint8_t* p = find_start_code(d.data(), end); p; p = find_start_code(p + 3, end)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_FindStartCode)->Arg(512)->Arg(4096)->Arg(1 << 20);

void BM_ReaderWalksStartCodes(benchmark::State& state) {
  std::vector<uint8_t> d = coded_like(64 << 20, 4096);
  std::string path = "/tmp/bench_start_codes." + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
  StreamReader* r = sr_open(path.c_str());
  for (auto _ : state) {
    sr_seek(r, 0, 0);
    size_t n = 0;
    while (sr_next_start_code(r)) {
      sr_skip_bits(r, 32);
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
  sr_close(r);
  std::remove(path.c_str());
}
BENCHMARK(BM_ReaderWalksStartCodes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
