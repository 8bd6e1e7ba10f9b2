#include "cut/ps_video.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int32_t kContinuationBytes = 16;
constexpr int32_t kRateNum[16] = {0, 23976, 24, 25, 2997, 30, 50, 5994, 60, 0, 0, 0, 0, 0, 0, 0};
constexpr int32_t kRateDen[16] = {1, 1000, 1, 1, 100, 1, 1, 100, 1, 1, 1, 1, 1, 1, 1, 1};

inline uint8_t get(const ByteSpan* span, const ByteSpan* cont, int32_t at) {
  return span_get_byte(span, cont, at);
}

inline void blank(ByteSpan* span, ByteSpan* cont, int32_t from, int32_t to, const CutState* s) {
  if (cut_should_blank(s)) span_zero_range(span, cont, from, to);
}

inline int32_t picture_tref(const ByteSpan* span, const ByteSpan* cont, int32_t b) {
  return get(span, cont, b + 4) << 2 | get(span, cont, b + 5) >> 6;
}

void set_picture_tref(ByteSpan* span, ByteSpan* cont, int32_t b, int32_t v) {
  v &= 0x3FF;
  span_set_byte(span, cont, b + 4, static_cast<uint8_t>(v >> 2));
  span_set_byte(span, cont, b + 5,
                static_cast<uint8_t>((get(span, cont, b + 5) & 0x3F) | (v & 3) << 6));
}

// One frame picture read: two fields, one frame.
inline void count_frame_read(CutState* s) {
  s->fields_read += 2;
  s->frames_read += 1;
}

// A repeated field read: one field more, and one frame more when the decoder shows one for it.
inline void count_repeated_field(CutState* s, int32_t tff) {
  s->fields_read += 1;
  s->frames_read += picture_display_frames(true, tff, 1, s->field_order) - 1;
}

// Frames beyond one each that the `count` leading B pictures of the I picture at b show, when
// that decides whether the I picture lies at or after `target` (the cut's first frame, or its
// end frame): they follow it in coded order, so the cutter reads ahead for them. `position` is
// where the I picture stands with one frame each.
int64_t leading_extra_frames(const ByteSpan* span, int32_t b, int32_t count, int64_t position,
                             int64_t target, const CutState* s) {
  const int64_t at = position + count;
  if (count <= 0 || s->field_order < 0 || !s->leading_frames) return 0;
  if (at >= target || at + count < target) return 0;  // decided either way
  return s->leading_frames(s->leading_context, span, b, count, s->field_order);
}

inline bool end_reached(const CutState* s) {
  return s->phase == kPhaseCopy && s->frames_read >= s->end_frame;
}

// Ends the cut at the start code at b: it becomes a sequence end code.
int32_t end_cut_here(ByteSpan* span, ByteSpan* cont, int32_t b, CutState* s) {
  span_set_byte(span, cont, b + 3, 0xB7);
  s->phase = kPhaseDone;
  s->reached_end_frame = 1;
  s->end_code_at = b;
  return b + 4;
}

// Ends the cut in front of the picture at b: where the header group that leads it begins when
// that group began in this pack's video (so that no sequence or GOP header without a picture
// stands before the end code), else at the picture itself. group_at is where the group begins,
// -1 when it is not known here.
int32_t end_cut_before_picture(ByteSpan* span, ByteSpan* cont, int32_t b, int32_t group_at,
                               CutState* s) {
  if (group_at < 0 || group_at >= b) return end_cut_here(span, cont, b, s);
  end_cut_here(span, cont, group_at, s);
  span_zero_range(span, cont, group_at + 4, b + 4);  // the headers and the picture's start code
  return b + 4;
}

// Display position, in frames read, of the I picture at b met while copying: the frames read so
// far and its leading B pictures, which follow it in coded order. Those of a broken GOP are
// not counted.
int64_t copy_i_position(const ByteSpan* span, int32_t b, int32_t tref, const CutState* s) {
  if (s->broken_state == 1) return s->frames_read;
  const int32_t leading =
      s->anchor_in_gop ? tref_diff(tref, s->anchor_tref) - 1 : tref_diff(tref, 0);
  if (leading <= 0) return s->frames_read;
  return s->frames_read + leading +
         leading_extra_frames(span, b, leading, s->frames_read, s->end_frame, s);
}

