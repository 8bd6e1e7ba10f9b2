// The small ordered cache of output frames by display frame number.
#pragma once

#include <cstdint>

#include "decode/frame_descriptor.h"
#include "decode/picture_store.h"

struct ScalerSetup;

struct FrameCacheEntry {
  FrameDescriptor frame;
  PictureBuffer* picture;  // the entry holds one reference
  FrameCacheEntry* lower;
  FrameCacheEntry* higher;
  // 1 once the picture has been upsampled and scaled for output. Frames are made ready when
  // they are first asked for, so that those decoded on the way to another one cost nothing.
  int32_t prepared;
  // The scaler in force when the frame was decoded, which makes it ready (null: unscaled
  // output); set by the decoder, which owns it. Cleared once the frame is ready, as the
  // decoder frees a replaced scaler when no frame waits for it any more.
  ScalerSetup* scaler;
};

// The most entries the cache holds (see frame_cache_insert).
constexpr int32_t kFrameCacheMostEntries = 20;

// A doubly linked list in ascending frame-number order.
struct FrameCache {
  FrameCacheEntry* lowest;
  FrameCacheEntry* highest;
  int32_t i_count;  // entries whose picture type is I
  int32_t count;
};

// Adds the frame (one more reference on the picture) and trims the cache: past 5 entries
// while it holds two I frames or more, past 20 in any case. Null when the entry cannot be
// allocated; the cache is then unchanged.
FrameCacheEntry* frame_cache_insert(FrameCache* cache, PictureBuffer* picture,
                                    const FrameDescriptor* frame);
// Whether a cached frame not yet made ready waits for that scaler.
bool frame_cache_awaits_scaler(const FrameCache* cache, const ScalerSetup* scaler);
// The entry of that frame number, or null.
FrameCacheEntry* frame_cache_find(const FrameCache* cache, int64_t frame_number);
// Removes the lowest-numbered entry; an empty cache stays empty.
void frame_cache_evict_lowest(FrameCache* cache);
void frame_cache_clear(FrameCache* cache);
