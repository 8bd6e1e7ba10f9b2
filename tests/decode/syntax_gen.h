// A small writer of MPEG-2 video elementary streams for decoder tests. It chooses, from a
// seed, picture structures, macroblock kinds, motion types, field selects and vectors (every
// vector legal: the prediction never reads outside the reference), and codes intra blocks as
// DC only and predicted blocks as nothing or a DC that the inverse transform turns into one
// exact integer. The decoded pictures then follow from the prediction rules alone, so two
// correct decoders agree on every sample.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace syntax_gen {

// How the frames of a stream are coded.
enum class Structure {
  kFrame,  // frame pictures
  kField,  // every frame as two field pictures
  kMixed,  // frame pictures and field pairs, chosen per frame
};

// Motion types a stream may use, one bit each.
enum MotionTypeBit : unsigned {
  kFrameMotion = 1,   // frame pictures: frame motion
  kFieldMotion = 2,   // frame and field pictures: field motion
  kMotion16x8 = 4,    // field pictures
  kDualPrime = 8,     // P pictures of streams without B pictures
  kAllMotion = 15,
};

struct StreamConfig {
  const char* name;
  uint32_t seed;
  int32_t width;          // displayed size; the coded size is whole macroblocks (pairs of
  int32_t height;         // macroblock rows unless progressive)
  int32_t chroma_format;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  bool progressive;       // progressive_sequence: frame pictures with frame motion only
  Structure structure;
  bool top_field_first;   // the first field of each frame (and top_field_first of frame pictures)
  const char* gops;       // picture types in display order, one group per '|', each from an I
  unsigned motion_types;  // MotionTypeBit set
  bool second_field_p;    // field-pair I frames as an I field and a P field predicted from it
  int32_t skip_percent;   // share of macroblocks left out where a skip is allowed
  int32_t intra_percent;  // share of intra macroblocks in P and B pictures
  int32_t slice_split_percent;  // share of macroblock rows cut into two slices
};

// What the writer used, to check that a configuration covers what it names.
struct Coverage {
  int64_t frame_pictures = 0;
  int64_t field_pictures = 0;
  int64_t bottom_first_pairs = 0;
  int64_t macroblocks = 0;
  int64_t intra = 0;
  int64_t skipped_p = 0;
  int64_t skipped_b = 0;
  int64_t forward_only = 0;
  int64_t backward_only = 0;
  int64_t interpolated = 0;
  int64_t no_motion_p = 0;   // P macroblocks with a pattern and no vector
  int64_t coded_blocks = 0;  // non-intra blocks with a DC
  std::array<int64_t, 5> by_motion{};  // by MotionType value: 1 field, 2 frame, 3 dual prime, 4 16x8
  int64_t from_own_first_field = 0;    // second-field predictions from the first field
  int64_t half_x = 0, half_y = 0;      // vectors with a half-sample component
  int64_t up = 0, down = 0, left = 0, right = 0;
  int64_t at_edge = 0;                 // predictions that touch an edge of the reference
  int64_t escapes = 0;                 // macroblock_escape codes written
  int64_t concealment_vectors = 0;     // intra macroblocks with a concealment vector
  int64_t extended_slice_headers = 0;  // with intra_slice_flag and extra information
};

struct GeneratedStream {
  std::vector<uint8_t> bytes;
  int32_t frames = 0;  // in display order
  Coverage coverage;
};

GeneratedStream generate_stream(const StreamConfig& config);

}  // namespace syntax_gen
