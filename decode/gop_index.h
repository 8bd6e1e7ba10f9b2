// Frame index built by one pass over the whole video stream: every GOP's start position,
// the display number of its first frame and its frame count, and the distinct sequence
// headers in force. Kept next to the input in the index file (decode/index_file.h).
#pragma once

#include <cstdint>

#include "decode/frame_index.h"
#include "decode/headers.h"
#include "input/decoder_reader.h"

// Invariants: at least one entry and one record; entry 0 starts at frame 0; first frames
// strictly increase; each count but the last is the next first frame minus its own;
// total = last first frame + last count; every sequence pointer points into records.
struct GopIndex {
  int64_t input_size;  // size of the input the index was made for
  int64_t total_frames;
  int32_t entry_count;
  int32_t record_count;
  GopEntry* entries;             // entry_count, in stream order
  SequenceHeaderInfo* records;   // record_count
  // For an index read from a file: one flag per entry, set while that entry has not yet been
  // recounted against the stream. Null for an index built from the stream itself.
  uint8_t* unchecked;
};

// One pass from the start of the stream to its end, with the index progress shown and the
// cancel request tested at every start code but a slice's. Pictures are counted as frame access numbers
// them, a repeated field by the output field order; a damaged sequence or picture header is
// passed over as frame access passes it over, and a field without its second field is a
// frame of its own. Null when there is no I picture, on an allocation failure or cancellation.
GopIndex* gop_index_build(DecoderReader* d, const int32_t* progressive_sequence,
                          int32_t field_order);
// Whether a stored index belongs to the stream the reader reads: the first, the last and a few
// entries between lie at a group or picture start code, each with the frames a recount of its
// groups gives and the sequence header met there equal to its record. The reader is left
// anywhere.
bool gop_index_matches_stream(const GopIndex* index, DecoderReader* d,
                              const int32_t* progressive_sequence, int32_t field_order);
// Where a check that reads the stream leaves the reader.
enum class ReaderAfterCheck : int32_t {
  kWhereItStood = 0,
  kAnywhere = 1,  // the caller seeks next
};
// Whether the entry that holds frame n agrees with the stream: a stored index is trusted only
// as far as it is checked, so each of its entries is recounted (gop_index_matches_stream's
// recount) the first time it is looked up. The recount of an entry also recounts the few
// unchecked entries after it where one scan serves both, and marks those that agree checked:
// each is then accepted or refused as its own recount would. True for an index built from the
// stream, for an entry already checked and for a frame no entry holds.
bool gop_index_entry_agrees(GopIndex* index, int64_t n, DecoderReader* d, const int32_t* progressive_sequence,
                            int32_t field_order, ReaderAfterCheck after = ReaderAfterCheck::kWhereItStood);
// The entry holding frame n (copied whole), or the all-zero entry.
GopEntry* gop_index_lookup(GopEntry* entry, void* index, int64_t n);
void gop_index_free(void* index);

// A zero-filled index with room for the given counts (at least 1 each); null when they are
// out of range or cannot be allocated.
GopIndex* gop_index_alloc(int32_t entry_count, int32_t record_count);
