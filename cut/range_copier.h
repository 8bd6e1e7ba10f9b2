// First pass of an editor cut: copies the marked ranges of the open program stream, group of
// pictures by group of pictures and widened to whole packs, into the temporary file, and
// rebases the clock references and presentation time stamps so that the copy's time starts
// where the input's first group starts and runs on without gaps from range to range.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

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

// The two files of the copy.
struct CopyFiles {
  char source_path[PATH_MAX];
  char destination_path[PATH_MAX];
  int32_t source;        // input descriptor, -1 when closed
  int32_t destination;   // temporary file descriptor, -1 when closed
  int64_t source_size;
  int64_t output_offset;  // bytes written so far
};

// The chunk being copied: one group of pictures widened to whole packs, read in pieces of at
// most kChunkBufferSize bytes that each end at a pack start.
struct ChunkWindow {
  uint8_t* buffer;  // kChunkBufferSize bytes
  int64_t first_frame;
  int64_t next_frame;  // first frame of the group after it
  int64_t start;       // pack start that begins the chunk in the input
  int64_t end;         // pack start (or the input's end) that ends it
  int64_t length;
  int64_t piece_start;
  int32_t piece_length;
  // Video bytes outside [keep_from, keep_to) (input offsets) belong to pictures outside the
  // range and become zero stuffing.
  int64_t keep_from;
  int64_t keep_to;
  // Packs in [skip_from, skip_to) (input offsets) lead the next group and are left out.
  int64_t skip_from;
  int64_t skip_to;
  // Video bytes in [drop_from, drop_to) (input offsets) are the leading pictures of the range's
  // open first group, which predict from a picture the copy does not hold: they become zero
  // stuffing, and the I picture that begins at first_picture is decoded decode_delay (90 kHz)
  // later, in the place of the first of them.
  int64_t drop_from;
  int64_t drop_to;
  int64_t first_picture;
  int64_t decode_delay;
  bool first_of_range;
  bool last_of_range;
};

// Time of the copy: every stamp of a range is lowered by the same offset (90 kHz ticks), so
// pictures and sound keep their distance; clock references never go back.
struct StampRebase {
  int64_t offset;
  uint64_t last_scr;  // 27 MHz, the last clock reference written
  int64_t last_pack_at;  // output offset of the pack header that holds it
  bool scr_written;
};

// The range being copied and the joins between ranges.
struct RangeJoins {
  int64_t range_start;
  int64_t range_end;
  uint64_t video_in;   // presentation time of the range's first picture (input time)
  uint64_t video_out;  // where its video ends: the next group's first picture, or the end
  bool has_times;
  int64_t last_chunk_end;        // where the last piece written ended in the input
  uint8_t last_pack_header[14];  // the last pack header written (rebased)
  int32_t last_pack_header_length;
  int32_t ranges_written;
};

// The streams taken by time whose units could not be read (slots of cut/track_units.h): they
// are left out of the copy, and the editor says so.
struct LeftOutTracks {
  uint64_t bits[2];  // bit s of bits[s / 64] for slot s
};

// How the last copy ended. Every outcome but kRangeCopyDone leaves no temporary file behind:
// the copy stops at its first failure and removes what it made.
enum RangeCopyStatus : int32_t {
  kRangeCopyDone = 0,
  kRangeCopyCancelled,          // the cancel request stopped it
  kRangeCopyTransportStream,    // the input is a transport stream; nothing was copied
  kRangeCopyNotCreated,         // the temporary file could not be created (or already exists)
  kRangeCopyInputUnreadable,    // the input could not be opened or read
  kRangeCopyInputNotRegular,    // the input is not a regular file (a FIFO, a device, a folder)
  kRangeCopyNotProgramStream,   // the input does not begin with a pack start code
  kRangeCopyWriteFailed,        // writing the temporary file failed
  kRangeCopyInputChanged,       // the input became shorter while it was copied
  kRangeCopyNoBuffer,           // the chunk buffer could not be had
};

struct RangeCopyOutcome {
  RangeCopyStatus status;
  int32_t error;  // the system's error number behind the failure, 0 when there is none
};

struct RangeCopyState {
  CopyFiles files;
  ChunkWindow chunk;
  StampRebase stamps;
  RangeJoins joins;
  LeftOutTracks left_out;
  RangeCopyOutcome outcome;
};

extern RangeCopyState RangeCopy;

// Arms the first pass for the file named by InputFilePath. Returns 0.
int32_t prepare_range_copy();
// Copies every completed range into TempFilePath, which must not exist yet: the copy creates it
// and never touches a file it did not make. 0 when the input is a transport stream (the caller
// warns), 1 for every other outcome, also after a cancel or a failure: range_copy_outcome()
// tells them apart.
int32_t copy_ranges_to_temp();
// How the last copy ended, and a sentence for the user naming what failed and the system's
// reason ("The temporary file ... could not be created: Permission denied."); empty for a copy
// that was done or cancelled.
RangeCopyOutcome range_copy_outcome();
std::string range_copy_failure_text();
// 1 after a copy, a cancel or a failed write, 0 for a transport stream, 101 when the destination
// cannot be created (also when it exists already), 102 when the source is shorter than 4 bytes or unreadable, 103 for an input that
// does not begin with a pack start code.
int32_t copy_program_stream_ranges(const char* source_path, const char* destination_path);
void close_range_copy();
int32_t copy_rebased_gops(const char* destination_path);

// Whether the last copy left out a stream it could not read, and a text that names them
// ("AC-3 0x81, LPCM 0xA0"); empty when none.
bool range_copy_left_out_tracks();
std::string range_copy_left_out_text();

// Where the headers that lead the group at `position` begin: the sequence header, its
// extensions and user data right before a group-of-pictures or picture header there.
int64_t group_header_start(int64_t position);
// The last pack start in the input before a position (0 when there is none).
int64_t find_pack_start_before(int64_t position);
