// Feeds arbitrary bytes as a file to the transport-stream source, the program-stream source and
// the decoder's choice of source; every read, seek and start-code search must stay in bounds
// and end. The first byte picks the kind of stream the two sources look for.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/stream_input.h"
#include "platform/hooks.h"

namespace {

// Start codes read through the decoder's source per run, every seventh read twice.
constexpr int kStartCodesRead = 256;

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
