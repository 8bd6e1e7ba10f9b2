// MPEG-audio track source: the Layer II stream of a program stream, served frame by frame from
// any sample position.
#pragma once
#include <cstdint>

#include "input/pes.h"
#include "input/stream_reader.h"

struct MpaTrackInfo {
  int64_t total_samples;
  int32_t sample_rate;
  int32_t channels;
};

// Payload bytes of the track not yet delivered.
struct GrowBuffer {
  uint8_t* start;  // owned; null while empty
  uint8_t* read;   // next byte not yet delivered
  int32_t used;
  int32_t capacity;
};

struct MpaSegmentStart {
  int64_t first_stamp;  // PTS of the segment's first packet of the track; -1 until known
  int64_t start_time;   // ticks since the track's start
};

struct MpaTrack {
  int64_t data_end;
  int64_t total_samples;
  int64_t current_sample;
  int64_t frame_grid;  // sample position of the first stamped packet's first frame
  StreamReader* reader;
  int32_t stream_id;
  int32_t sample_rate;
  int32_t channels;
  int32_t segment_count;
  MpaSegmentStart* segments;  // segment_count + 1 entries
  GrowBuffer frame_bytes;
};

struct MpaTrackOps {
  MpaTrack* object;
  void (*close)(MpaTrackOps* ops);
  int64_t (*tell)(MpaTrack* track);
  int64_t (*seek)(MpaTrack* track, int64_t sample);
  int32_t (*read_frame)(MpaTrack* track, uint8_t* dst, int32_t length);
  uint32_t (*peek_header)(MpaTrack* track);
  void (*info)(MpaTrack* track, MpaTrackInfo* info);
};

constexpr int32_t kMpaProbeSize = 0x96800;
constexpr int64_t kMpaSearchLimit = 0x800000;

MpaTrackOps* mpa_source_open(const char* path);

// The operations behind the record.
void mpa_track_close(MpaTrackOps* ops);
int64_t mpa_track_tell(MpaTrack* track);
int64_t mpa_track_seek(MpaTrack* track, int64_t target);
int32_t mpa_track_read_frame(MpaTrack* track, uint8_t* dst, int32_t length);
uint32_t mpa_track_peek_header(MpaTrack* track);
void mpa_track_info(MpaTrack* track, MpaTrackInfo* info);

// Helpers, exposed for their own tests.
int32_t probe_audio_packets(const uint8_t* bytes, int32_t n);
int64_t pts_to_samples(int64_t ticks, int32_t rate);
int64_t samples_to_pts(int64_t samples, int32_t rate);
int32_t count_mpa_frames(const PesAssembler* a);
int32_t read_stream_packet(StreamReader* reader, PesAssembler* a);
void grow_buffer_init(GrowBuffer* b);
void grow_buffer_free(GrowBuffer* b);
int32_t grow_buffer_append(GrowBuffer* b, const uint8_t* bytes, int32_t n);
uint8_t* grow_buffer_find_mpa_sync(GrowBuffer* b);
