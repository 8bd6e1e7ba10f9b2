// Lines of a plane copied into, or averaged with, the lines of another, at full samples or
// half-way between two source lines: the concealment copies and the prediction runs without
// horizontal interpolation. `lines` lines of `length` bytes, each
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
// Vertical: each line is predicted half-way between its source line and the next one,
// (a + b + 1) >> 1. Average: each destination sample becomes (destination + prediction + 1)
// >> 1. The rounding of the block predictors (motion_comp.h), 16 or 8 samples at a time.
// Helpers of the unchecked pass are unchecked too (a checked one would not be inlined into it).
TARVO_CHECKED_BY_CALLER __attribute__((always_inline)) inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TARVO_CHECKED_BY_CALLER __attribute__((always_inline)) inline __m128i load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

template <bool Vertical, bool Average>
TARVO_CHECKED_BY_CALLER inline void lines_unchecked(uint8_t* dst, const uint8_t* src, int64_t lines,
                                                    int64_t length, int64_t step) {
  for (int64_t k = 0; k < lines; ++k, dst += step, src += step) {
    int64_t i = 0;
    for (; i + 16 <= length; i += 16) {
      __m128i v = load16(src + i);
      if constexpr (Vertical) v = _mm_avg_epu8(v, load16(src + i + step));
      if constexpr (Average) v = _mm_avg_epu8(load16(dst + i), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    }
    for (; i + 8 <= length; i += 8) {
      __m128i v = load8(src + i);
      if constexpr (Vertical) v = _mm_avg_epu8(v, load8(src + i + step));
      if constexpr (Average) v = _mm_avg_epu8(load8(dst + i), v);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), v);
    }
    for (; i < length; ++i) {
      int32_t v = src[i];
      if constexpr (Vertical) v = (v + src[i + step] + 1) >> 1;
      if constexpr (Average) v = (dst[i] + v + 1) >> 1;
      dst[i] = static_cast<uint8_t>(v);
    }
  }
}
#endif

// Whether the lines went in one unchecked pass: only under AddressSanitizer, for more than one
// line, when both spans (the source's with its one line more for a vertical prediction) may
// be touched. Otherwise the caller takes its checked routines.
template <bool Vertical, bool Average>
inline bool lines_in_one_pass(uint8_t* dst, const uint8_t* src, int64_t lines, int64_t length, int64_t step) {
#if defined(__SSE2__)
  if (!kSpanChecksOnly || lines < 2 || length < 1) return false;
  const size_t span = static_cast<size_t>((lines - 1) * step + length);
  const size_t read = span + (Vertical ? static_cast<size_t>(step) : 0);
  if (!span_addressable(dst, span) || !span_addressable(src, read)) return false;
  lines_unchecked<Vertical, Average>(dst, src, lines, length, step);
  return true;
#else
  (void)dst, (void)src, (void)lines, (void)length, (void)step;
  return false;
#endif
}

// The lines copied: in one pass (see above), or with one memcpy each.
inline void copy_lines(uint8_t* dst, const uint8_t* src, int64_t lines, int64_t length, int64_t step) {
  if (lines_in_one_pass<false, false>(dst, src, lines, length, step)) return;
  for (int64_t k = 0; k < lines; ++k) std::memcpy(dst + k * step, src + k * step, static_cast<size_t>(length));
}

}  // namespace sample_lines
