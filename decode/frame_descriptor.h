// The display record of one output frame.
#pragma once

#include <cstdint>

struct FrameDescriptor {
  int64_t frame_number;  // in display order
  int32_t picture_coding_type;  // 1 I, 2 P, 3 B, 4 D; the extra frame of a repeated field is 3
  int32_t repeat_first_field;
  int32_t top_field_first;
  int32_t progressive_frame;  // 0, 0 and 1 for the last three without a picture coding extension
  int32_t leading_b;  // non-zero on a B picture decoded between a closed GOP's I picture and
                      // the next reference picture
  int32_t damaged;    // non-zero when the data ended inside the picture, before its last
                      // macroblock: the frame shows what there was, the rest concealed
};