// Whether the temporal references start again at an I picture that has no GOP header in front
// of it: they do when its reference is not later than that of the reference picture before it
// (`anchor`), which every I picture of a numbering that runs on displays after. The pictures
// from it on are then numbered as after a GOP header.
inline bool numbering_restarts(int32_t tref, int32_t anchor) { return tref_diff(tref, anchor) <= 0; }

void note_anchor(CutState* s, int32_t tref) {
  s->anchor_tref = tref;
  s->anchor_in_gop = 1;
}

// A sequence or GOP header at b: a header group begins here unless one is already open.
void begin_header_group(CutState* s, int32_t b) {
  if (s->in_header_group) return;
  s->in_header_group = 1;
  s->header_group_at = b;
}

void set_rate(CutState* s, int32_t num, int32_t den) {
  s->rate_num = num;
  s->rate_den = den;
  s->rate = den > 0 ? (num + den - 1) / den : 0;
}

// The start picture (an I picture at display position p): writing begins here. limit is how
// many B pictures can be displayed in front of it within its GOP. An I picture at or after the
// end frame is no start: the range holds none, and the cut ends without output.
int32_t start_here(ByteSpan* span, ByteSpan* cont, int32_t b, int32_t tref, int64_t p,
                   int32_t limit, CutState* s) {
  if (p >= s->end_frame) {
    s->phase = kPhaseDone;
    s->no_start_in_range = 1;
    return b + 2;
  }
  note_anchor(s, tref);
  s->phase = kPhaseCopy;
  s->copying = 1;
  s->fields_written = 2;
  s->start_follows_header = s->pictures_since_sequence == 1;
  s->start_code_at = b;
  s->start_lead_frames = 0;
  s->start_tref = tref;
  s->picture_before_start_at = s->previous_picture_at;
  if (s->closed_state != 0) {
    // A closed GOP: the B pictures displayed before this I from first_frame on are kept, but
    // never more than the GOP has in front of its I.
    int64_t keep = p - s->first_frame;
    if (keep > limit) keep = limit;
    if (keep < 0) keep = 0;
    s->tref_base = tref - static_cast<int32_t>(keep);
    s->start_lead_frames = static_cast<int32_t>(keep);
  } else {
    s->tref_base = tref;  // an open GOP: every leading B picture is dropped
  }
  s->base_is_anchor = 0;
  set_picture_tref(span, cont, b, tref_diff(tref, s->tref_base));
  return b + 6;
}

}  // namespace

void cut_state_init(CutState* s, int64_t first_frame, int64_t end_frame) {
  std::memset(s, 0, sizeof(*s));
  s->first_frame = first_frame;
  s->end_frame = end_frame;
  set_rate(s, 30, 1);
  s->end_code_at = -1;
  s->start_code_at = -1;
  s->header_group_at = -1;
  s->picture_at = s->previous_picture_at = s->picture_before_start_at = -1;
  s->field_order = kFieldOrderOfFirstPicture;
}

namespace {

// 90 kHz ticks of `fields` fields at the stream's frame rate (25 frames a second without one).
int64_t fields_time(const CutState* s, int64_t fields) {
  constexpr __int128 kTicksPerFieldPair = 90000;
  const bool has_rate = s->rate_num > 0 && s->rate_den > 0;
  const __int128 num = has_rate ? s->rate_num : 25;
  const __int128 den = has_rate ? s->rate_den : 1;
  return static_cast<int64_t>(fields * kTicksPerFieldPair * den / (2 * num));
}

}  // namespace

int64_t cut_state_frames_time(const CutState* s, int64_t frames) {
  return fields_time(s, 2 * frames);
}

int64_t cut_state_written_time(const CutState* s) {
  // Fields, so that repeated fields count for the time they are shown.
  return fields_time(s, s->fields_written + s->fields_dropped);
}

int32_t cut_state_set_video_id(CutState* s, int32_t id) {
  if ((id & 0xF0) == 0xE0) s->video_id = id;
  return id & 0xF0;
}

int32_t cut_state_progress(const CutState* s) {
  // fields_read / 2 frames out of end_frame; 100 is kept for the complete output.
  return cut_progress_percent(s->fields_read / 2, s->end_frame);
}

bool cut_should_blank(const CutState* s) {
  switch (s->phase) {
    case kPhaseSeekI:
    case kPhaseBeforeStart: return s->context != 0 && s->context != 1;
    case kPhaseCopy: return s->drop == 1;
    default: return true;
  }
}

