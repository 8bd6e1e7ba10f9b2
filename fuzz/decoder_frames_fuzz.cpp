// Opens arbitrary bytes as a video file and asks for a few frames. The first byte chooses the
// name's extension (elementary, program or transport stream) and the index (time codes or a
// full pass, always in memory); the next four seed the frame numbers asked for.
#include <cstdint>
#include <random>
#include <string>

#include "decode/mpeg2_decoder.h"
#include "fuzz/fuzz_support.h"
#include "platform/hooks.h"

namespace {

// Frames asked for per run: the first two (decoding in order), then two spread over the file
// (seeks through the index). Six frames covered no more than four and made a run a fifth
// dearer.
constexpr int kFramesAsked = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  if (fuzz_support::has_large_pictures(data + 5, size - 5)) return 0;
  fuzz_support::RunScratch scratch;
  CancelFlag = 0;
  static const std::string kPaths[] = {fuzz_support::scratch_path("in.m2v"), fuzz_support::scratch_path("in.mpg"),
                                       fuzz_support::scratch_path("in.ts"), fuzz_support::scratch_path("in.m1v")};
  const std::string& path = kPaths[data[0] & 3];
  if (!fuzz_support::write_input(path, data + 5, size - 5)) return 0;
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = kIndexInMemoryOnly | ((data[0] & 4) ? kIndexNoTimeCodes : 0);
  o.aspect_scaling = (data[0] & 8) ? 0 : 1;
  Mpeg2Decoder* d = decoder_open_with_options(path.c_str(), &o);
  // A sequence header split between transport or program-stream packets escapes the scan of
  // the raw bytes: the size the decoder read is bounded too.
  if (d && (d->sequence.horizontal_size > fuzz_support::kMaxFuzzPictureSide ||
            d->sequence.vertical_size > fuzz_support::kMaxFuzzPictureSide)) {
    decoder_close(d);
    d = nullptr;
  }
  if (d) {
    std::mt19937 rng(uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24);
    const int64_t count = d->frame_count > 0 ? d->frame_count : 1;
    for (int i = 0; i < kFramesAsked; ++i) {
      const int64_t n = (i < 2) ? i : static_cast<int64_t>(rng() % uint32_t(count + 4)) - 2;
      decoder_get_frame(d, n);
      decoder_get_frame_type(d, n + 1);
      decoder_lookup_gop(d, n);
    }
    decoder_close(d);
  }
  CancelFlag = 0;
  return 0;
}
