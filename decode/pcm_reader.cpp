// PCM audio reader: decodes the track's frames on demand and keeps them in a cache of
// one-frame blocks.
#include "decode/pcm_reader.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Keeps a block let go for reuse; its samples are unaddressable until it is taken again.
void give_spare(PcmCache* c, PcmBlock* block) {
  ASAN_POISON_MEMORY_REGION(block->samples, static_cast<size_t>(block->capacity));
  block->previous = nullptr;
  block->next = c->spare;
  c->spare = block;
}

// Whether a decoded frame's samples are kept, or only the filter bank's history it leaves.
enum class FrameUse { kSamples, kWarmUp };

// Decodes the next frame of the track into a new block that starts at sample f; null when the
// track's data ends or memory runs out. A warm-up frame's block gets no samples.
PcmBlock* decode_next_block(AudioReader* r, int64_t f, FrameUse use = FrameUse::kSamples) {
  MpaTrackOps* ops = r->track;
  MpaFrameHeader h;
  if (!parse_mpa_header(ops->peek_header(ops->object), &h)) return nullptr;
  if (h.frame_length < 4 || h.frame_length > kPcmFrameBytes) return nullptr;
  PcmBlock* block = pcm_cache_new_block(&r->cache, f, kMpaFrameSamples, r->channels * 2);
  if (!block) return nullptr;
  if (ops->read_frame(ops->object, r->frame_bytes, h.frame_length) < h.frame_length) {
    give_spare(&r->cache, block);
    return nullptr;
  }
  if (use == FrameUse::kWarmUp) {
    mpa_decode_frame_history(&h, r->frame_bytes + 4, &r->synthesis);
  } else if (h.channels == r->channels) {
    mpa_decode_frame(&h, r->frame_bytes + 4, &r->synthesis, block->samples);
  } else {
    // A frame of another channel count than the track's: decoded in its own layout, then
    // fitted to the block (the single channel doubled, or the first of two kept).
    int16_t pcm[2 * kMpaFrameSamples];
    mpa_decode_frame(&h, r->frame_bytes + 4, &r->synthesis, pcm);
    for (int32_t i = 0; i < kMpaFrameSamples; ++i) {
      if (r->channels == 2) {
        block->samples[2 * i] = block->samples[2 * i + 1] = pcm[i];
      } else {
        block->samples[i] = pcm[2 * i];
      }
    }
  }
  return block;
}

}  // namespace

PcmBlock* pcm_block_new(int64_t first_sample, int32_t count, int32_t bytes_per_sample) {
  const int64_t bytes = int64_t{count} * bytes_per_sample;
  if (count < 0 || bytes_per_sample < 0 || bytes > 0x7FFFFFFF - int64_t{sizeof(PcmBlock)}) return nullptr;
  // The samples follow the record, whose size keeps them aligned.
  static_assert(sizeof(PcmBlock) % alignof(int16_t) == 0);
  PcmBlock* b = static_cast<PcmBlock*>(std::malloc(sizeof(PcmBlock) + static_cast<size_t>(bytes)));
  if (!b) return nullptr;
  b->first_sample = first_sample;
  b->samples = reinterpret_cast<int16_t*>(b + 1);
  b->count = count;
  b->bytes_per_sample = bytes_per_sample;
  b->previous = nullptr;
  b->next = nullptr;
  b->capacity = static_cast<int32_t>(bytes);
  return b;
}

void pcm_block_free(PcmBlock* block) {
  if (!block) return;
  ASAN_UNPOISON_MEMORY_REGION(block->samples, static_cast<size_t>(block->capacity));
  std::free(block);
}

void pcm_cache_init(PcmCache* c) {
  c->first = nullptr;
  c->last = nullptr;
  c->max_span = kPcmMaxSpan;
  c->keep_span = kPcmKeepSpan;
  c->spare = nullptr;
}

void pcm_cache_clear(PcmCache* c) {
  pcm_cache_let_go(c);
  while (PcmBlock* b = c->spare) {
    c->spare = b->next;
    pcm_block_free(b);
  }
}

void pcm_cache_let_go(PcmCache* c) {
  PcmBlock* b = c->first;
  while (b) {
    PcmBlock* next = b->next;
    give_spare(c, b);
    b = next;
  }
  c->first = nullptr;
  c->last = nullptr;
}

PcmBlock* pcm_cache_new_block(PcmCache* c, int64_t first_sample, int32_t count, int32_t bytes_per_sample) {
  PcmBlock* b = c->spare;
  if (!b || int64_t{count} * bytes_per_sample > b->capacity || count < 0 || bytes_per_sample < 0)
    return pcm_block_new(first_sample, count, bytes_per_sample);
  c->spare = b->next;
  ASAN_UNPOISON_MEMORY_REGION(b->samples, static_cast<size_t>(b->capacity));
  b->first_sample = first_sample;
  b->count = count;
  b->bytes_per_sample = bytes_per_sample;
  b->previous = nullptr;
  b->next = nullptr;
  return b;
}