void span_zero_range(ByteSpan* span, ByteSpan* cont, int32_t from, int32_t to) {
  if (!span || from >= to) return;
  if (from < 0) from = 0;
  int32_t a = from < span->length ? from : span->length;
  int32_t z = to < span->length ? to : span->length;
  if (z > a) std::memset(span->data + a, 0, static_cast<size_t>(z - a));
  if (!cont || to <= span->length) return;
  a = from - span->length;
  if (a < 0) a = 0;
  z = to - span->length;
  if (z > cont->length) z = cont->length;
  if (z > a) std::memset(cont->data + a, 0, static_cast<size_t>(z - a));
}

int32_t cut_on_picture(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t b, CutState* s) {
  blank(span, cont, pos, b, s);
  s->previous_picture_at = s->picture_at;
  s->picture_at = b;
  int32_t tref = picture_tref(span, cont, b);
  if (s->context == 3) {
    // The second field of a field pair: numbered like its first field, counted with it.
    if (s->phase == kPhaseCopy && s->drop == 0) {
      set_picture_tref(span, cont, b, tref_diff(tref, s->tref_base));
      return b + 6;
    }
    return b + 2;
  }
  int32_t type = (get(span, cont, b + 5) >> 3) & 7;
  const int32_t group_at = s->in_header_group ? s->header_group_at : -1;
  s->in_header_group = 0;
  s->header_group_at = -1;
  s->pictures_since_sequence += 1;
  s->context = 2;
  s->last_type = type;
  s->drop = 0;
  switch (type) {
    case 1:  // I
      if (s->phase == kPhaseSeekI) {
        s->phase = kPhaseBeforeStart;
        s->fields_read = 2;
        s->frames_read = 1;
        // Frame 0 is the first I picture; the B pictures in front of it in display order are
        // numbered before it only in a closed GOP (an open GOP's cannot be shown).
        int64_t p = 0;
        int32_t limit = 0;
        if (s->closed_state == 0) {
          s->broken_state = 1;
        } else {
          s->closed_state = 2;
          limit = tref_diff(tref, 0);
          p = limit + leading_extra_frames(span, b, limit, 0, s->first_frame, s);
        }
        s->tref_base = tref;
        s->base_is_anchor = 1;
        if (p < s->first_frame) return b + 2;
        return start_here(span, cont, b, tref, p, limit, s);
      }
      if (s->phase == kPhaseBeforeStart) {
        s->broken_state = s->broken_state == 1 ? 2 : 0;
        s->closed_state = s->closed_state == 1 ? 2 : 0;
        if (s->base_is_anchor && numbering_restarts(tref, s->tref_base)) {
          s->tref_base = 0;
          s->base_is_anchor = 0;
        }
        // Frames counted so far end with the reference picture tref_base names (when it is
        // one), or stand in front of the GOP tref_base begins. The leading B pictures of a
        // broken GOP are not counted and have no number.
        int32_t limit = tref_diff(tref, s->tref_base) - s->base_is_anchor;
        int64_t p = s->frames_read;
        if (s->broken_state != 2)
          p += limit + leading_extra_frames(span, b, limit, p, s->first_frame, s);
        count_frame_read(s);
        if (p >= s->first_frame) return start_here(span, cont, b, tref, p, limit, s);
        s->tref_base = tref;
        s->base_is_anchor = 1;
        return b + 2;
      }
      if (s->phase == kPhaseCopy) {
        const bool restart = s->anchor_in_gop && numbering_restarts(tref, s->anchor_tref);
        if (restart) s->anchor_in_gop = 0;
        // An I picture at or after the end frame is not written, nor are its leading B
        // pictures, which follow it in coded order.
        if (end_reached(s) || copy_i_position(span, b, tref, s) >= s->end_frame)
          return end_cut_before_picture(span, cont, b, group_at, s);
        if (restart) s->tref_base = 0;
        note_anchor(s, tref);
        if (s->broken_state == 1) {
          s->broken_state = 2;
          s->tref_base = tref;
        } else {
          s->broken_state = 0;
        }
        set_picture_tref(span, cont, b, tref_diff(tref, s->tref_base));
        count_frame_read(s);
        s->fields_written += 2;
        s->drops_take_time = 1;
        return b + 6;
      }
      return b + 2;
    case 2:  // P
      if (s->phase == kPhaseBeforeStart) {
        s->broken_state = 0;
        s->closed_state = 0;
        s->tref_base = tref;
        s->base_is_anchor = 1;
        count_frame_read(s);
        return b + 2;
      }
      if (s->phase == kPhaseCopy) {
        if (end_reached(s)) return end_cut_here(span, cont, b, s);
        note_anchor(s, tref);
        s->broken_state = 0;
        s->closed_state = 0;
        set_picture_tref(span, cont, b, tref_diff(tref, s->tref_base));
        count_frame_read(s);
        s->fields_written += 2;
        return b + 6;
      }
      return b + 2;
    case 3:  // B
      if (s->phase == kPhaseBeforeStart) {
        if (s->broken_state == 0) count_frame_read(s);
        return b + 2;
      }
      if (s->phase == kPhaseCopy) {
        if (s->broken_state == 0) count_frame_read(s);
        if (tref_diff(tref, s->tref_base) < 0) {
          s->drop = 1;  // zeroed at the next start code
          if (s->drops_take_time) s->fields_dropped += 2;
          return b + 2;
        }
        set_picture_tref(span, cont, b, tref_diff(tref, s->tref_base));
        s->fields_written += 2;
        return b + 6;
      }
      return b + 2;
    default: return b + 2;
  }
}

