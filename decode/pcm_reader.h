// PCM audio reader: decoded 16-bit samples of a file's MPEG-audio track from any position.
#pragma once
#include <cstdint>
#include <mutex>

#include "decode/audio_track.h"
#include "decode/layer2.h"

// One decoded frame. The block and its samples are one allocation.
struct PcmBlock {
  int64_t first_sample;
  int16_t* samples;  // count x bytes_per_sample bytes, right after the record
  int32_t count;     // 1152, or 0 for the dropped warm-up frame
  int32_t bytes_per_sample;
  PcmBlock* previous;
  PcmBlock* next;
  int32_t capacity;  // bytes of samples the block holds (its count when made)
};

struct PcmCache {
  PcmBlock* first;  // owned list, oldest first
  PcmBlock* last;
  int32_t max_span;
  int32_t keep_span;
  // Blocks let go (dropped from the front, or the whole cache after a jump), owned and linked
  // by next: the next frames decoded take them again, so that a reader allocates blocks only
  // while its cache grows beyond what it held before. Their samples are unaddressable under
  // AddressSanitizer while they wait.
  PcmBlock* spare;
};

constexpr int32_t kPcmMaxSpan = 0x100000;
constexpr int32_t kPcmKeepSpan = 0x40000;
constexpr int32_t kPcmFrameBytes = 2048;

struct AudioReader {
  MpaTrackOps* track;
  PcmCache cache;
  MpaSynthesisState synthesis;
  uint8_t frame_bytes[kPcmFrameBytes];
  int64_t total_samples;
  int32_t sample_rate;
  int32_t channels;
  std::mutex lock;
};

AudioReader* audio_reader_open(const char* path);
void audio_reader_close(AudioReader* reader);
// Writes count x channels x 2 bytes at dst (zeros where nothing can be decoded); returns the
// sample positions delivered.
uint32_t audio_reader_read(AudioReader* reader, int64_t position, void* dst, uint32_t count);

PcmBlock* pcm_block_new(int64_t first_sample, int32_t count, int32_t bytes_per_sample);
void pcm_block_free(PcmBlock* block);
void pcm_cache_init(PcmCache* cache);
// Frees every block, the spare ones too.
void pcm_cache_clear(PcmCache* cache);
// Empties the cache; its blocks become spare ones.
void pcm_cache_let_go(PcmCache* cache);
// A block for count samples of bytes_per_sample bytes from first_sample: a spare one that holds
// them, else a new one (null when memory runs out).
PcmBlock* pcm_cache_new_block(PcmCache* cache, int64_t first_sample, int32_t count, int32_t bytes_per_sample);
void pcm_cache_append(PcmCache* cache, PcmBlock* block);
int32_t pcm_cache_covers(const PcmCache* cache, int64_t position);
int64_t pcm_cache_copy(const PcmCache* cache, int64_t position, uint8_t* dst, int64_t count);
