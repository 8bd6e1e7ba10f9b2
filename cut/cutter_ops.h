// The operations record every cutter is reached through, the cut status and progress
// callback, and the buffers the cutters build on: chunk chains that hold one syntax unit,
// flat byte spans with a continuation, and temporal-reference arithmetic.
#pragma once

#include <cstdint>
#include <cstdio>

#include "input/stream_reader.h"

// How a cut ended. Only kCutOk means the output is complete; a cancel is not an error, but the
// output then stops where the cut stopped.
enum CutStatus : int32_t {
  kCutOk = 0,
  kCutOutputNotCreated = 1,  // the output file could not be created; nothing was written
  kCutWriteError = 2,        // writing or closing the output failed; the output is incomplete
  kCutCancelled = 3,         // the progress callback asked to stop
  kCutNoStart = 4,           // the input ended before the start picture was found; no output
  kCutOutOfMemory = 5,       // a buffer could not be had; the output is incomplete or absent
  kCutInputDamaged = 6,      // the input was damaged where frames that were asked for lie
  kCutNoIFrameInRange = 7,   // no I picture lies in the range to start at; no output
  // Outputs media_cut refuses before any cutter runs; nothing is written.
  kCutOutputIsInput = 8,     // the output names the input file itself
  kCutOutputIsIndex = 9,     // the output names the input's index file
  kCutOutputNotRegular = 10,  // something other than a regular file stands at the output
  kCutInputChanged = 11,     // the input became shorter while it was cut; no output
};

// Whether a status leaves the output as the caller wanted it: a complete cut, or one the
// caller stopped itself.
inline bool cut_status_acceptable(CutStatus status) {
  return status == kCutOk || status == kCutCancelled;
}

// A short English text for a status ("ok", "output not created", ...).
const char* cut_status_text(CutStatus status);

// The percentage a cut reports while it runs: the share done, kept below 100, which is
// reported once, when the output is complete.
int32_t cut_progress_percent(int64_t done, int64_t total);

// Whether the output stream a cut has just opened is a regular file. Only such a file is
// removed when the cut fails (a device such as /dev/full is never unlinked).
bool cut_output_removable(FILE* stream);
// Removes the output of a cut that failed after it began writing; a cancelled cut keeps what
// it wrote.
void discard_failed_output(const char* output_path, bool removable, CutStatus status);

// Progress of a cut: called with the output path and the share of the input handled so far;
// a nonzero answer asks the cutter to stop at once. Called once with 100 when a cut is complete.
using CutProgressFn = int32_t (*)(const char* output_path, int32_t percent);

struct CutterOps {
  StreamReader* reader;  // the cutter's own reader on the input, owned from opener to close
  // Writes the frames [first, end) of the input to the output path.
  CutStatus (*cut)(CutterOps* ops, const char* output_path, int64_t first, int64_t end);
  // Releases what the opener took and puts the defaults back.
  void (*close)(CutterOps* ops);
  CutProgressFn progress;  // nonzero answer cancels
  // The field order by which the frame numbers of a cut are counted: the output field order of
  // the decoder that numbered them (1 top field first, 0 bottom field first), or
  // kFieldOrderOfFirstPicture for the parity of the input's first picture.
  int32_t field_order;
  // Non-zero when the input's last coded picture is cut off by the end of the file (the
  // decoder, which decodes its slices, tells): a cut that copies on to the end of the input
  // then holds a damaged picture and ends kCutInputDamaged. Elementary streams only; a
  // program stream's cutter finds its cut-short packet itself.
  int32_t input_ends_cut_off;
};

constexpr int32_t kFieldOrderOfFirstPicture = -1;

CutStatus cutter_noop_cut(CutterOps* ops, const char* output_path, int64_t first, int64_t end);
int32_t cutter_noop_progress(const char* output_path, int32_t percent);
// reader := null, cut := cutter_noop_cut, close := cutter_ops_reset; progress and field order
// are left alone.
void cutter_ops_reset(CutterOps* ops);
// All the defaults: progress cutter_noop_progress, field order kFieldOrderOfFirstPicture, the
// input's end whole.
void cutter_ops_defaults(CutterOps* ops);