int32_t cut_on_sequence_header(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t b,
                               CutState* s) {
  blank(span, cont, pos, b, s);
  if (end_reached(s)) return end_cut_here(span, cont, b, s);
  s->header_flags = kVideoSequenceHeader;
  s->pictures_since_sequence = 0;
  s->last_type = 0;
  s->context = 0;
  s->drop = 0;  // a dropped picture ends here; the header itself is kept
  begin_header_group(s, b);
  s->frame_rate_code = get(span, cont, b + 7) & 0x0F;
  set_rate(s, kRateNum[s->frame_rate_code], kRateDen[s->frame_rate_code]);
  return b + 8;
}

int32_t cut_on_extension(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t b, CutState* s) {
  blank(span, cont, pos, b, s);
  int32_t id = get(span, cont, b + 4) >> 4;
  if (s->context == 0 && id == 1) {
    uint8_t v = get(span, cont, b + 9);
    int32_t n = (v >> 5) & 3;
    int32_t d = v & 0x1F;
    // From the sequence header's own values, so that a repeated extension cannot compound.
    set_rate(s, kRateNum[s->frame_rate_code] * (n + 1), kRateDen[s->frame_rate_code] * (d + 1));
  } else if (s->context == 2 && id == 8) {
    int32_t structure = get(span, cont, b + 6) & 3;
    const int32_t tff = (get(span, cont, b + 7) >> 7) & 1;
    if (s->field_order < 0) s->field_order = tff;
    if (structure != 3) {
      s->context = 3;
    } else if (get(span, cont, b + 7) & 0x02) {
      // repeat_first_field: one more field. Written fields count only once writing has begun,
      // so that the time codes of the output start at 0.
      bool writing = s->phase == kPhaseCopy;
      if (s->last_type == 3) {
        if (s->broken_state == 0) count_repeated_field(s, tff);
        if (writing && s->drop == 0) s->fields_written += 1;
        if (writing && s->drop != 0 && s->drops_take_time) s->fields_dropped += 1;
      } else if (s->last_type == 1 || s->last_type == 2) {
        count_repeated_field(s, tff);
        if (writing) s->fields_written += 1;
      }
    }
  } else if (s->context == 3 && id == 8 && (get(span, cont, b + 6) & 3) != 3) {
    s->context = 2;
  }
  return b + 2;
}

int32_t cut_on_sequence_end(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t b, CutState* s) {
  blank(span, cont, pos, b, s);
  s->phase = kPhaseDone;
  s->context = 0;
  return b + 4;
}

