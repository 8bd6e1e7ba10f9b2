// First pass of an editor cut: copies the marked ranges of the open program stream, group of
// pictures by group of pictures and widened to whole packs, into the temporary file, and
// rebases the clock references and presentation time stamps so that the copy's time starts
// where the input's first group starts and runs on without gaps from range to range.
#pragma once

#include <cstdint>

// One marked range of the editor: IN and OUT as a time and as the chosen I-frame.
struct TimeRange {
  uint32_t InHours;
  uint32_t InMinutes;
  uint32_t InSeconds;
  uint32_t InMilliseconds;
  int64_t InFrame;
  uint32_t OutHours;
  uint32_t OutMinutes;
  uint32_t OutSeconds;
  uint32_t OutMilliseconds;
  int64_t OutFrame;
};

constexpr int32_t kMaxRanges = 100;
// The marked ranges; indexes 0 .. RangeCount - 1 are complete.
extern TimeRange Ranges[kMaxRanges];
extern int32_t RangeCount;

// Size of the chunk buffer and of the largest backward pack-search window.
constexpr int32_t kChunkBufferSize = 20971520;

struct RangeCopyState {
  char source_path[600];
  char destination_path[600];
  int32_t source;        // input descriptor, -1 when closed
  int32_t destination;   // temporary file descriptor, -1 when closed
  uint8_t* chunk_buffer; // kChunkBufferSize bytes
  int64_t range_start;
  int64_t range_end;
  int64_t chunk_first_frame;
  int64_t chunk_next_frame;
  int64_t chunk_start;
  int64_t chunk_end;
  int64_t chunk_length;
  int32_t scan;
  uint64_t scr_sample;
  uint64_t video_pts_sample;
  uint64_t audio_pts_sample;
  int64_t scr_offset;
  int64_t video_pts_offset;
  int64_t audio_pts_offset;
  const uint8_t* bits;
  int64_t bit_position;
  uint8_t pts_lead_byte;
  // Bounds kept beside the record: the input's size, the bytes of the current piece in the
  // buffer, and whether the current group is the last one the copy may take.
  int64_t source_size;
  int64_t piece_start;
  int32_t piece_length;
  bool range_done;
  // The joins between ranges: the video bytes of the current chunk outside
  // [video_keep_from, video_keep_to) belong to pictures outside the range and become zero
  // stuffing; output_offset counts the bytes written so far.
  int64_t video_keep_from;
  int64_t video_keep_to;
  int64_t output_offset;
  // Where the last piece written ended in the input, and that piece's last pack header.
  int64_t last_chunk_end;
  uint8_t last_pack_header[14];
};

extern RangeCopyState RangeCopy;

// Arms the first pass for the file named by InputFilePath. Returns 0.
int32_t prepare_range_copy();
// Copies every completed range into TempFilePath. 0 when the input is a transport stream
// (the caller warns), 1 for every other outcome, also after a cancel or a failure.
int32_t copy_ranges_to_temp();
// 1 after a copy or a cancel, 0 for a transport stream, 101 when the destination cannot be
// created, 102 when the source is shorter than 4 bytes or unreadable, 103 for an input that
// does not begin with a pack start code.
int32_t copy_program_stream_ranges(const char* source_path, const char* destination_path);
void close_range_copy();
int32_t copy_rebased_gops(const char* destination_path);

void sample_chunk_stamps(int64_t frame);
// Where the headers that lead the group at `position` begin: the sequence header, its
// extensions and user data right before a group-of-pictures or picture header there.
int64_t group_header_start(int64_t position);
// Zeroes the video payload bytes of the piece in the buffer outside the keep window.
void blank_video_outside_keep();
void rebase_chunk_dts(int64_t offset);
void rebase_chunk_stamps();
void locate_gop_chunk(int64_t frame);
void read_gop_chunk();
void write_gop_chunk();
bool find_chunk_pack();
bool find_chunk_video_pts();
bool find_chunk_audio_pts();
uint64_t read_chunk_scr();
void write_chunk_scr(uint64_t v);
uint64_t read_chunk_pts();
void write_chunk_pts(uint64_t v);
int64_t find_pack_start_before(int64_t position);
uint32_t extract_byte_bits(uint8_t byte, int32_t highest_bit, int32_t n);
uint32_t chunk_peek_bits(int32_t n);
uint32_t chunk_read_bits(int32_t n);
