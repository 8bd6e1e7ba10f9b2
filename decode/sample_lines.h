// Full-sample lines of a plane copied into, or averaged with, the lines of another: the
// concealment copies and full-sample prediction runs. `lines` lines of `length` bytes, each
// `step` bytes after the one before, in both planes. Under AddressSanitizer a call to memcpy
// or to a block predictor checks its ranges or every load each time, which for thousands of
// short lines costs more than the work: there the lines go in one pass without checks after
// one check of the span of each plane (platform/address_checks.h), and through the checked
// routines when some byte of a span may not be touched.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/address_checks.h"

namespace sample_lines {

#if defined(__SSE2__)
// Average: each destination sample becomes (destination + source + 1) >> 1.
template <bool Average>
TARVO_CHECKED_BY_CALLER inline void lines_unchecked(uint8_t* dst, const uint8_t* src, int64_t lines,
                                                    int64_t length, int64_t step) {
  for (int64_t k = 0; k < lines; ++k, dst += step, src += step) {
    int64_t i = 0;
    for (; i + 16 <= length; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      if constexpr (Average) v = _mm_avg_epu8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    }
    for (; i + 8 <= length; i += 8) {
      __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
      if constexpr (Average) v = _mm_avg_epu8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + i)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), v);
    }
    for (; i < length; ++i) dst[i] = Average ? static_cast<uint8_t>((dst[i] + src[i] + 1) >> 1) : src[i];
  }
}
#endif

// Whether the lines went in one unchecked pass: only under AddressSanitizer, for more than one
// line, when both spans may be touched. Otherwise the caller takes its checked routines.
template <bool Average>
inline bool lines_in_one_pass(uint8_t* dst, const uint8_t* src, int64_t lines, int64_t length, int64_t step) {
#if defined(__SSE2__)
  if (!kSpanChecksOnly || lines < 2 || length < 1) return false;
  const size_t span = static_cast<size_t>((lines - 1) * step + length);
  if (!span_addressable(dst, span) || !span_addressable(src, span)) return false;
  lines_unchecked<Average>(dst, src, lines, length, step);
  return true;
#else
  (void)dst, (void)src, (void)lines, (void)length, (void)step;
  return false;
#endif
}

// The lines copied: in one pass (see above), or with one memcpy each.
inline void copy_lines(uint8_t* dst, const uint8_t* src, int64_t lines, int64_t length, int64_t step) {
  if (lines_in_one_pass<false>(dst, src, lines, length, step)) return;
  for (int64_t k = 0; k < lines; ++k) std::memcpy(dst + k * step, src + k * step, static_cast<size_t>(length));
}

}  // namespace sample_lines
