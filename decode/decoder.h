// The decoder of one open video file: its reader, the headers in force, the frame index, the
// reference pictures, the options, the output geometry, the frame cache and the lock; made by
// decoder_open and freed by decoder_close. Frame access is in decode/frame_access.h.
#pragma once

#include <cstdint>
#include <mutex>

#include "decode/decoder_options.h"
#include "decode/frame_cache.h"
#include "decode/frame_descriptor.h"
#include "decode/frame_index.h"
#include "decode/headers.h"
#include "decode/headers_in_force.h"
#include "decode/motion_comp.h"
#include "decode/output_convert.h"
#include "decode/picture_store.h"
#include "decode/scaler.h"
#include "decode/work_area.h"
#include "input/decoder_reader.h"

// As many replaced scalers as the frame cache holds frames, each of which may wait for one.
constexpr int32_t kRetiredScalerSlots = kFrameCacheMostEntries;

struct Mpeg2Decoder {
  // The bit reader with its input buffer, the input path and the source operations; its
  // input size is the size every frame index is bound to.
  DecoderReader reader;
  SequenceHeaderInfo sequence;  // in force
  PictureHeaderInfo picture;    // being decoded
  int32_t progressive_sequence;  // 1 for MPEG-1; handed to the header parser and the indexes

  // The frame index: a TimeCodeIndex or a GopIndex with its lookup and free operations.
  void* index;
  FrameIndexLookup index_lookup;
  FrameIndexFree index_free;
  // The entry of the last lookup; its first frame and count then follow the I pictures that
  // decoding outputs.
  GopEntry gop;

  // Forward reference, backward reference, current picture: the reference array of the slice
  // decoder. A non-null forward or backward pointer owns one reference (the forward pointer
  // may, for one B picture, alias the backward one and own nothing).
  ReferenceSet references;
  DecoderWorkArea* work;  // points at work_area below

  DecoderOptions options;
  int32_t leading_b;              // 0 none, 1 closed GOP header read, 2 its I picture is newest
  int32_t first_top_field_first;  // of the first picture found at open
  int32_t field_order;            // output field order: 1 top field first, 0 bottom field first
  ScalerSetup* scaler;            // null when no scaling is done
  // Scalers replaced by a change of picture size while frames decoded under them wait in the
  // cache, not yet made ready: each such frame is scaled by its own scaler when first asked
  // for. A slot is freed as soon as no cached frame waits for its scaler.
  ScalerSetup* retired_scalers[kRetiredScalerSlots];
  OutputParams output;

  // previous: the reference picture being output at a rotation; current: the picture being
  // decoded; next: the held backward reference, whose frame number is also the next display
  // number to give.
  FrameDescriptor previous_frame;
  FrameDescriptor current_frame;
  FrameDescriptor next_frame;
  FrameCache cache;
  // Where decoding from an index entry last started, and what an earlier decoding from such a
  // start found: that the data ran out before frame `end` (a damaged group can give fewer
  // frames than the index counts). A later request from `end` on that the index puts in the
  // same entry then gets its answer, no frame, without decoding the whole group again.
  struct DecodingStart {
    int64_t offset;
    SequenceHeaderInfo sequence;  // in force when decoding began
    int32_t progressive_sequence;
  };
  DecodingStart decoding_start;
  struct DecodingEnd {
    bool known;
    DecodingStart start;
    int64_t end;  // no frame from here on
  };
  DecodingEnd decoding_end;
  // The headers in force at the positions where decoding of index entries began, and at the
  // groups passed on the way there: an entry is decoded under them however it was reached.
  HeaderHistory header_history;

  FrameConvertFn convert;          // RGB24 frame converter
  ChromaUpsampleFn upsample[2];    // by progressive_frame: 0 interlaced, 1 progressive
  // One reference: the black picture last given to a picture that nothing was decoded into,
  // whose samples the next such picture of its size shares.
  PictureBuffer* black;
  int32_t black_chroma_format;

  int64_t frame_count;  // frames 0 .. frame_count - 1 can be asked for
  uint32_t frame_rate_numerator;
  uint32_t frame_rate_denominator;
  int32_t output_width;   // fixed at open: every frame handed out has this size
  int32_t output_height;

  std::recursive_mutex lock;  // taken around every frame request and GOP lookup
  DecoderWorkArea work_area;  // 16-byte aligned
};

// Opens the video of a file with the default options; null on any failure or when the cancel
// request is set.
Mpeg2Decoder* decoder_open(const char* path);
// The same with the given options in place of the defaults (the output field order is still
// forced to 0 for a stream that is not interlaced MPEG-2).
Mpeg2Decoder* decoder_open_with_options(const char* path, const DecoderOptions* options);
// 1, or 0 for null.
int32_t decoder_close(Mpeg2Decoder* decoder);

// Whether the decoder opens files of this name (by extension, without regard to case).
bool has_accepted_extension(const char* path);
// The extensions, ending with an empty string.
extern const char* const kAcceptedExtensions[];

// The furthest byte before which the first sequence header and the first picture must begin.
constexpr int64_t kHeaderSearchLimit = 0x800000;

// Set-up steps of open, some used again by frame access.
void init_decoder_options(DecoderOptions* options);
void resolve_field_order(Mpeg2Decoder* decoder);
void select_idct(DecoderWorkArea* wa, const DecoderOptions* options);
void select_motion_compensation(DecoderWorkArea* wa);
void select_block_writer(DecoderWorkArea* wa);
void select_matrix_scaler(DecoderWorkArea* wa);
void select_chroma_upsamplers(Mpeg2Decoder* decoder, int32_t chroma_format);
void select_frame_converters(Mpeg2Decoder* decoder, int32_t chroma_format);
void copy_output_size(const ScalerSetup* scaler, OutputParams* output);
void apply_sequence_parameters(const SequenceHeaderInfo* sequence, DecoderWorkArea* wa);
void apply_picture_parameters(const PictureHeaderInfo* picture, DecoderWorkArea* wa);
// The three descriptors cleared, the previous and the next frame number set to the current
// entry's first frame - 1 (-2 at open, where that first frame is -1).
void reset_frame_counters(Mpeg2Decoder* decoder);
