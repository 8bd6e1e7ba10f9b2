// The frame index of the first pass's copy, made from the input's index as the copy is
// written, so that the second pass opens the copy without a pass over it. It is the index that
// pass would build: the copy holds the input's groups whole, at new positions, with the
// leading pictures of each range's first open group left out and those of the group after each
// range not copied. Where that cannot be told for sure, no index is made and the second pass
// builds its own.
#pragma once

#include <cstdint>
#include <vector>

struct GopIndex;

// One group of the copy, as the input's index and the copy know it.
struct CopiedGroup {
  int64_t input_position;   // the input index entry's offset
  int64_t output_position;  // where the same byte stands in the copy; -1 when not written
  int64_t first_frame;      // the group's frames, as the first pass's lookups numbered them
  int64_t next_frame;
  bool range_start;         // the first group of a range
  bool range_end;           // the last group of a range
  bool at_group_header;     // the entry's offset holds a group-of-pictures start code
  // For a range's last group: the frames the index numbers the group after it with before
  // that group's own pictures (its leading pictures, shown with this group); -1 when unknown.
  int64_t next_lead_frames;
};

// The copy's index, or null when it cannot be told from these: a group the input's index does
// not hold as given, groups of one range that are not neighbours there, a group entered
// anywhere but at a group header, unknown leading pictures after a range, or sequence headers
// that change where the copy's own pass could count them otherwise.
GopIndex* copy_index_build(const GopIndex* input, const std::vector<CopiedGroup>& groups, int64_t copy_size);

// Writes the copy's index under the index-file name of copy_path, made from the index file of
// input_path when that is well formed and made for input_size; only where nothing stands at
// that name. 1 when written.
int32_t copy_index_save(const char* input_path, int64_t input_size, const std::vector<CopiedGroup>& groups,
                        const char* copy_path, int64_t copy_size);
