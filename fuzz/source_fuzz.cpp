// Feeds arbitrary bytes as a file to the transport-stream source, the program-stream source and
// the decoder's choice of source; every read, seek and start-code search must stay in bounds
// and end. The first byte picks the kind of stream the two sources look for. The program-stream
// source is also read in place beside a copy of itself that reads by copy: the bytes and the
// positions must agree.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/stream_input.h"
#include "platform/hooks.h"

namespace {

// Start codes read through the decoder's source per run, every seventh read twice.
constexpr int kStartCodesRead = 256;
// Views of the program-stream source read in place per stretch, and the stretches (from the
// start, then from each seek target).
constexpr int kViewsRead = 64;

[[noreturn]] void fault() { __builtin_trap(); }

template <typename Read, typename Seek>
void exercise(Read read, Seek seek, size_t size) {
  static std::vector<uint8_t> buf(0x80000);
  for (int i = 0; i < 64 && read(buf.data(), static_cast<int32_t>(buf.size())) > 0; ++i) {
  }
  const int64_t targets[] = {0, static_cast<int64_t>(size / 2), static_cast<int64_t>(size) - 1, 0};
  for (int64_t t : targets) {
    int64_t at = seek(t, 0);
    read(buf.data(), 17);
    seek(at, 0);
    read(buf.data(), static_cast<int32_t>(buf.size()));
  }
  seek(0, 2);
  read(buf.data(), 1);
}

// Reads the source in place (`viewed`) and by copy (`copied`), both at the same position, for a
// stretch: each view is passed in parts of a size the position chooses, each part read by copy
// beside it; the bytes, the counts and the positions must be the same.
void compare_in_place(PsReader* viewed, PsReader* copied) {
  static std::vector<uint8_t> buf(kPsPayloadSize);
  for (int i = 0; i < kViewsRead; ++i) {
    int32_t n = 0;
    const uint8_t* p = ps_source_view(viewed, &n);
    if (!p) {
      if (n != 0 || ps_source_read(copied, buf.data(), 1) != 0) fault();
      return;
    }
    if (n <= 0 || n > kPsPayloadSize) fault();
    // The whole view or a first part of it, as the position chooses. The positions are compared
    // after the read: before it the copy's may still be the end of the packet it has not left.
    const uint64_t u = static_cast<uint64_t>(ps_source_tell(viewed));
    const int32_t part = u % 3 == 0 ? n : static_cast<int32_t>(1 + u % static_cast<uint64_t>(n));
    if (ps_source_read(copied, buf.data(), part) != part) fault();
    if (std::memcmp(p, buf.data(), static_cast<size_t>(part)) != 0) fault();
    ps_source_pass(viewed, part);
    if (ps_source_tell(viewed) != ps_source_tell(copied)) fault();
  }
}

void exercise_in_place(const char* path, int32_t kind, size_t size) {
  PsReader* viewed = ps_source_open(path, kind);
  if (viewed == kPsSourceFailed) return;
  PsReader* copied = ps_source_open(path, kind);
  if (copied != kPsSourceFailed) {
    compare_in_place(viewed, copied);
    const int64_t targets[] = {static_cast<int64_t>(size / 3), static_cast<int64_t>(size) - 3, 1};
    for (int64_t t : targets) {
      if (ps_source_seek(viewed, t, 0) != ps_source_seek(copied, t, 0)) fault();
      compare_in_place(viewed, copied);
    }
    ps_source_close(copied);
  }
  ps_source_close(viewed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static constexpr int32_t kKinds[] = {kStreamVideo, kStreamAudio, kStreamPrivateSub};
  const int32_t kind = kKinds[data[0] % 3];
  ++data;
  --size;
  fuzz_support::RunScratch scratch;
  CancelFlag = 0;
  static const std::string input = fuzz_support::scratch_path("in.bin");
  if (!fuzz_support::write_input(input, data, size)) return 0;
  const char* path = input.c_str();

  {
    TsReader* ts = ts_source_open(path, kind);
    if (ts != kTsSourceFailed) {
      exercise([ts](uint8_t* d, int32_t n) { return ts_source_read(ts, d, n); },
               [ts](int64_t p, int32_t w) { return ts_source_seek(ts, p, w); }, size);
      ts_source_close(ts);
    }
    PsReader* ps = ps_source_open(path, kind);
    if (ps != kPsSourceFailed) {
      exercise([ps](uint8_t* d, int32_t n) { return ps_source_read(ps, d, n); },
               [ps](int64_t p, int32_t w) { return ps_source_seek(ps, p, w); }, size);
      ps_source_close(ps);
    }
    exercise_in_place(path, kind, size);
  }

  static DecoderReader reader;
  if (decoder_open_source(path, &reader)) {
    for (int i = 0; i < kStartCodesRead && next_start_code(&reader); ++i) {
      int64_t at = reader_tell(&reader);
      get_bits(&reader, 32);
      if (i % 7 == 0) {
        reader_seek(&reader, at, 0);
        skip_bits(&reader, 40);
      }
    }
    reader_seek(&reader, 0, 2);
    get_bits(&reader, 32);
    decoder_close_source(&reader);
  }
  CancelFlag = 0;
  return 0;
}
