#include "decode/timecode_index.h"

#include <algorithm>
#include <new>

#include "input/stream_reader.h"

namespace {

constexpr uint32_t kFrameRates[16][2] = {
    {0, 1},     {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001},
    {60, 1},    {0, 1},        {0, 1},  {0, 1},  {0, 1},        {0, 1},  {0, 1}, {0, 1}};

constexpr int64_t kLastGopWindow = 0x20000;

// Halving steps of a lookup; a search over any 64-bit range ends far sooner.
constexpr int kMaxLookupProbes = 128;

// The most GOPs remembered (8 MiB of entries, about 80 hours of GOPs of half a second): a
// file of tiny GOPs looked up all over cannot make the table grow without bound. Past it,
// lookups search as before.
constexpr size_t kMaxKnownGops = size_t{1} << 18;

// The first known GOP whose first frame is above n.
std::vector<GopEntry>::const_iterator known_above(const TimeCodeIndex* index, int64_t n) {
  return std::upper_bound(index->known.begin(), index->known.end(), n,
                          [](int64_t f, const GopEntry& e) { return f < e.first_frame; });
}

}  // namespace

void frame_rate_of_code(int32_t frame_rate_code, uint32_t* numerator, uint32_t* denominator) {
  const uint32_t* rate = kFrameRates[static_cast<uint32_t>(frame_rate_code) & 15u];
  *numerator = rate[0];
  *denominator = rate[1];
}

namespace {

inline bool is_slice_code_byte(uint8_t b) {
  return b >= (kFirstSliceCode & 0xFF) && b <= (kLastSliceCode & 0xFF);
}

// Passes the slice start code just found, and the slice start codes after it in the reader's
// buffer, where they lie: a picture's slices are most of a stream's start codes. The search
// goes on after each code's four bytes, as consuming the code would have it. True with the
// reader at the first other start code, as next_start_code leaves it; false with the reader
// where the next next_start_code goes on searching (the buffer's end, or a code whose code
// byte is not in the buffer yet). The cache must hold the slice code alone (all 32 bits), so
// that the read pointer stands right after it.
bool pass_slices_in_buffer(DecoderReader* d) {
  const uint8_t* end = d->buffer() + d->count;
  const uint8_t* from = d->read_pointer;
  const uint8_t* p = find_start_code(from, end);
  while (p && end - p >= 4 && is_slice_code_byte(p[3])) {
    from = p + 4;
    p = find_start_code(from, end);
  }
  d->bits = 0;
  d->cache = 0;
  if (p && end - p >= 4) {
    d->read_pointer = const_cast<uint8_t*>(p);
    refill_bits(d);
    return true;
  }
  // The last two bytes may begin a code that ends in the next buffer.
  d->read_pointer = const_cast<uint8_t*>(p ? p : std::max(from, end - 2));
  return false;
}

}  // namespace

int32_t next_start_code_after_slices(DecoderReader* d) {
  while (next_start_code(d)) {
    const uint32_t code = show_bits(d, 32);
    if (code < kFirstSliceCode || code > kLastSliceCode) return 1;
    if (d->bits == 32) {
      if (pass_slices_in_buffer(d)) return 1;
    } else {
      skip_bits(d, 32);
    }
  }
  return 0;
}

int32_t second_field_follows(DecoderReader* d, const int32_t* progressive_sequence,
                             int32_t first_structure, PictureHeaderInfo* second) {
  if (next_start_code_after_slices(d)) {
    if (show_bits(d, 32) != kPictureStartCode) return 0;
    const int64_t at = reader_tell(d);
    skip_bits(d, 32);
    PictureHeaderInfo scratch;
    PictureHeaderInfo& pic = second ? *second : scratch;
    if (parse_picture_header(d, &pic, progressive_sequence) && is_field_picture(pic) &&
        pic.coding.picture_structure != first_structure)
      return 1;
    reader_seek(d, at, 0);
    return 0;
  }
  return 0;
}

TimeCodeIndex* tc_index_new(DecoderReader* d, const SequenceHeaderInfo* seq,
                            const int32_t* progressive_sequence, int32_t field_order) {
  TimeCodeIndex* index = new (std::nothrow) TimeCodeIndex{};
  if (!index) return nullptr;
  index->decoder = d;
  frame_rate_of_code(seq->frame_rate_code, &index->frame_rate_numerator,
                     &index->frame_rate_denominator);
  if (seq->has_sequence_extension) {
    // 2 and 5 bits wide: the products stay far inside 32 bits.
    index->frame_rate_numerator *= static_cast<uint32_t>(seq->frame_rate_extension_n & 3) + 1;
    index->frame_rate_denominator *= static_cast<uint32_t>(seq->frame_rate_extension_d & 31) + 1;
  }
  index->base = 0;
  index->field_order = field_order;
  index->sequence = seq;
  index->progressive_sequence = progressive_sequence;
  return index;
}

