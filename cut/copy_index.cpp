#include "cut/copy_index.h"

#include <algorithm>
#include <climits>

#include "decode/gop_index.h"
#include "decode/index_file.h"

namespace {

// The input entry whose offset is `position` (offsets strictly increase), or -1.
int32_t entry_at(const GopIndex* input, int64_t position) {
  const GopEntry* first = input->entries;
  const GopEntry* last = input->entries + input->entry_count;
  const GopEntry* e = std::lower_bound(first, last, position,
                                       [](const GopEntry& x, int64_t p) { return x.offset < p; });
  return e != last && e->offset == position ? static_cast<int32_t>(e - first) : -1;
}

int32_t record_of(const GopIndex* input, int32_t k) {
  return input->entries[k].sequence ? static_cast<int32_t>(input->entries[k].sequence - input->records) : 0;
}

// The frames the copy's pass counts for group i (input entry k) before the next group's I
// picture: all of the input's, but for a range's last group those of the leading pictures of
// the input's next group, which are not copied. -1 when not known.
int64_t copied_frames(const GopIndex* input, const CopiedGroup& g, int32_t k) {
  const GopEntry& e = input->entries[k];
  const bool input_last = k + 1 == input->entry_count;
  if (!g.range_end) return input_last ? -1 : e.frame_count;
  if (input_last) return e.frame_count;
  if (g.next_lead_frames < 0) return -1;
  return e.frame_count - g.next_lead_frames;
}

// How the copy's pass meets the sequence record of group i: the record it holds already (the
// last one met), or a new one. Within a range the input's own records follow one another; at a
// join a record the pass would take for the one before is not told apart here.
enum class RecordStep { kSame, kNew, kUnknown };

RecordStep record_step(const GopIndex* input, int32_t previous, int32_t now, bool range_start) {
  if (now == previous) return RecordStep::kSame;
  if (!range_start) return now == previous + 1 ? RecordStep::kNew : RecordStep::kUnknown;
  return sequence_records_equal(&input->records[previous], &input->records[now]) ? RecordStep::kUnknown
                                                                               : RecordStep::kNew;
}

}  // namespace

GopIndex* copy_index_build(const GopIndex* input, const std::vector<CopiedGroup>& groups, int64_t copy_size) {
  if (!input || input->entry_count < 1 || groups.empty() || copy_size <= 0) return nullptr;
  const size_t count = groups.size();
  if (count > static_cast<size_t>(INT32_MAX)) return nullptr;
  std::vector<int32_t> entry(count), record(count);
  std::vector<int32_t> records;  // input record of each of the copy's records
  std::vector<int64_t> frames(count);
  for (size_t i = 0; i < count; ++i) {
    const CopiedGroup& g = groups[i];
    if (g.output_position < 0 || !g.at_group_header) return nullptr;
    const int32_t k = entry_at(input, g.input_position);
    if (k < 0) return nullptr;
    const GopEntry& e = input->entries[k];
    // The lookups that planned the copy numbered the group as this index does.
    if (g.first_frame != e.first_frame || g.next_frame != e.first_frame + e.frame_count) return nullptr;
    if (i > 0) {
      if (g.output_position <= groups[i - 1].output_position) return nullptr;
      if (!g.range_start && (groups[i - 1].range_end || k != entry[i - 1] + 1)) return nullptr;
      if (g.range_start && !groups[i - 1].range_end) return nullptr;
    } else if (!g.range_start) {
      return nullptr;
    }
    // A sequence header between a range's last group and the next input group could be met
    // by the copy's pass without a group of its own.
    if (g.range_end && k + 1 < input->entry_count && record_of(input, k + 1) != record_of(input, k)) return nullptr;
    entry[i] = k;
    frames[i] = copied_frames(input, g, k);
    if (frames[i] < (i + 1 < count ? 1 : -1)) return nullptr;
    const int32_t r = record_of(input, k);
    if (i == 0) {
      records.push_back(r);
    } else {
      switch (record_step(input, records.back(), r, g.range_start)) {
        case RecordStep::kSame: break;
        case RecordStep::kNew: records.push_back(r); break;
        case RecordStep::kUnknown: return nullptr;
      }
    }
    record[i] = static_cast<int32_t>(records.size() - 1);
  }
  if (!groups.back().range_end) return nullptr;

  GopIndex* index = gop_index_alloc(static_cast<int32_t>(count), static_cast<int32_t>(records.size()));
  if (!index) return nullptr;
  for (size_t r = 0; r < records.size(); ++r) index->records[r] = input->records[records[r]];
  int64_t first = 0;
  for (size_t i = 0; i < count; ++i) {
    GopEntry& e = index->entries[i];
    e.offset = groups[i].output_position;
    e.first_frame = first;
    e.frame_count = frames[i];
    e.sequence = &index->records[record[i]];
    first += frames[i];
  }
  index->input_size = copy_size;
  index->total_frames = first;
  return index;
}

int32_t copy_index_save(const char* input_path, int64_t input_size, const std::vector<CopiedGroup>& groups,
                        const char* copy_path, int64_t copy_size) {
  char input_name[PATH_MAX], copy_name[PATH_MAX];
  if (gop_index_file_name(input_path, input_name, sizeof input_name) != 1 ||
      gop_index_file_name(copy_path, copy_name, sizeof copy_name) != 1)
    return 0;
  GopIndex* input = gop_index_load(input_name);
  GopIndex* copy = input && input->input_size == input_size ? copy_index_build(input, groups, copy_size) : nullptr;
  const int32_t saved = copy ? gop_index_save_new(copy, copy_name) : 0;
  gop_index_free(copy);
  gop_index_free(input);
  return saved;
}
