// The eight options of a decoder, in their stored order.
#pragma once

#include <cstdint>

struct DecoderOptions {
  int32_t luma_range;        // 1: 16..235 expanded to full range; 0: samples used as they are
  int32_t reserved;
  int32_t aspect_scaling;    // 0: frames keep the coded picture's width
  int32_t field_order;       // 0 as the stream, 1 top field first, 2 bottom field first
  int32_t cpu_features;      // processor-feature bits
  int32_t idct;              // 0 reference, 1 13-bit integer, other: integer rows and columns
  int32_t forced_matrix;     // 0: the colour matrix follows the stream
  int32_t index_flags;
};
static_assert(sizeof(DecoderOptions) == 8 * 4);