int32_t cut_on_gop(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t b, CutState* s) {
  blank(span, cont, pos, b, s);
  s->context = s->context == 0 ? 1 : 2;
  if (end_reached(s)) return end_cut_here(span, cont, b, s);
  begin_header_group(s, b);
  uint8_t b7 = get(span, cont, b + 7);
  s->closed_state = (b7 >> 6) & 1;
  s->broken_state = (b7 >> 5) & 1;
  s->tref_base = 0;
  s->base_is_anchor = 0;
  s->anchor_in_gop = 0;
  s->drop = 0;
  if (s->rate > 0) {
    int64_t f = (s->fields_written + 1) / 2;
    int64_t pictures = f % s->rate;
    int64_t sec = f / s->rate;
    int64_t seconds = sec % 60;
    int64_t m = sec / 60;
    int64_t minutes = m % 60;
    int64_t hours = (m / 60) % 24;
    span_set_byte(span, cont, b + 4, static_cast<uint8_t>(hours << 2 | minutes >> 4));
    span_set_byte(span, cont, b + 5,
                  static_cast<uint8_t>((minutes & 0x0F) << 4 | 0x08 | seconds >> 3));
    span_set_byte(span, cont, b + 6, static_cast<uint8_t>((seconds & 7) << 5 | pictures >> 1));
    b7 = static_cast<uint8_t>((b7 & 0x5F) | (pictures & 1) << 7);
  } else {
    b7 &= 0xDF;  // no usable frame rate: the time code stays, broken_link is still cleared
  }
  span_set_byte(span, cont, b + 7, b7);
  return b + 2;
}

int32_t cut_on_other_code(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t end, CutState* s) {
  blank(span, cont, pos, end, s);
  return end;
}

namespace {

// The video of the held pack and the first bytes of the next one's, pack after pack.
struct PackVideoStorage {
  VideoSpanStorage held{};
  VideoSpanStorage next{};
  ~PackVideoStorage() {
    video_span_storage_release(&held);
    video_span_storage_release(&next);
  }
};

}  // namespace

int32_t process_video_pack(PackRecord* held, PackRecord* next, CutState* s) {
  thread_local PackVideoStorage storage;
  ByteSpan held_video{}, next_video{};
  if (!gather_video_span_kept(held, s->video_id, INT32_MAX, &storage.held, &held_video)) return s->copying;
  ByteSpan* span = &held_video;
  // Of the next pack's video only the first bytes can be reached: a start code that begins in
  // this pack's video and the header fields after it (at most 10 bytes from its first byte).
  ByteSpan* cont = nullptr;
  if (next && gather_video_span_kept(next, s->video_id, kContinuationBytes, &storage.next, &next_video))
    cont = &next_video;
  int32_t pos = s->carry;
  s->end_code_at = -1;
  s->header_group_at = -1;  // offsets of an earlier pack's video mean nothing here
  s->picture_at = s->previous_picture_at = -1;
  if (s->phase == kPhaseDone) s->copying = 0;
  static const uint8_t kPrefix[3] = {0, 0, 1};
  const ByteSpan prefix{const_cast<uint8_t*>(kPrefix), 3};
  const int32_t total = span->length + (cont ? cont->length : 0);
  for (;;) {
    int32_t k = span_find(span, cont, pos, &prefix);
    if (k < 0) break;
    if (k + 3 >= total) {  // the code byte lies past what is known
      pos = cut_on_other_code(span, cont, pos, k + 4, s);
      continue;
    }
    switch (get(span, cont, k + 3)) {
      case 0x00: pos = cut_on_picture(span, cont, pos, k, s); break;
      case 0xB3: pos = cut_on_sequence_header(span, cont, pos, k, s); break;
      case 0xB5: pos = cut_on_extension(span, cont, pos, k, s); break;
      case 0xB7: pos = cut_on_sequence_end(span, cont, pos, k, s); break;
      case 0xB8: pos = cut_on_gop(span, cont, pos, k, s); break;
      default: pos = cut_on_other_code(span, cont, pos, k + 4, s); break;
    }
  }
  if (pos < span->length) pos = cut_on_other_code(span, cont, pos, span->length, s);
  s->carry = pos - span->length;
  int32_t result = 0;
  if (s->header_flags & (kVideoSequenceHeader | kVideoHeaderGoesOn)) {
    result = s->header_flags;
    s->header_flags = s->last_type != 0 ? 0 : kVideoHeaderGoesOn;
  }
  result |= s->copying;
  // A sequence end code written over a start code that began in the last bytes of this pack
  // would end in the next pack, which is not written: its first bytes here become stuffing.
  if (s->end_code_at >= 0 && s->end_code_at < span->length && s->end_code_at + 4 > span->length)
    span_zero_range(span, nullptr, s->end_code_at, span->length);
  scatter_video_span_kept(held, s->video_id, span);
  if (cont) scatter_video_span_kept(next, s->video_id, cont);
  if (s->phase == kPhaseDone) truncate_video_after_sequence_end(held, s->video_id);
  return result;
}
