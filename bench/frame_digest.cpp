// Prints a digest of every decoded picture (its three planes, in decoding order, through the
// slice layer) and of every frame as the editor reads it (24-bit RGB at display size through
// the media handle, in display order), one line each. Two builds that print the same lines
// decode and convert those files identically; bench/compare_frames.sh runs it before and
// after a change.
//
//   bench_frame_digest [--planes-only | --rgb-only] FILE...
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/slice_loop.h"
#include "cut/media_handle.h"
#include "platform/hooks.h"

namespace {

// 64-bit FNV-1a over 8-byte words, then the tail bytes.
uint64_t digest(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  constexpr uint64_t kPrime = 1099511628211ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * kPrime;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * kPrime;
  return h;
}

void planes(const std::string& path) {
  int64_t n = 0;
  bench_slices::decode_all(path, idct_int_rows_cols, [&](const PictureBuffer* p, int32_t type, int32_t chroma) {
    // Luma whole; of the chroma planes only what the chroma format fills.
    const size_t w = static_cast<size_t>(p->width);
    uint64_t h = digest(p->y, w * p->height);
    const size_t cw = chroma == 3 ? w : w / 2;
    const int32_t ch = chroma == 1 ? p->height / 2 : p->height;
    for (const uint8_t* plane : {p->cb, p->cr})
      for (int32_t r = 0; r < ch; ++r) h = digest(plane + r * w, cw, h);
    std::printf("%s planes %lld type %d %016llx\n", path.c_str(), static_cast<long long>(n++), type,
                static_cast<unsigned long long>(h));
  }, true);
}

void rgb(const std::string& path) {
  MediaHandle* handle = nullptr;
  // A refused file (an MPEG-1 system stream) leaves the cancel flag raised for the next open.
  CancelFlag = 0;
  if (media_open(path.c_str(), &handle) != 0) {
    std::printf("%s rgb open failed\n", path.c_str());
    return;
  }
  VideoInfo info{};
  info.size = kVideoInfoSize;
  if (media_get_info(handle, kMediaVideo, &info) != 0) {
    std::printf("%s rgb no video\n", path.c_str());
    media_close(handle);
    return;
  }
  std::vector<uint8_t> pixels(size_t(3) * info.width * info.height);
  for (int64_t f = 0; f < info.frame_count; ++f) {
    FrameRequest r{kFrameRequestSize, f, pixels.data(), static_cast<int32_t>(3 * info.width)};
    const int32_t rc = media_read(handle, kMediaVideo, &r);
    std::printf("%s rgb %lld %ux%u rc %d %016llx\n", path.c_str(), static_cast<long long>(f),
                info.width, info.height, rc,
                static_cast<unsigned long long>(rc == 0 ? digest(pixels.data(), pixels.size()) : 0));
  }
  media_close(handle);
}

}  // namespace

int main(int argc, char** argv) {
  bool do_planes = true, do_rgb = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--planes-only")) {
      do_rgb = false;
      continue;
    }
    if (!std::strcmp(argv[i], "--rgb-only")) {
      do_planes = false;
      continue;
    }
    if (do_planes) planes(argv[i]);
    if (do_rgb) rgb(argv[i]);
  }
  return 0;
}
