// The samples of a picture that decoding writes, for comparing two decodings of one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/picture_store.h"

namespace testing_support {

// Luma, and the chroma the format (1 4:2:0, 2 4:2:2, 3 4:4:4) fills: the rest of the planes
// (the right halves of the chroma planes before interpolation, which unscaled output makes as
// it reads them) holds whatever the plane block held before. Empty for null.
inline std::vector<uint8_t> decoded_samples(const PictureBuffer* p, int32_t chroma_format) {
  if (!p) return {};
  const size_t w = size_t(p->width);
  std::vector<uint8_t> out(p->y, p->y + w * size_t(p->height));
  const size_t cw = chroma_format == 3 ? w : w / 2;
  const int32_t ch = chroma_format == 1 ? p->height / 2 : p->height;
  for (const uint8_t* plane : {p->cb, p->cr})
    for (int32_t r = 0; r < ch; ++r) out.insert(out.end(), plane + r * w, plane + r * w + cw);
  return out;
}

}  // namespace testing_support
