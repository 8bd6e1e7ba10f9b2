/*
 * Keeps output frames in a doubly linked list in ascending frame-number order, each entry holding
 * one reference on its picture. Insertion links the new entry in by number, then trims the lowest
 * entries while sparing the new one; lookups walk down from the highest.
 */
#include "decode/frame_cache.h"

#include <cstdlib>

namespace {

// Fixes lowest/highest when e sits at an end, and keeps count and i_count in step with
// frame_cache_insert.
void remove_entry(FrameCache* cache, FrameCacheEntry* e) {
  if (e->lower)
    e->lower->higher = e->higher;
  else
    cache->lowest = e->higher;
  if (e->higher)
    e->higher->lower = e->lower;
  else
    cache->highest = e->lower;
  --cache->count;
  if (e->frame.picture_coding_type == 1) --cache->i_count;
  if (e->picture) picture_release(e->picture);
  std::free(e);
}

// The lowest entry other than keep: a frame inserted below the others must not be freed
// before it is handed back.
void evict_lowest_but(FrameCache* cache, FrameCacheEntry* keep) {
  FrameCacheEntry* e = cache->lowest;
  // If keep is the only entry, nothing is removed.
  if (e == keep) e = e->higher;
  if (e) remove_entry(cache, e);
}

}  // namespace

FrameCacheEntry* frame_cache_insert(FrameCache* cache, PictureBuffer* picture,
                                    const FrameDescriptor* frame) {
  // calloc leaves prepared at 0 and scaler null.
  auto* e = static_cast<FrameCacheEntry*>(std::calloc(1, sizeof(FrameCacheEntry)));
  if (!e) return nullptr;
  e->frame = *frame;
  e->picture = picture;
  if (picture) ++picture->reference_count;
  if (frame->picture_coding_type == 1) ++cache->i_count;
  ++cache->count;
  // Above the highest entry with a smaller number, so equal numbers stay above the new one.
  FrameCacheEntry* below = cache->highest;
  while (below && below->frame.frame_number >= frame->frame_number) below = below->lower;
  e->lower = below;
  // With no smaller-numbered entry, e goes first: its higher is the old lowest.
  e->higher = below ? below->higher : cache->lowest;
  if (below)
    below->higher = e;
  else
    cache->lowest = e;
  if (e->higher)
    e->higher->lower = e;
  else
    cache->highest = e;
  if (cache->count > 5 && cache->i_count > 1) evict_lowest_but(cache, e);
  if (cache->count > kFrameCacheMostEntries) evict_lowest_but(cache, e);
  return e;
}

FrameCacheEntry* frame_cache_find(const FrameCache* cache, int64_t frame_number) {
  // An empty cache skips this check, and the loop returns null.
  if (cache->highest && (cache->highest->frame.frame_number < frame_number ||
                         cache->lowest->frame.frame_number > frame_number))
    return nullptr;
  for (FrameCacheEntry* e = cache->highest; e; e = e->lower)
    if (e->frame.frame_number == frame_number) return e;
  return nullptr;
}

bool frame_cache_awaits_scaler(const FrameCache* cache, const ScalerSetup* scaler) {
  for (const FrameCacheEntry* e = cache->lowest; e; e = e->higher)
    if (!e->prepared && e->scaler == scaler) return true;
  return false;
}

void frame_cache_evict_lowest(FrameCache* cache) {
  if (cache->lowest) remove_entry(cache, cache->lowest);
}

void frame_cache_clear(FrameCache* cache) {
  while (cache->lowest) frame_cache_evict_lowest(cache);
}
