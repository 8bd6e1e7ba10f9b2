// The frame-index interface: where decoding must start to reach a frame in display order.
// Two indexes implement it: the one computed from the GOP time codes and the GOP index built
// by one pass over the stream (and kept in the index file).
#pragma once

#include <cstdint>

#include "decode/headers.h"

// One frame-index entry. A frame count of 0 means nothing was found.
struct GopEntry {
  int64_t offset;       // reader position where decoding of the group starts
  int64_t first_frame;  // display number of the first frame decoding from offset yields
  int64_t frame_count;  // frames the entry covers
  const SequenceHeaderInfo* sequence;  // header in force; null from the time-code index
};

// lookup (entry to fill, index object, frame number) -> entry; free (index object).
using FrameIndexLookup = GopEntry* (*)(GopEntry* entry, void* index, int64_t n);
using FrameIndexFree = void (*)(void* index);

// Start codes the indexes look at.
constexpr uint32_t kPictureStartCode = 0x00000100;
constexpr uint32_t kSequenceHeaderCode = 0x000001B3;
constexpr uint32_t kSequenceEndCode = 0x000001B7;
constexpr uint32_t kGopStartCode = 0x000001B8;

// Frames a picture adds to the display: 2 when it repeats its first field and that field has
// the parity of the first picture of the file, else 1.
inline int64_t picture_frame_count(const PictureHeaderInfo& pic, int32_t first_top_field_first) {
  if (pic.has_coding_extension && pic.coding.repeat_first_field == 1 &&
      pic.coding.top_field_first == first_top_field_first)
    return 2;
  return 1;
}

// Reads on to the next picture start code and parses that header (everything up to and
// including it is consumed); 1 when it is a field picture, 0 when it is a frame picture, does
// not parse, or the data ends first.
int32_t second_field_follows(DecoderReader* d, const int32_t* progressive_sequence);