void tc_index_free(void* index) { delete static_cast<TimeCodeIndex*>(index); }

int32_t parse_gop_time_code(DecoderReader* d, GopTimeCode* tc) {
  tc->drop_frame_flag = static_cast<int32_t>(get_bits(d, 1));
  tc->time_code_hours = static_cast<int32_t>(get_bits(d, 5));
  tc->time_code_minutes = static_cast<int32_t>(get_bits(d, 6));
  tc->marker_bit = static_cast<int32_t>(get_bits(d, 1));
  tc->time_code_seconds = static_cast<int32_t>(get_bits(d, 6));
  tc->time_code_pictures = static_cast<int32_t>(get_bits(d, 6));
  return 1;
}

int64_t time_code_to_frames(const GopTimeCode* tc, uint32_t fps) {
  const uint32_t hours = static_cast<uint32_t>(tc->time_code_hours);
  const uint32_t minutes = static_cast<uint32_t>(tc->time_code_minutes);
  int64_t frames = static_cast<int64_t>(fps * hours * 3600u) +
                   static_cast<int64_t>(minutes * fps * 60u) +
                   static_cast<int64_t>(static_cast<uint32_t>(tc->time_code_seconds) * fps) +
                   tc->time_code_pictures;
  if (tc->drop_frame_flag == 1) {
    const int64_t m = 60 * static_cast<int64_t>(hours) + minutes;
    frames -= 2 * m;
    frames += 2 * (m / 10);
  }
  return frames;
}

int64_t read_gop_frames(TimeCodeIndex* index, GopEntry* entry) {
  DecoderReader* d = index->decoder;
  *entry = GopEntry{};
  // Every denominator is at least 1. Without a rate the time codes give no frame numbers
  // (the pictures field alone could still match a GOP's count): no GOP is usable.
  const uint32_t fps = (index->frame_rate_numerator + index->frame_rate_denominator - 1) /
                       index->frame_rate_denominator;
  if (fps == 0) return 0;
  auto unusable = [entry]() -> int64_t {
    *entry = GopEntry{};
    return 0;
  };

  // The GOP header, and the sequence header directly before it.
  int64_t sequence_position = 0;
  for (;;) {
    if (!next_start_code(d)) return 0;
    const uint32_t code = show_bits(d, 32);
    if (code == kGopStartCode) break;
    if (code == kSequenceHeaderCode)
      sequence_position = reader_tell(d);
    else if (code == kPictureStartCode)
      sequence_position = 0;
    skip_bits(d, 32);
  }
  entry->offset = sequence_position != 0 ? sequence_position : reader_tell(d);
  skip_bits(d, 32);
  GopTimeCode t1{}, t2{};
  parse_gop_time_code(d, &t1);
  int32_t closed = static_cast<int32_t>(get_bits(d, 1));
  int32_t broken = static_cast<int32_t>(get_bits(d, 1));

  // s: 0 before the I picture, 1 its leading zone, 2 the rest of the GOP, 3 the next GOP's
  // header read, 4 after the next GOP's I picture, 5 done.
  int s = 0;
  int64_t c[5] = {0, 0, 0, 0, 0};
  // Where the next GOP's headers begin: its GOP header, or the sequence header before it
  // with no picture in between (where decoding of that GOP starts, as in step 1).
  int64_t sequence_after_picture = -1;
  int64_t follower = -1;
  while (s < 5 && next_start_code(d)) {
    const uint32_t peeked = show_bits(d, 32);
    if (peeked == kSequenceHeaderCode)
      sequence_after_picture = reader_tell(d);
    else if (peeked == kGopStartCode && follower < 0)
      follower = sequence_after_picture >= 0 ? sequence_after_picture : reader_tell(d);
    const uint32_t code = get_bits(d, 32);
    if (code == kPictureStartCode) {
      sequence_after_picture = -1;
      PictureHeaderInfo pic;
      if (!parse_picture_header(d, &pic, index->progressive_sequence) ||
          !picture_fits_sequence(pic, *index->sequence))
        return unusable();
      // A field without its second field is a frame of its own, as frame access shows it.
      if (is_field_picture(pic))
        second_field_follows(d, index->progressive_sequence, pic.coding.picture_structure);
      const int64_t n = picture_frame_count(pic, index->field_order);
      const int32_t type = pic.picture_coding_type;
      switch (s) {
        case 0:
          if (type != 1) return unusable();
          c[0] += n;
          s = 1;
          break;
        case 1:
          if (type == 1) return unusable();
          if (type == 2) {
            s = 2;
            broken = 0;
            closed = 0;
          }
          if (broken == 1) break;
          if (closed == 1)
            c[s - 1] += n;
          else
            c[s] += n;
          break;
        case 2:
          if (type == 1) return unusable();
          c[2] += n;
          break;
        case 3:
          if (type != 1) return unusable();
          c[3] += n;
          s = 4;
          break;
        case 4:
          if (type == 1) return unusable();
          if (type == 2)
            s = 5;
          else if (broken != 1)
            c[4] += n;
          break;
      }
    } else if (code == kGopStartCode) {
      if (s == 4) {
        s = 5;
        continue;
      }
      parse_gop_time_code(d, &t2);
      closed = static_cast<int32_t>(get_bits(d, 1));
      broken = static_cast<int32_t>(get_bits(d, 1));
      if (s == 0) return unusable();
      s = closed == 1 ? 5 : 3;
    }
  }

  const int64_t f1 = time_code_to_frames(&t1, fps);
  if (s == 5) {
    if (c[0] + c[1] + c[2] != time_code_to_frames(&t2, fps) - f1) return unusable();
  }
  entry->first_frame = f1 - index->base + c[1];
  entry->frame_count = c[0] + c[2] + c[4];
  if (follower >= 0 && entry->frame_count > 0)
    tc_index_remember_follower(index, TcFollower{entry->first_frame + entry->frame_count, follower, entry->frame_count});
  return entry->frame_count;
}