// Frames the decoder shows for one coded picture, by the decoder's own rule
// (picture_frame_count): 2 for a frame picture that repeats its first field when that field has
// the parity of field_order (1 top, 0 bottom), else 1. A picture without a coding extension
// (MPEG-1) shows 1.
int32_t picture_display_frames(bool has_coding_extension, int32_t top_field_first,
                               int32_t repeat_first_field, int32_t field_order);

// a - b of two 10-bit temporal references taken modulo 1024 into -512..511, so that references
// on either side of the wrap past 1023 compare as they display.
int32_t tref_diff(int32_t a, int32_t b);

// --- Chunk chains ---

struct ChunkNode {
  uint8_t* data;    // storage, owned; `capacity` bytes
  int32_t used;     // bytes in use from the start of data
  ChunkNode* next;  // following chunk, null at the end
  ChunkNode* prev;  // node this one was appended after, null for the first
  int32_t capacity;
};

struct ChunkChain {
  int32_t total;  // the chain's length in bytes when it was read
  ChunkNode* head;
};

// A coded picture; second holds the second field of a field pair, empty otherwise.
struct PictureUnit {
  ChunkChain first;
  ChunkChain second;
};

// New node with used 0 and `capacity` bytes of uninitialised storage, linked right after
// `after` (null: a new chain). Null when memory runs out or the capacity is not positive.
ChunkNode* chunk_new(ChunkNode* after, int32_t capacity);
// Writes the used bytes of every node in order. True when everything was written (also for
// null arguments, which write nothing).
bool chain_write(const ChunkNode* head, FILE* out);
void chain_free(ChunkNode* head);
// Copy with the same bytes and node boundaries; null for null and when memory runs out.
ChunkNode* chain_clone(const ChunkNode* head);
void chain_fill(ChunkNode* head, uint8_t value);
// Byte at a logical offset; 0 at or beyond the chain's length.
uint8_t chain_get_byte(const ChunkNode* head, int32_t offset);
// Stores at a logical offset; nothing at or beyond the chain's length.
void chain_set_byte(ChunkNode* head, int32_t offset, uint8_t value);
// Logical offset of the first occurrence at or after start, or -1. A match may run on from its
// node into the next one, never further.
int32_t chain_find(const ChunkNode* head, int32_t start, const uint8_t* pattern, int32_t length);
int32_t chain_length(const ChunkNode* head);

// Answers, from the next 32 bits of the stream, whether the unit being read ends there.
using UnitStopFn = bool (*)(uint32_t next_bits);

// Largest unit read_unit_chain holds: far above any coded picture (a 4:2:2 high-level picture
// needs under 8 MiB), so only a damaged stream that never reaches its next start code hits it;
// the rest of such a unit is read as the next unit.
constexpr int32_t kMaxUnitLength = 64 * 1024 * 1024;

// Copies one syntax unit from the reader into a new chain of nodes of `capacity` bytes: the start
// code the reader stands on, then everything up to the first start code `stop` accepts (or the
// end of the file, or kMaxUnitLength bytes). Null when memory runs out (nothing left allocated).
ChunkNode* read_unit_chain(StreamReader* reader, int32_t capacity, UnitStopFn stop);
// The same, but the unit also ends once it holds max_length bytes or more (a unit of a damaged
// stream that would otherwise run on to the end of the file).
ChunkNode* read_unit_chain_limited(StreamReader* reader, int32_t capacity, UnitStopFn stop,
                                   int32_t max_length);

// --- Spans ---

// A flat byte string. Operations take an optional continuation: position p counts over the
// span and then the continuation.
struct ByteSpan {
  uint8_t* data;  // owned; null when length is 0
  int32_t length;
};

// A span holding a copy of the bytes (an empty span for length 0); null when memory runs out.
ByteSpan* span_copy_of(const uint8_t* bytes, int32_t length);
void span_free(ByteSpan* span);
// Position of the first occurrence whose first byte lies in span at or after start; the match
// may run on into the continuation. -1 when there is none.
int32_t span_find(const ByteSpan* span, const ByteSpan* continuation, int32_t start,
                  const ByteSpan* pattern);
uint8_t span_get_byte(const ByteSpan* span, const ByteSpan* continuation, int32_t position);
void span_set_byte(ByteSpan* span, ByteSpan* continuation, int32_t position, uint8_t value);
