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

// What one pass has counted so far. Several passes can count over one scan of the stream (the
// recounts of neighbouring entries), each from its own start, as each alone would.
struct PassCount {
  PassRange range;
  std::vector<SequenceHeaderInfo> records;
  std::vector<GopEntryNode> entries;
  int64_t gop_position = -1;
  int64_t counter = 0;
  int32_t leading = 1;
  int32_t broken = 1;
  int32_t closed = 0;
  bool counting = false;  // past the first I picture
  bool failed = false;    // too many entries, or no room for them
};

void begin_count(PassCount* c, const PassRange& range) {
  c->range = range;
  if (range.record) c->records.push_back(*range.record);
}

// A sequence header that parsed (a clean record, so that two equal headers compare equal
// whatever came before). A damaged header leaves the one in force, as frame access does, and
// never reaches here.
void count_sequence_header(PassCount* c, const SequenceHeaderInfo& header) {
  if (!c->counting)
    c->records.assign(1, header);
  else if (std::memcmp(&header, &c->records.back(), sizeof header) != 0)
    c->records.push_back(header);
}

void count_gop_header(PassCount* c, int64_t position, int32_t closed, int32_t broken) {
  c->gop_position = position;
  c->closed = closed;
  c->broken = broken;
  if (c->counting && closed == 1) c->broken = 0;
}

// Whether a picture whose header parsed is counted under the sequence in force. One that is
// not is passed over without a number, as frame access passes it over.
bool picture_counts(const PassCount& c, const PictureHeaderInfo& pic) {
  return c.records.empty() || picture_fits_sequence(pic, c.records.back());
}

void count_passed_over_picture(PassCount* c) { c->gop_position = -1; }

// A picture that counts, of n frames, its header at picture_position.
void count_picture(PassCount* c, const PictureHeaderInfo& pic, int64_t n, int64_t picture_position) {
  const int32_t type = pic.picture_coding_type;
  const int64_t start = c->gop_position >= 0 ? c->gop_position : picture_position;
  std::vector<GopEntryNode>& entries = c->entries;
  if (!c->counting) {
    // Pictures before the first sequence header have no header in force to decode
    // them with: they wait like those before the first I picture.
    if (type == 1 && !c->records.empty()) {
      entries.push_back(GopEntryNode{0, 0, 0, start});
      c->counter = n;
      c->counting = true;
      // The leading B pictures of an open first GOP cannot be decoded.
      c->broken = c->closed == 0 ? 1 : 0;
    } else {
      c->closed = 0;
      c->broken = 1;
    }
  } else {
    GopEntryNode& current = entries.back();
    const size_t count = entries.size();
    if (type == 1) {
      if (c->leading == 1 && count > 1)
        entries[count - 2].frame_count = current.first_frame - entries[count - 2].first_frame;
      if (count >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        c->failed = true;
        return;
      }
      const GopEntryNode next{static_cast<int32_t>(c->records.size() - 1), current.first_frame + c->counter,
                              0, start};
      entries.push_back(next);
      c->counter = n;
      c->leading = 1;
    } else if (type == 2) {
      if (c->leading == 1 && count > 1)
        entries[count - 2].frame_count = current.first_frame - entries[count - 2].first_frame;
      c->counter += n;
      c->broken = 0;
      c->leading = 0;
    } else if (type == 3) {
      if (c->leading == 0)
        c->counter += n;
      else if (c->broken == 1) {
        // dropped by frame access: no number
      } else if (c->closed == 1)
        c->counter += n;
      else
        current.first_frame += n;  // shown before the I picture, with the previous entry
    }
  }
  // Also after the first I picture: an I picture without a GOP header of its own starts
  // decoding at itself, never at an earlier GOP header.
  c->gop_position = -1;
}

// Runs one counting step, a failure to allocate failing that pass alone.
template <typename Step>
void count_step(PassCount* c, Step step) {
  if (c->failed) return;
  try {
    step(c);
  } catch (const std::bad_alloc&) {
    c->failed = true;
  }
}

