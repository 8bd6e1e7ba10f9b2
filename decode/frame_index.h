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
constexpr uint32_t kFirstSliceCode = 0x00000101;
constexpr uint32_t kLastSliceCode = 0x000001AF;

// The one rule for the frame a repeated field adds, shared by both indexes and frame access so
// that frame n is the same picture whichever way it is reached: a picture that repeats its
// first field gives a second frame when that first field has the parity frames are output
// with (the output field order: 1 top field first, 0 bottom field first).
inline bool repeated_field_adds_frame(int32_t repeat_first_field, int32_t top_field_first,
                                      int32_t field_order) {
  return repeat_first_field == 1 && top_field_first == field_order;
}

// Frames a picture adds to the display: 1, or 2 by the rule above.
inline int64_t picture_frame_count(const PictureHeaderInfo& pic, int32_t field_order) {
  if (pic.has_coding_extension &&
      repeated_field_adds_frame(pic.coding.repeat_first_field, pic.coding.top_field_first, field_order))
    return 2;
  return 1;
}

// Coded picture types: I, P, B, and D (MPEG-1 only); 0 and 5 to 7 are forbidden.
enum PictureCodingType : int32_t { kPictureI = 1, kPictureP = 2, kPictureB = 3, kPictureD = 4 };

// Whether a picture's coding type is one its sequence may hold: I, P or B, and D in MPEG-1.
inline bool picture_type_fits_sequence(int32_t type, const SequenceHeaderInfo& seq) {
  return (type >= kPictureI && type <= kPictureB) || (type == kPictureD && !seq.has_sequence_extension);
}

// Whether a picture header that parsed can be decoded under the sequence in force: a picture of
// an MPEG-2 sequence needs its picture coding extension (a header cut short has none), and no
// picture may have a forbidden coding type (damage, as a flipped bit makes it). One that cannot
// is passed over as damage, without a number, by the indexes and by frame access alike, so that
// the frame numbers after it stay those of the pictures whichever way a frame is reached.
inline bool picture_fits_sequence(const PictureHeaderInfo& pic, const SequenceHeaderInfo& seq) {
  return (!seq.has_sequence_extension || pic.has_coding_extension) &&
         picture_type_fits_sequence(pic.picture_coding_type, seq);
}

// Whether a picture is one field of a frame.
inline bool is_field_picture(const PictureHeaderInfo& pic) {
  return pic.has_coding_extension && pic.coding.picture_structure != 3;
}

// 1 with the reader at the next start code that is not a slice's (not consumed), the slices
// before it passed over; 0 at the end of the data.
int32_t next_start_code_after_slices(DecoderReader* d);

// After the slices of a first field: 1 when the next start code beyond its slices is the
// picture header of the field of the other parity, which is then consumed with everything
// before it. Otherwise 0 with the reader back where it stood, so that what follows (a frame
// picture, a field of the same parity: the first field was alone) is read as a picture of its
// own. The second field's header goes to *second when one is given.
int32_t second_field_follows(DecoderReader* d, const int32_t* progressive_sequence,
                             int32_t first_structure, PictureHeaderInfo* second = nullptr);
