// Frame index computed from the time codes of the GOP headers: no pass over the file, a few
// GOPs read at open, and per lookup a search between the GOPs already read around the frame
// (none for a GOP read before), aimed where the frame lies at a steady bit rate.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/frame_index.h"
#include "decode/headers.h"
#include "input/decoder_reader.h"

// Where the GOP after one that was read begins: its headers were met at the end of that read.
struct TcFollower {
  int64_t first_frame = 0;  // the frame after the GOP read: the next GOP's first by its count
  int64_t position = -1;    // its sequence header when one leads it, else its GOP header; -1 none
  int64_t frames = 0;       // the GOP read's own count, a guess of the next one's
};

struct TimeCodeIndex {
  DecoderReader* decoder;  // the reader it moves
  uint32_t frame_rate_numerator;
  uint32_t frame_rate_denominator;
  int64_t base;  // time-code frame number of the first GOP plus its open-GOP leading pictures
  int32_t field_order;  // output field order: which repeated fields add a frame
  const int32_t* progressive_sequence;
  const SequenceHeaderInfo* sequence;  // in force, outlives the index
  // The GOPs read so far under the final base, in ascending first frame (and so file) order:
  // a lookup answers from here without reading, and searches only between the known GOPs
  // around its frame.
  std::vector<GopEntry> known;
  // For the GOPs read so far, where the GOP after each begins, in ascending first frame: a
  // lookup of a frame there reads that GOP before any search, so that a walk from group to
  // group reads each group once.
  std::vector<TcFollower> followers;
};

struct GopTimeCode {
  int32_t drop_frame_flag;
  int32_t time_code_hours;
  int32_t time_code_minutes;
  int32_t marker_bit;
  int32_t time_code_seconds;
  int32_t time_code_pictures;
};

// Frame rate of a frame_rate_code (0..15); codes without a rate give 0/1.
void frame_rate_of_code(int32_t frame_rate_code, uint32_t* numerator, uint32_t* denominator);

// New index over the reader with the rate of the sequence (times the extension's factors);
// null when it cannot be allocated.
TimeCodeIndex* tc_index_new(DecoderReader* d, const SequenceHeaderInfo* seq,
                            const int32_t* progressive_sequence, int32_t field_order);
void tc_index_free(void* index);

// Frame count of the first usable GOP at or after the reader's position, the entry filled;
// 0 with the entry all zero when no GOP header follows or the GOP is unusable.
int64_t read_gop_frames(TimeCodeIndex* index, GopEntry* entry);
// Total frame count, or -1 when the time codes cannot serve; sets the base.
int64_t tc_index_total_frames(TimeCodeIndex* index);
// 1 when eight GOPs sampled across the file run in order and within the total.
int32_t tc_index_validate(TimeCodeIndex* index, int64_t total);
// The entry of the GOP holding frame n, or the all-zero entry.
GopEntry* tc_index_lookup(GopEntry* entry, void* index, int64_t n);
// Adds a usable GOP read under the final base to the known GOPs (nothing when it is known
// already, when it breaks their order or when memory runs out).
void tc_index_remember(TimeCodeIndex* index, const GopEntry& entry);
// Adds where the GOP after a usable one read begins (nothing when it is there already or
// memory runs out).
void tc_index_remember_follower(TimeCodeIndex* index, const TcFollower& follower);
// The GOP after a GOP read that would hold frame n by its predecessor's count, or null.
const TcFollower* tc_index_follower(const TimeCodeIndex* index, int64_t n);
// The known GOP holding frame n, or null.
const GopEntry* tc_index_known(const TimeCodeIndex* index, int64_t n);

// Reads the 25-bit time code of a GOP header; 1.
int32_t parse_gop_time_code(DecoderReader* d, GopTimeCode* tc);
// Frame number of a time code at an integer rate, drop-frame counted when flagged.
int64_t time_code_to_frames(const GopTimeCode* tc, uint32_t frames_per_second);
// 1 with the reader at a GOP header start code (not consumed), 0 at the end of the data.
int32_t next_gop_header(DecoderReader* d);
// 1 with the reader at the last GOP header of the file; 0 when the whole file had to be
// scanned (the reader then stands at the last GOP header found, or at the start).
int32_t seek_last_gop(DecoderReader* d);
