// Start-code search over coded-looking data: the in-memory scan and its vector variants beside
// the plain stepping one they are checked against, over a block in the processor's cache as the
// readers scan theirs and over 16 MiB from memory; and the stream reader walking every start
// code of a file (units of about 4 KiB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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

// As coded_like, with runs of zero stuffing before some start codes and many 00 and 01 bytes
// in between, as encoders held to a minimum rate write.
std::vector<uint8_t> stuffed_like(size_t size, size_t unit) {
  std::mt19937 rng(9);
  std::vector<uint8_t> d(size);
  for (auto& b : d) b = static_cast<uint8_t>(rng() % 8 == 0 ? 0 : (rng() % 8 == 0 ? 1 : rng()));
  for (size_t i = 0; i + 2 < size; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) d[i + 2] = 2;
  for (size_t i = 0; i + 4 < size; i += unit) {
    const size_t run = (i / unit) % 4 == 0 ? std::min<size_t>(unit / 2, i) : 0;
    std::fill(d.begin() + static_cast<std::ptrdiff_t>(i - run), d.begin() + static_cast<std::ptrdiff_t>(i + 2), 0);
    d[i + 2] = 1;
    d[i + 3] = 0x01;
  }
  return d;
}

using Scan = const uint8_t* (*)(const uint8_t*, const uint8_t*);

// Arguments: bytes from one start code to the next, 1 for the stuffed kind of data, and the
// bytes scanned: a block of the stream reader's size, in the processor's cache as the readers
// scan theirs, or 16 MiB, which come from memory.
template <Scan scan>
void BM_Scan(benchmark::State& state) {
  const size_t unit = static_cast<size_t>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(2));
  std::vector<uint8_t> d = state.range(1) ? stuffed_like(size, unit) : coded_like(size, unit);
  for (auto _ : state) {
    size_t n = 0;
    const uint8_t* end = d.data() + d.size();
    for (const uint8_t* p = scan(d.data(), end); p; p = scan(p + 3, end)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
void BM_FindStartCode(benchmark::State& state) { BM_Scan<find_start_code>(state); }
void BM_FindStartCodeSse2(benchmark::State& state) { BM_Scan<find_start_code_sse2>(state); }
void BM_FindStartCodeAvx2(benchmark::State& state) {
  if (!start_code_scan_has_avx2()) {
    state.SkipWithError("no 32-byte vector unit");
    return;
  }
  BM_Scan<find_start_code_avx2>(state);
}
void BM_FindStartCodeReference(benchmark::State& state) { BM_Scan<find_start_code_reference>(state); }
BENCHMARK(BM_FindStartCode)->ArgsProduct({{512, 4096, 1 << 20}, {0, 1}, {kStreamBlockSize, 16 << 20}});
BENCHMARK(BM_FindStartCodeSse2)->ArgsProduct({{512, 4096, 1 << 20}, {0, 1}, {kStreamBlockSize, 16 << 20}});
BENCHMARK(BM_FindStartCodeAvx2)->ArgsProduct({{512, 4096, 1 << 20}, {0, 1}, {kStreamBlockSize, 16 << 20}});
BENCHMARK(BM_FindStartCodeReference)->ArgsProduct({{512, 4096, 1 << 20}, {0, 1}, {kStreamBlockSize, 16 << 20}});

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