int32_t next_gop_header(DecoderReader* d) {
  while (next_start_code(d)) {
    if (show_bits(d, 32) == kGopStartCode) return 1;
    skip_bits(d, 32);
  }
  return 0;
}

int32_t seek_last_gop(DecoderReader* d) {
  const int64_t size = d->input_size;
  int64_t window = kLastGopWindow;
  int64_t last = 0;
  while (last == 0) {
    reader_seek(d, size < window ? 0 : size - window, 0);
    while (next_gop_header(d)) {
      last = reader_tell(d);
      skip_bits(d, 32);
    }
    if (size < window) {
      reader_seek(d, last, 0);
      return 0;
    }
    window *= 4;
  }
  reader_seek(d, last, 0);
  return 1;
}

int64_t tc_index_total_frames(TimeCodeIndex* index) {
  DecoderReader* d = index->decoder;
  reader_seek(d, 0, 0);
  index->base = 0;
  index->known.clear();
  index->followers.clear();
  GopEntry first{};
  if (read_gop_frames(index, &first) == 0) return -1;
  index->base = first.first_frame;
  index->followers.clear();  // counted under the old base
  if (reader_tell(d) == d->input_size) return first.frame_count;

  seek_last_gop(d);
  GopEntry last{};
  read_gop_frames(index, &last);
  const int64_t total = last.first_frame + last.frame_count;
  if (!tc_index_validate(index, total)) {
    index->known.clear();
    index->followers.clear();
    return -1;
  }
  tc_index_remember(index, last);
  return total;
}

int32_t tc_index_validate(TimeCodeIndex* index, int64_t total) {
  DecoderReader* d = index->decoder;
  const int64_t step = d->input_size / 8;
  int64_t previous = index->base;
  for (int k = 0; k < 8; ++k) {
    reader_seek(d, k * step, 0);
    GopEntry e{};
    read_gop_frames(index, &e);
    if (previous > e.first_frame || e.first_frame > total) return 0;
    previous = e.first_frame;
    tc_index_remember(index, e);
  }
  return 1;
}

void tc_index_remember(TimeCodeIndex* index, const GopEntry& e) {
  std::vector<GopEntry>& known = index->known;
  if (e.frame_count <= 0 || known.size() >= kMaxKnownGops) return;
  const auto above = known_above(index, e.first_frame);
  if (above != known.begin()) {
    const GopEntry& below = *(above - 1);
    if (below.first_frame == e.first_frame) return;  // known already
    // Frames of two GOPs or positions out of order: the time codes disagree with the file,
    // and the search through the file decides instead.
    if (below.first_frame + below.frame_count > e.first_frame || below.offset >= e.offset) return;
  }
  if (above != known.end() &&
      (e.first_frame + e.frame_count > above->first_frame || e.offset >= above->offset))
    return;
  try {
    known.insert(above, e);
  } catch (const std::bad_alloc&) {
    // Only a shortcut is lost.
  }
}

namespace {

// The first follower whose first frame is above n.
std::vector<TcFollower>::const_iterator follower_above(const TimeCodeIndex* index, int64_t n) {
  return std::upper_bound(index->followers.begin(), index->followers.end(), n,
                          [](int64_t f, const TcFollower& e) { return f < e.first_frame; });
}

}  // namespace

