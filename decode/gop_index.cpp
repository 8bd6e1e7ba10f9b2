#include "decode/gop_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "decode/index_file.h"
#include "platform/hooks.h"

namespace {

struct GopEntryNode {
  int32_t record_index;
  int64_t first_frame;
  int64_t frame_count;
  int64_t offset;
};

// Gauge position for the share of the input read so far.
int32_t progress_percent(const DecoderReader* d) {
  if (d->input_size <= 0) return 0;
  const int64_t position = reader_tell(d);
  if (position <= 0) return 0;
  if (position >= d->input_size) return 100;
  // position < input size, so position * 100 cannot overflow for any real input; divide
  // first where it could.
  if (position > std::numeric_limits<int64_t>::max() / 100)
    return static_cast<int32_t>(position / (d->input_size / 100));
  return static_cast<int32_t>(position * 100 / d->input_size);
}

// What one pass covers: the whole stream with the progress shown (a build), or the groups from
// one entry's position up to a later position (a recount that checks a stored index), with the
// record of that entry in force until a sequence header replaces it.
struct PassRange {
  int64_t start = 0;
  int64_t stop = -1;  // -1: to the end of the data
  const SequenceHeaderInfo* record = nullptr;
  bool show_progress = true;
};

GopIndex* build_pass(DecoderReader* d, const int32_t* progressive_sequence, int32_t field_order,
                     const PassRange& range) {
  std::vector<SequenceHeaderInfo> records;
  std::vector<GopEntryNode> entries;
  SequenceHeaderInfo scratch;
  PictureHeaderInfo pic;
  if (range.record) records.push_back(*range.record);

  int64_t gop_position = -1;
  int64_t counter = 0;
  int32_t leading = 1;
  int32_t broken = 1;
  int32_t closed = 0;
  bool counting = false;  // past the first I picture
  int32_t shown_percent = -1;

  reader_seek(d, range.start, 0);
  // Slices count nothing here: they are passed over inside the search.
  while (next_start_code_after_slices(d)) {
    if (range.stop >= 0 && reader_tell(d) >= range.stop) break;
    if (range.show_progress) {
      if (CancelFlag) return nullptr;
      const int32_t percent = progress_percent(d);
      if (percent != shown_percent) {
        SetIndexProgress(percent);
        shown_percent = percent;
      }
      PumpMessages();
    }

    const uint32_t code = show_bits(d, 32);
    if (code == kSequenceHeaderCode) {
      skip_bits(d, 32);
      // A clean record, so that two equal headers compare equal whatever came before. A
      // damaged header leaves the one in force, as frame access does.
      std::memset(&scratch, 0, sizeof scratch);
      if (!parse_sequence_header(d, &scratch)) continue;
      if (!counting)
        records.assign(1, scratch);
      else if (std::memcmp(&scratch, &records.back(), sizeof scratch) != 0)
        records.push_back(scratch);
    } else if (code == kGopStartCode) {
      gop_position = reader_tell(d);
      skip_bits(d, 32);
      skip_bits(d, 25);
      closed = static_cast<int32_t>(get_bits(d, 1));
      broken = static_cast<int32_t>(get_bits(d, 1));
      if (counting && closed == 1) broken = 0;
    } else if (code == kPictureStartCode) {
      const int64_t picture_position = reader_tell(d);
      skip_bits(d, 32);
      // A picture whose header cannot be decoded is passed over without a number, as frame
      // access passes it over.
      if (!parse_picture_header(d, &pic, progressive_sequence) ||
          (!records.empty() && !picture_fits_sequence(pic, records.back()))) {
        gop_position = -1;
        continue;
      }
      const int32_t type = pic.picture_coding_type;
      const int64_t n = picture_frame_count(pic, field_order);
      // A field without its second field is a frame of its own.
      if (is_field_picture(pic)) second_field_follows(d, progressive_sequence, pic.coding.picture_structure);
      const int64_t start = gop_position >= 0 ? gop_position : picture_position;
      if (!counting) {
        // Pictures before the first sequence header have no header in force to decode
        // them with: they wait like those before the first I picture.
        if (type == 1 && !records.empty()) {
          entries.push_back(GopEntryNode{0, 0, 0, start});
          counter = n;
          counting = true;
          // The leading B pictures of an open first GOP cannot be decoded.
          broken = closed == 0 ? 1 : 0;
        } else {
          closed = 0;
          broken = 1;
        }
      } else {
        GopEntryNode& current = entries.back();
        const size_t count = entries.size();
        if (type == 1) {
          if (leading == 1 && count > 1)
            entries[count - 2].frame_count = current.first_frame - entries[count - 2].first_frame;
          if (count >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;
          const GopEntryNode next{static_cast<int32_t>(records.size() - 1),
                                  current.first_frame + counter, 0, start};
          entries.push_back(next);
          counter = n;
          leading = 1;
        } else if (type == 2) {
          if (leading == 1 && count > 1)
            entries[count - 2].frame_count = current.first_frame - entries[count - 2].first_frame;
          counter += n;
          broken = 0;
          leading = 0;
        } else if (type == 3) {
          if (leading == 0)
            counter += n;
          else if (broken == 1) {
            // dropped by frame access: no number
          } else if (closed == 1)
            counter += n;
          else
            current.first_frame += n;  // shown before the I picture, with the previous entry
        }
      }
      // Also after the first I picture: an I picture without a GOP header of its own starts
      // decoding at itself, never at an earlier GOP header.
      gop_position = -1;
    } else {
      skip_bits(d, 32);
    }
  }

  if (entries.empty()) return nullptr;
  GopEntryNode& current = entries.back();
  current.frame_count = counter;
  const size_t count = entries.size();
  if (count > 1)
    entries[count - 2].frame_count = current.first_frame - entries[count - 2].first_frame;
  if (records.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;

  GopIndex* index =
      gop_index_alloc(static_cast<int32_t>(count), static_cast<int32_t>(records.size()));
  if (!index) return nullptr;
  index->input_size = d->input_size;
  index->total_frames = current.first_frame + counter;
  for (size_t i = 0; i < records.size(); ++i) index->records[i] = records[i];
  for (size_t i = 0; i < count; ++i) {
    GopEntry& e = index->entries[i];
    e.offset = entries[i].offset;
    e.first_frame = entries[i].first_frame;
    e.frame_count = entries[i].frame_count;
    e.sequence = &index->records[entries[i].record_index];
  }
  if (index->entries[0].first_frame != 0) {
    index->entries[0].frame_count += index->entries[0].first_frame;
    index->entries[0].first_frame = 0;
  }
  return index;
}

}  // namespace

GopIndex* gop_index_alloc(int32_t entry_count, int32_t record_count) {
  if (entry_count < 1 || record_count < 1) return nullptr;
  GopIndex* index = new (std::nothrow) GopIndex{};
  if (!index) return nullptr;
  index->entries = new (std::nothrow) GopEntry[static_cast<size_t>(entry_count)]();
  index->records = new (std::nothrow) SequenceHeaderInfo[static_cast<size_t>(record_count)]();
  if (!index->entries || !index->records) {
    gop_index_free(index);
    return nullptr;
  }
  index->entry_count = entry_count;
  index->record_count = record_count;
  return index;
}

GopIndex* gop_index_build(DecoderReader* d, const int32_t* progressive_sequence,
                          int32_t field_order) {
  ShowIndexProgress();
  GopIndex* index = nullptr;
  try {
    index = build_pass(d, progressive_sequence, field_order, PassRange{});
  } catch (const std::bad_alloc&) {
    index = nullptr;
  }
  if (!index) return nullptr;
  HideIndexProgress();
  if (CancelFlag) {
    gop_index_free(index);
    return nullptr;
  }
  return index;
}

namespace {

// Entries whose groups a check recounts: the first, the last and a few spread between.
constexpr int32_t kCheckedSpreadEntries = 3;

// Recounts the groups of entry k and the one after it (or of the last entry, to the end) and
// compares positions, frame numbers, counts and sequence records with the stored ones.
bool entry_recounts(const GopIndex* index, int32_t k, DecoderReader* d,
                    const int32_t* progressive_sequence, int32_t field_order) {
  const GopEntry* e = index->entries;
  const int32_t last = index->entry_count - 1;
  // The stored position must be a start code the pass could have stopped at.
  reader_seek(d, e[k].offset, 0);
  if (!next_start_code(d) || reader_tell(d) != e[k].offset) return false;
  const uint32_t code = show_bits(d, 32);
  if (code != kGopStartCode && code != kPictureStartCode) return false;

  PassRange range;
  // Entry 0 from the start of the stream, so that its sequence header is read again too.
  range.start = k == 0 ? 0 : e[k].offset;
  range.stop = k + 2 <= last ? e[k + 2].offset : -1;
  range.record = k == 0 ? nullptr : e[k].sequence;
  range.show_progress = false;
  GopIndex* recount = nullptr;
  try {
    recount = build_pass(d, progressive_sequence, field_order, range);
  } catch (const std::bad_alloc&) {
    recount = nullptr;
  }
  if (!recount) return false;
  // Both entries when the pass ran up to entry k + 2; the count of the second is cut short
  // there, so only its position, first frame and record are compared.
  const int32_t compared = std::min(last - k + 1, 2);
  bool same = recount->entry_count == compared;
  for (int32_t j = 0; same && j < compared; ++j) {
    const GopEntry& got = recount->entries[j];
    const GopEntry& want = e[k + j];
    same = got.offset == want.offset && got.first_frame + e[k].first_frame == want.first_frame &&
           sequence_records_equal(got.sequence, want.sequence);
    if (same && (j == 0 || k + j == last)) {
      // Entry 0's first frame is the one place where a stored first entry may start later
      // than its pictures (its leading pictures folded in): compare where the entry ends.
      same = got.first_frame + got.frame_count + e[k].first_frame == want.first_frame + want.frame_count;
    }
  }
  gop_index_free(recount);
  return same;
}

}  // namespace

bool gop_index_matches_stream(const GopIndex* index, DecoderReader* d,
                              const int32_t* progressive_sequence, int32_t field_order) {
  if (!index || index->entry_count < 1) return false;
  const int32_t last = index->entry_count - 1;
  std::vector<int32_t> checked{0};
  for (int32_t s = 1; s <= kCheckedSpreadEntries; ++s)
    checked.push_back(static_cast<int32_t>(int64_t{last} * s / (kCheckedSpreadEntries + 1)));
  checked.push_back(last);
  int32_t previous = -1;
  for (int32_t k : checked) {
    if (k == previous) continue;
    previous = k;
    if (!entry_recounts(index, k, d, progressive_sequence, field_order)) return false;
  }
  return true;
}

bool gop_index_entry_agrees(GopIndex* index, int64_t n, DecoderReader* d, const int32_t* progressive_sequence,
                            int32_t field_order) {
  if (!index || !index->unchecked || index->entry_count < 1) return true;
  const GopEntry* e = index->entries;
  if (n < e[0].first_frame || n > index->total_frames - 1) return true;
  // The last entry whose first frame is at or before n (first frames strictly increase).
  int32_t lo = 0, hi = index->entry_count - 1;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo + 1) / 2;
    if (e[mid].first_frame <= n)
      lo = mid;
    else
      hi = mid - 1;
  }
  if (!index->unchecked[lo]) return true;
  const int64_t at = reader_tell(d);
  const bool agrees = entry_recounts(index, lo, d, progressive_sequence, field_order);
  reader_seek(d, at, 0);
  if (agrees) index->unchecked[lo] = 0;
  return agrees;
}

