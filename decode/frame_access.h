// Frame access in display order: any frame of an open decoder by its number, from the frame
// cache, by decoding on from the current position, or from the start of the group of pictures
// that the frame index names; the frame types of the cut-point rules; the GOP lookup of the
// Select I-Frame dialog.
#pragma once

#include <cstdint>

#include "decode/decoder.h"
#include "decode/frame_cache.h"
#include "decode/frame_index.h"

// The cache entry of frame n, or null when it cannot be produced. The entry belongs to the
// cache: it stays valid until the cache evicts it (a later request may) or is cleared (a
// request that seeks does). Takes the decoder lock.
FrameCacheEntry* decoder_get_frame(Mpeg2Decoder* decoder, int64_t n);
// 1 I, 2 P, 3 B, 4 a B-typed frame that leads a closed GOP (and an MPEG-1 D picture), 0 when
// frame n cannot be produced.
int32_t decoder_get_frame_type(Mpeg2Decoder* decoder, int64_t n);
// The current GOP entry after filling it by the index lookup for n when n is not reached by
// decoding on. Nothing is decoded; the reader is left where it stood.
GopEntry decoder_lookup_gop(Mpeg2Decoder* decoder, int64_t n);
// 0 when frame n is reached by decoding on from the current position, else 1.
int32_t needs_index_seek(const Mpeg2Decoder* decoder, int64_t n);

// Handlers of the start codes met while decoding on; each returns the entry of frame n when it
// outputs that frame, else null.
FrameCacheEntry* on_sequence_header(Mpeg2Decoder* decoder, int64_t n);
FrameCacheEntry* on_gop_header(Mpeg2Decoder* decoder, int64_t n);
FrameCacheEntry* on_picture(Mpeg2Decoder* decoder, int64_t n);
FrameCacheEntry* rotate_references(Mpeg2Decoder* decoder, int64_t n);
FrameCacheEntry* output_b_picture(Mpeg2Decoder* decoder, int64_t n);
FrameCacheEntry* flush_backward_reference(Mpeg2Decoder* decoder, int64_t n);
FrameCacheEntry* drop_forward_reference(Mpeg2Decoder* decoder);
// Decodes the second field of a field pair into the current picture when it follows; how its
// slices ended (kSlicesCutOffByEnd also when the data ends before the second field).
int32_t decode_second_field(Mpeg2Decoder* decoder);
// Puts the decoded picture in the cache under the descriptor, not yet made ready for output;
// the cache entry, or null when it cannot be made.
FrameCacheEntry* output_picture(Mpeg2Decoder* decoder, PictureBuffer* picture, const FrameDescriptor* frame);
// Makes a cached frame ready for output, once: upsamples its picture's chroma in place and
// scales it to the output size with the scaler it was decoded under (the entry's); without a
// scaler the chroma rows are left to the conversion to make as it reads them
// (picture_defer_interpolation).
void prepare_frame(Mpeg2Decoder* decoder, FrameCacheEntry* entry);
// Frees the scalers kept for cached frames after a change of picture size; for a decoder
// whose cache has been cleared (closing it).
void free_retired_scalers(Mpeg2Decoder* decoder);