void pcm_cache_append(PcmCache* c, PcmBlock* block) {
  block->previous = c->last;
  block->next = nullptr;
  if (c->last) c->last->next = block;
  c->last = block;
  if (!c->first) c->first = block;
  int32_t span = static_cast<int32_t>(c->last->first_sample + c->last->count - c->first->first_sample);
  while (span > c->max_span) {
    const int32_t rest = span - c->first->count;
    if (rest <= c->keep_span) break;
    PcmBlock* old = c->first;
    c->first = old->next;
    c->first->previous = nullptr;
    give_spare(c, old);
    span = rest;
  }
}

int32_t pcm_cache_covers(const PcmCache* c, int64_t p) {
  if (!c->first) return 0;
  return c->first->first_sample <= p && p <= c->last->first_sample + c->last->count;
}

int64_t pcm_cache_copy(const PcmCache* c, int64_t p, uint8_t* dst, int64_t n) {
  const PcmBlock* b = c->first;
  if (!b) return 0;
  const int64_t bps = b->bytes_per_sample;
  int64_t delivered = 0;
  if (p < b->first_sample) {
    const int64_t g = std::min(b->first_sample - p, n);
    std::memset(dst, 0, static_cast<size_t>(g * bps));
    dst += g * bps;
    p += g;
    delivered += g;
    n -= g;
    if (n == 0) return delivered;
  }
  while (b && !(b->first_sample <= p && p < b->first_sample + b->count)) b = b->next;
  while (b) {
    const int64_t off = p - b->first_sample;
    const int64_t avail = b->count - off;
    const uint8_t* src = reinterpret_cast<const uint8_t*>(b->samples) + off * bps;
    if (n > avail) {
      std::memcpy(dst, src, static_cast<size_t>(avail * bps));
      dst += avail * bps;
      delivered += avail;
      p += avail;
      n -= avail;
      b = b->next;
    } else {
      std::memcpy(dst, src, static_cast<size_t>(n * bps));
      delivered += n;
      break;
    }
  }
  return delivered;
}

AudioReader* audio_reader_open(const char* path) {
  AudioReader* r = new (std::nothrow) AudioReader;
  if (!r) return nullptr;
  r->track = mpa_source_open(path);
  if (!r->track) {
    delete r;
    return nullptr;
  }
  MpaTrackInfo info;
  r->track->info(r->track->object, &info);
  r->total_samples = info.total_samples;
  r->sample_rate = info.sample_rate;
  r->channels = info.channels;
  pcm_cache_init(&r->cache);
  mpa_synth_reset(&r->synthesis);
  return r;
}

void audio_reader_close(AudioReader* r) {
  if (!r) return;
  pcm_cache_clear(&r->cache);
  r->track->close(r->track);
  delete r;
}

uint32_t audio_reader_read(AudioReader* r, int64_t p, void* destination, uint32_t count) {
  if (!r || !destination) return 0;
  std::lock_guard<std::mutex> guard(r->lock);
  uint8_t* dst = static_cast<uint8_t*>(destination);
  const int64_t bps = static_cast<int64_t>(r->channels) * 2;
  int64_t n = count;
  int64_t delivered = 0;
  std::memset(dst, 0, static_cast<size_t>(n * bps));
  MpaTrackOps* ops = r->track;
  PcmCache* cache = &r->cache;
  if (!pcm_cache_covers(cache, p)) {
    PcmBlock* block;
    if (ops->tell(ops->object) == p) {
      block = decode_next_block(r, p);
    } else {
      pcm_cache_let_go(cache);
      const int64_t s = ops->seek(ops->object, p);
      mpa_synth_reset(&r->synthesis);
      // From 1152 on the first frame is only the warm-up of the filter bank: its samples are
      // dropped, so they are not made.
      const bool warm_up = p >= kMpaFrameSamples;
      block = decode_next_block(r, s, warm_up ? FrameUse::kWarmUp : FrameUse::kSamples);
      if (block && warm_up) {
        block->first_sample = s + kMpaFrameSamples;
        block->count = 0;
      }
    }
    if (!block) return 0;
    pcm_cache_append(cache, block);
  }
  while (n > 0) {
    const int64_t k = pcm_cache_copy(cache, p, dst, n);
    dst += k * bps;
    delivered += k;
    n -= k;
    p += k;
    if (n == 0) break;
    PcmBlock* block = decode_next_block(r, cache->last->first_sample + cache->last->count);
    if (!block) break;
    pcm_cache_append(cache, block);
  }
  return static_cast<uint32_t>(delivered);
}