GopEntry* gop_index_lookup(GopEntry* entry, void* object, int64_t n) {
  const GopIndex* index = static_cast<const GopIndex*>(object);
  *entry = GopEntry{};
  if (!index || index->entry_count < 1) return entry;
  const GopEntry* e = index->entries;
  const int32_t last = index->entry_count - 1;
  if (n < e[0].first_frame || n > index->total_frames - 1) return entry;
  if (n >= e[last].first_frame) {
    *entry = e[last];
    return entry;
  }
  int32_t lo = 0;
  int32_t hi = last;
  int32_t mid = hi / 2;
  // First frames strictly increase (checked when an index file is read), so each step
  // narrows the range; the bound only guards against an index that breaks that.
  for (int step = 0; step < 64 && lo != hi; ++step) {
    if (e[mid].first_frame <= n && n < e[mid + 1].first_frame) {
      *entry = e[mid];
      return entry;
    }
    if (e[mid].first_frame < n)
      lo = mid;
    else
      hi = mid;
    mid = lo + (hi - lo) / 2;
  }
  return entry;
}

void gop_index_free(void* object) {
  GopIndex* index = static_cast<GopIndex*>(object);
  if (!index) return;
  delete[] index->entries;
  delete[] index->records;
  delete[] index->unchecked;
  delete index;
}