// The index of what a pass counted; null when it counted no entry or failed.
GopIndex* count_result(PassCount& c, int64_t input_size) {
  if (c.failed || c.entries.empty()) return nullptr;
  std::vector<GopEntryNode>& entries = c.entries;
  GopEntryNode& current = entries.back();
  current.frame_count = c.counter;
  const size_t count = entries.size();
  if (count > 1)
    entries[count - 2].frame_count = current.first_frame - entries[count - 2].first_frame;
  if (c.records.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;

  GopIndex* index =
      gop_index_alloc(static_cast<int32_t>(count), static_cast<int32_t>(c.records.size()));
  if (!index) return nullptr;
  index->input_size = input_size;
  index->total_frames = current.first_frame + c.counter;
  for (size_t i = 0; i < c.records.size(); ++i) index->records[i] = c.records[i];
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

// Where a pass that counts over a shared scan stands.
enum class PassState : int32_t {
  kWaiting = 0,  // its start not reached yet
  kCounting = 1,
  kEnded = 2,    // reached its stop or the end of the data: its count is complete
  kDropped = 3,  // the scan could not count as it alone would (its start passed over, or a
                 // picture it reads otherwise than the pass that leads the scan): no answer
};

struct SharedPass {
  PassCount count;
  PassState state = PassState::kWaiting;
};

// One scan from the reader's position over the start codes, every pass counting from its own
// start to its stop. The first pass still counting leads: the bytes the scan consumes are
// those it would consume alone. A later pass begins where the scan meets its start exactly and
// counts as it would alone as long as it reads each picture as the leader does (whether a field
// is followed by its second field is read only for a picture both count); one that would read
// otherwise is dropped. False when the build was cancelled.
bool scan_passes(DecoderReader* d, const int32_t* progressive_sequence, int32_t field_order,
                 std::vector<SharedPass>* passes) {
  SequenceHeaderInfo scratch;
  PictureHeaderInfo pic;
  int32_t shown_percent = -1;
  const bool show_progress = passes->size() == 1 && passes->front().count.range.show_progress;
  // Slices count nothing here: they are passed over inside the search.
  while (next_start_code_after_slices(d)) {
    const int64_t at = reader_tell(d);
    const uint32_t code = show_bits(d, 32);
    SharedPass* lead = nullptr;
    for (SharedPass& p : *passes) {
      if (p.state == PassState::kCounting && p.count.failed) p.state = PassState::kDropped;
      // A later pass begins only at a start code its recount could begin at.
      if (p.state == PassState::kWaiting && at >= p.count.range.start)
        p.state = at == p.count.range.start && (code == kGopStartCode || code == kPictureStartCode)
                      ? PassState::kCounting
                      : PassState::kDropped;
      if (p.state == PassState::kCounting && p.count.range.stop >= 0 && at >= p.count.range.stop)
        p.state = PassState::kEnded;
      if (p.state == PassState::kCounting && !lead) lead = &p;
    }
    if (!lead) {
      bool waiting = false;
      for (const SharedPass& p : *passes) waiting = waiting || p.state == PassState::kWaiting;
      if (!waiting) return true;
    }
    if (show_progress) {
      if (CancelFlag) return false;
      const int32_t percent = progress_percent(d);
      if (percent != shown_percent) {
        SetIndexProgress(percent);
        shown_percent = percent;
      }
      PumpMessages();
    }

    if (code == kSequenceHeaderCode) {
      skip_bits(d, 32);
      std::memset(&scratch, 0, sizeof scratch);
      if (!parse_sequence_header(d, &scratch)) continue;
      for (SharedPass& p : *passes)
        if (p.state == PassState::kCounting)
          count_step(&p.count, [&](PassCount* c) { count_sequence_header(c, scratch); });
    } else if (code == kGopStartCode) {
      skip_bits(d, 32);
      skip_bits(d, 25);
      const int32_t closed = static_cast<int32_t>(get_bits(d, 1));
      const int32_t broken = static_cast<int32_t>(get_bits(d, 1));
      for (SharedPass& p : *passes)
        if (p.state == PassState::kCounting) count_gop_header(&p.count, at, closed, broken);
    } else if (code == kPictureStartCode) {
      skip_bits(d, 32);
      const bool parsed = parse_picture_header(d, &pic, progressive_sequence) != 0;
      // Whether the leader reads on for the second field decides what the scan consumes.
      const bool lead_counts = lead && parsed && picture_counts(lead->count, pic);
      const bool pairs = is_field_picture(pic);
      const int64_t n = parsed ? picture_frame_count(pic, field_order) : 0;
      for (SharedPass& p : *passes) {
        if (p.state != PassState::kCounting) continue;
        const bool counts = parsed && picture_counts(p.count, pic);
        if (pairs && counts != lead_counts) {
          p.state = PassState::kDropped;
          continue;
        }
        if (!counts)
          count_passed_over_picture(&p.count);
        else
          count_step(&p.count, [&](PassCount* c) { count_picture(c, pic, n, at); });
      }
      // A field without its second field is a frame of its own.
      if (lead_counts && pairs) second_field_follows(d, progressive_sequence, pic.coding.picture_structure);
    } else {
      skip_bits(d, 32);
    }
  }
  for (SharedPass& p : *passes)
    if (p.state == PassState::kCounting) p.state = p.count.failed ? PassState::kDropped : PassState::kEnded;
  return true;
}

GopIndex* build_pass(DecoderReader* d, const int32_t* progressive_sequence, int32_t field_order,
                     const PassRange& range) {
  std::vector<SharedPass> passes(1);
  begin_count(&passes[0].count, range);
  passes[0].state = PassState::kCounting;
  reader_seek(d, range.start, 0);
  if (!scan_passes(d, progressive_sequence, field_order, &passes)) return nullptr;
  if (passes[0].state != PassState::kEnded) return nullptr;
  return count_result(passes[0].count, d->input_size);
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

// The range a recount of entry k covers: its groups and the next entry's (or the last entry's,
// to the end). Entry 0 from the start of the stream, so that its sequence header is read again
// too.
PassRange recount_range(const GopIndex* index, int32_t k) {
  const GopEntry* e = index->entries;
  const int32_t last = index->entry_count - 1;
  PassRange range;
  range.start = k == 0 ? 0 : e[k].offset;
  range.stop = k + 2 <= last ? e[k + 2].offset : -1;
  range.record = k == 0 ? nullptr : e[k].sequence;
  range.show_progress = false;
  return range;
}

// Compares what a recount of entry k gave with the stored positions, frame numbers, counts and
// sequence records.
bool recount_matches(const GopIndex* index, int32_t k, const GopIndex* recount) {
  const GopEntry* e = index->entries;
  const int32_t last = index->entry_count - 1;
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
  return same;
}

// Recounts entry k and, over the same scan where it allows, the `along` entries after it, each
// as its own recount would (see scan_passes); agrees[j] tells whether entry k + j agreed, false
// also where the scan could not tell. The stored position of entry k must be a start code the
// pass could have stopped at; the scan then reads on from there.
void recount_entries(const GopIndex* index, int32_t k, int32_t along, DecoderReader* d,
                     const int32_t* progressive_sequence, int32_t field_order, bool* agrees) {
  for (int32_t j = 0; j <= along; ++j) agrees[j] = false;
  const GopEntry* e = index->entries;
  reader_seek(d, e[k].offset, 0);
  if (!next_start_code(d) || reader_tell(d) != e[k].offset) return;
  const uint32_t code = show_bits(d, 32);
  if (code != kGopStartCode && code != kPictureStartCode) return;
  try {
    std::vector<SharedPass> passes(static_cast<size_t>(along) + 1);
    for (int32_t j = 0; j <= along; ++j)
      begin_count(&passes[static_cast<size_t>(j)].count, recount_range(index, k + j));
    passes[0].state = PassState::kCounting;
    if (k == 0) reader_seek(d, 0, 0);
    scan_passes(d, progressive_sequence, field_order, &passes);
    for (int32_t j = 0; j <= along; ++j) {
      SharedPass& p = passes[static_cast<size_t>(j)];
      if (p.state != PassState::kEnded) continue;
      GopIndex* recount = count_result(p.count, d->input_size);
      if (!recount) continue;
      agrees[j] = recount_matches(index, k + j, recount);
      gop_index_free(recount);
    }
  } catch (const std::bad_alloc&) {
    for (int32_t j = 0; j <= along; ++j) agrees[j] = false;
  }
}

bool entry_recounts(const GopIndex* index, int32_t k, DecoderReader* d,
                    const int32_t* progressive_sequence, int32_t field_order) {
  bool agrees = false;
  recount_entries(index, k, 0, d, progressive_sequence, field_order, &agrees);
  return agrees;
}

// Unchecked entries after a looked-up one that its recount checks along with it when the
// lookups move on in stream order (the entry before it checked already, as a copy of ranges
// looks up group after group): each group is then read about once, not twice. A lookup that
// jumps recounts its own entry alone.
constexpr int32_t kEntriesCheckedAlong = 3;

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
                            int32_t field_order, ReaderAfterCheck after) {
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
  int32_t along = 0;
  const bool moving_on = lo > 0 && !index->unchecked[lo - 1];
  while (moving_on && along < kEntriesCheckedAlong && lo + along + 1 < index->entry_count &&
         index->unchecked[lo + along + 1])
    ++along;
  const int64_t at = reader_tell(d);
  bool agrees[kEntriesCheckedAlong + 1];
  recount_entries(index, lo, along, d, progressive_sequence, field_order, agrees);
  if (after == ReaderAfterCheck::kWhereItStood) reader_seek(d, at, 0);
  for (int32_t j = 0; j <= along; ++j)
    if (agrees[j]) index->unchecked[lo + j] = 0;
  return agrees[0];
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