void tc_index_remember_follower(TimeCodeIndex* index, const TcFollower& follower) {
  std::vector<TcFollower>& followers = index->followers;
  if (followers.size() >= kMaxKnownGops) return;
  const auto above = follower_above(index, follower.first_frame);
  if (above != followers.begin() && (above - 1)->first_frame == follower.first_frame) return;
  try {
    followers.insert(above, follower);
  } catch (const std::bad_alloc&) {
    // Only a shortcut is lost.
  }
}

const TcFollower* tc_index_follower(const TimeCodeIndex* index, int64_t n) {
  const auto above = follower_above(index, n);
  if (above == index->followers.begin()) return nullptr;
  const TcFollower& f = *(above - 1);
  // (The difference taken unsigned: it is not negative, and n is anything.)
  const uint64_t past = static_cast<uint64_t>(n) - static_cast<uint64_t>(f.first_frame);
  return past < static_cast<uint64_t>(std::max<int64_t>(f.frames, 1)) ? &f : nullptr;
}

const GopEntry* tc_index_known(const TimeCodeIndex* index, int64_t n) {
  const auto above = known_above(index, n);
  if (above == index->known.begin()) return nullptr;
  const GopEntry& e = *(above - 1);
  return n < e.first_frame + e.frame_count ? &e : nullptr;
}

GopEntry* tc_index_lookup(GopEntry* entry, void* object, int64_t n) {
  TimeCodeIndex* index = static_cast<TimeCodeIndex*>(object);
  if (const GopEntry* e = tc_index_known(index, n)) {
    *entry = *e;
    return entry;
  }
  DecoderReader* d = index->decoder;
  // The frame lies between the known GOPs around it: after the start of the one below it and
  // before the start of the one above it. The search probes there only, first where the
  // frame would lie at a steady bit rate (a GOP earlier, since a probe reads the GOP that
  // follows it), then by halving.
  int64_t lo = 0;
  int64_t hi = d->input_size;
  int64_t lo_frame = 0;
  int64_t hi_frame = -1;  // unknown: no known GOP above
  int64_t gop_frames = 0;
  const auto above = known_above(index, n);
  if (above != index->known.begin()) {
    lo = (above - 1)->offset;
    lo_frame = (above - 1)->first_frame;
    gop_frames = (above - 1)->frame_count;
  }
  if (above != index->known.end()) {
    hi = above->offset;
    hi_frame = above->first_frame;
  }
  // A frame of the GOP after one read before: that GOP is read first, where its headers were
  // met (a walk from one group to the next then reads each group once).
  const TcFollower* f = tc_index_follower(index, n);
  const int64_t follower = f && f->position > lo && f->position < hi ? f->position : -1;
  // Every other probe halves, so that the search ends at least as soon as halving alone would
  // (in about twice its probes) wherever the bit rate is far from steady.
  for (int probe = 0; probe < kMaxLookupProbes; ++probe) {
    int64_t mid = lo + (hi - lo) / 2;
    if (probe == 0 && follower >= 0) {
      mid = follower;
    } else if (probe % 2 == 0 && hi_frame > lo_frame && gop_frames > 0) {
      // Bytes per frame from the range, in floating point: the product could overflow.
      // The frame differences too: a damaged GOP may begin at a negative frame, and n is anything.
      const double frames_in_range = static_cast<double>(hi_frame) - static_cast<double>(lo_frame);
      const double per_frame = static_cast<double>(hi - lo) / frames_in_range;
      const double frames_past = static_cast<double>(n) - static_cast<double>(lo_frame) - static_cast<double>(gop_frames);
      const double at = static_cast<double>(lo) + per_frame * frames_past;
      if (at > static_cast<double>(lo) && at < static_cast<double>(hi)) mid = static_cast<int64_t>(at);
    }
    if (mid <= lo) break;
    reader_seek(d, mid, 0);
    GopEntry e{};
    if (read_gop_frames(index, &e) <= 0 || e.first_frame > n) {
      if (e.frame_count > 0) tc_index_remember(index, e);
      hi = mid;
      if (e.frame_count > 0) hi_frame = e.first_frame;
      continue;
    }
    tc_index_remember(index, e);
    if (e.first_frame + e.frame_count > n) {
      *entry = e;
      return entry;
    }
    // The GOP found lies at or after mid; a position that does not move the range on ends
    // the search rather than probing the same place again.
    lo = e.offset > mid ? e.offset : mid;
    lo_frame = e.first_frame;
    gop_frames = e.frame_count;
  }
  *entry = GopEntry{};
  return entry;
}
