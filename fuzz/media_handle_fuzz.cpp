// The media handle over arbitrary bytes: the first 4 bytes choose a frame and a sample
// position, the rest is the input file. Opens it (index in memory or in the file beside it),
// asks for everything the handle reports and reads a few frames and samples.
#include <cstdint>
#include <string>
#include <vector>

#include "cut/media_handle.h"
#include "fuzz/fuzz_support.h"
#include "platform/hooks.h"

namespace {

// The widest output of a picture within the fuzzing bound: shown at 2.21:1.
constexpr int64_t kWidestOutput = fuzz_support::kMaxFuzzPictureSide * 221 / 100 + 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  if (fuzz_support::has_large_pictures(data + 4, size - 4)) return 0;
  fuzz_support::RunScratch scratch;
  CancelFlag = 0;
  static const std::string in = fuzz_support::scratch_path("in.mpg");
  const int64_t frame = data[0] | data[1] << 8;
  const int64_t position = int64_t{data[2] | data[3] << 8} * 97;
  if (!fuzz_support::write_input(in, data + 4, size - 4)) return 0;
  MediaHandle* h = nullptr;
  if (media_open(in.c_str(), &h) == 0) {
    MediaCaps caps{kMediaCapsSize, 0};
    media_get_caps(h, &caps);
    VideoInfo info{};
    info.size = kVideoInfoSize;
    // A sequence header split between packets escapes the scan of the raw bytes: the frames
    // are read only when the output size is one a picture within the bound gives (widest at
    // 2.21:1).
    if (media_get_info(h, kMediaVideo, &info) == 0 && info.width > 0 && info.height > 0 &&
        info.width <= kWidestOutput && info.height <= fuzz_support::kMaxFuzzPictureSide) {
      std::vector<uint8_t> pixels(size_t(3) * info.width * info.height);
      for (int64_t n : {frame, frame + 1, int64_t{0}}) {
        FrameRequest r{kFrameRequestSize, n, pixels.data(), static_cast<int32_t>(3 * info.width)};
        media_read(h, kMediaVideo, &r);
        FrameTypeQuery q{kFrameTypeQuerySize, n, 0};
        media_get_frame_type(h, &q);
      }
    }
    AudioInfo ainfo{};
    ainfo.size = kAudioInfoSize;
    if (media_get_info(h, kMediaAudio, &ainfo) == 0 && ainfo.channels >= 1 && ainfo.channels <= 2) {
      std::vector<int16_t> samples(size_t(3000) * ainfo.channels);
      AudioRequest r{kAudioRequestSize, position, 3000, 0, 0, samples.data()};
      media_read(h, kMediaAudio, &r);
    }
    media_close(h);
  }
  CancelFlag = 0;
  return 0;
}
