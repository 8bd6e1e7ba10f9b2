// Layer II decoding of arbitrary frames, and the audio track and PCM reader over an arbitrary
// file: the first byte picks which.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "fuzz/fuzz_support.h"
#include "platform/hooks.h"

namespace {

// Per run: frames decoded from the bytes, and samples asked for at each position of a file.
// Most of a run is the filter bank, whose work is the same for any frame once it is parsed:
// eight frames parse as many kinds of header and allocation as sixteen. A read of 600 samples
// stays within one frame at the start and crosses a frame's end from 3000 on (3456), so the
// reads still take every path of the reader's cache with fewer frames made.
constexpr int kFramesDecoded = 8;
constexpr int32_t kSamplesRead = 600;

void decode_frames(const uint8_t* data, size_t size) {
  MpaSynthesisState state;
  mpa_synth_reset(&state);
  std::vector<int16_t> pcm(2 * kMpaFrameSamples);
  size_t p = 0;
  for (int frames = 0; frames < kFramesDecoded && p + 4 <= size;) {
    // Any word with the sync bits forced, so that most inputs give an accepted header.
    const uint32_t word = 0xFFF80000u | (uint32_t{data[p + 1]} << 16 & 0x70000u) |
                          (uint32_t{data[p + 2]} << 8) | data[p + 3];
    MpaFrameHeader h;
    if (!parse_mpa_header(word, &h)) {
      p += 1;
      continue;
    }
    // Exactly the frame's bytes, fewer when the input ends first (zero-padded to its length).
    std::vector<uint8_t> body(size_t(h.frame_length - 4), 0);
    const size_t have = size - (p + 4) < body.size() ? size - (p + 4) : body.size();
    if (have) std::memcpy(body.data(), data + p + 4, have);
    mpa_decode_frame(&h, body.data(), &state, pcm.data());
    ++frames;
    p += 4 + have;
  }
}

void read_file_audio(const uint8_t* data, size_t size) {
  fuzz_support::RunScratch scratch;
  static const std::string path = fuzz_support::scratch_path("in.mpg");
  if (!fuzz_support::write_input(path, data, size)) return;
  const unsigned char cancel = CancelFlag;
  AudioReader* r = audio_reader_open(path.c_str());
  if (r) {
    static std::vector<int16_t> buf(kSamplesRead * 2);
    const int64_t positions[] = {0, 3000, r->total_samples / 2, 1152 * 3, r->total_samples + 10};
    for (int64_t pos : positions) audio_reader_read(r, pos, buf.data(), kSamplesRead);
    audio_reader_close(r);
  }
  // Reading audio never raises the cancel request.
  if (CancelFlag != cancel) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    read_file_audio(data + 1, size - 1);
  else
    decode_frames(data + 1, size - 1);
  return 0;
}
