// Small hostile files, each at most 64 KiB, through what the editor does with a file: open it
// through the media handle, read 20 frames spread over it, cut it whole. Every one must give
// its answer within a second, also under the sanitizers; this measures how long each takes.
// The files are built here byte by byte: headers that name huge pictures, thousands of
// pictures of a few bytes each (all concealed), thousands of groups, and program streams of
// tiny packets.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cut/media_handle.h"
#include "platform/hooks.h"

namespace {

constexpr size_t kFileLimit = 64 * 1024;
constexpr int kFramesRead = 20;

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
}

// Sequence header (4:3, 25 Hz, no matrices) and sequence extension (4:2:0, size extensions).
void sequence(Bytes& b, int w, int h, int hx = 0, int vx = 0) {
  put(b, {0, 0, 1, 0xB3, (w >> 4) & 0xFF, ((w & 15) << 4) | ((h >> 8) & 15), h & 0xFF, 0x23, 0xFF, 0xFF, 0xE3, 0x80});
  put(b, {0, 0, 1, 0xB5, 0x14, 0x8A | (hx >> 1), ((hx & 1) << 7) | (vx << 5), 0x01, 0x00, 0x00});
}

void gop(Bytes& b, bool closed) { put(b, {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, closed ? 0x40 : 0x00}); }

// A frame picture of the given type with its coding extension and one slice that carries no
// macroblock, so that the whole picture is concealed.
void picture(Bytes& b, int tref, int type) {
  put(b, {0, 0, 1, 0x00, (tref >> 2) & 0xFF, ((tref & 3) << 6) | (type << 3) | 7, 0xFF});
  if (type == 1)
    put(b, {0xF8});
  else if (type == 2)
    put(b, {0xFB, 0x80});
  else
    put(b, {0xFB, 0xF0});
  const int f = type == 1 ? 0xFF : type == 2 ? 0x11 : 0x11;
  put(b, {0, 0, 1, 0xB5, 0x80 | (f >> 4), ((f & 15) << 4) | (type == 3 ? 1 : 0xF), (type == 3 ? 0x10 : 0xF0) | 3, 0xC1, 0x80});
  put(b, {0, 0, 1, 0x01, 0x40, 0x00});
}

// A program stream: each chunk of the elementary stream in its own video packet, one pack
// header before every packet.
Bytes program_stream(const Bytes& es, size_t chunk) {
  Bytes ps;
  for (size_t at = 0; at < es.size(); at += chunk) {
    const size_t n = std::min(chunk, es.size() - at);
    put(ps, {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8});
    const size_t len = n + 3;
    put(ps, {0, 0, 1, 0xE0, int(len >> 8), int(len & 0xFF), 0x81, 0x00, 0x00});
    ps.insert(ps.end(), es.begin() + at, es.begin() + at + n);
  }
  return ps;
}

// Pictures of one group: an I picture, then P pictures, up to the size limit less the slack.
Bytes one_long_group(int w, int h, size_t limit) {
  Bytes b;
  sequence(b, w, h);
  gop(b, true);
  picture(b, 0, 1);
  for (int t = 1; b.size() + 64 < limit; ++t) picture(b, t & 1023, 2);
  put(b, {0, 0, 1, 0xB7});
  return b;
}

Bytes many_groups(int w, int h) {
  Bytes b;
  while (b.size() + 64 < kFileLimit) {
    sequence(b, w, h);
    gop(b, true);
    picture(b, 0, 1);
  }
  put(b, {0, 0, 1, 0xB7});
  return b;
}

Bytes huge_pictures() {
  Bytes b;
  while (b.size() + 64 < kFileLimit) {
    sequence(b, 4095, 4095, 3, 3);
    gop(b, true);
    picture(b, 0, 1);
    picture(b, 1, 2);
  }
  return b;
}

struct Case {
  const char* name;
  const char* extension;
  Bytes bytes;
};

std::vector<Case> make_cases() {
  std::vector<Case> cases;
  cases.push_back({"huge_pictures", ".m2v", huge_pictures()});
  cases.push_back({"hd_one_group_concealed", ".m2v", one_long_group(1920, 1088, kFileLimit)});
  cases.push_back({"sd_one_group_concealed", ".m2v", one_long_group(720, 576, kFileLimit)});
  cases.push_back({"hd_many_groups", ".m2v", many_groups(1920, 1088)});
  cases.push_back({"small_many_groups", ".m2v", many_groups(64, 64)});
  cases.push_back({"ps_hd_tiny_packets", ".mpg", program_stream(one_long_group(1920, 1088, kFileLimit / 3), 4)});
  cases.push_back({"ps_sd_group", ".mpg", program_stream(one_long_group(720, 576, kFileLimit * 3 / 4), 512)});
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
