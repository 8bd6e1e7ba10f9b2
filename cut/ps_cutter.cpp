#include "cut/ps_cutter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>
#include <new>

#include "cut/ps_cutter_audio.h"
#include "cut/timestamps.h"
#include "cut/track_units.h"
#include "platform/kept_blocks.h"

namespace {

constexpr size_t kOutputBuffer = 1 << 20;
// Bounds of what a damaged or unusual input can make the cut hold in memory: a header group
// that never reaches a picture, and packs of other streams with no video pack after them.
constexpr int32_t kMaxHeaderPacks = 256;
constexpr int64_t kMaxInterleaveBytes = 64 << 20;
// Packs remembered before the start, for where the audio reader begins.
constexpr size_t kMaxPackPlaces = size_t{1} << 20;

// Where a pack read before the start stands in the input, and its SCR.
struct PackPlace {
  int64_t offset;
  uint64_t scr;
};

// Everything one cut holds. Every pack read belongs to exactly one holding place (held pack,
// header queue, interleave queue, system pack, or the current video pack while it is scanned)
// until it is written or dropped.
struct PsCut {
  CutterOps* ops;
  const char* output_path;
  StreamReader* reader;
  CutState state;
  AudioEdgeTable* audio;
  bool trim;
  CutOutput out;
  char* out_buffer;
  int32_t video_id;
  PackRecord* previous;  // the pack read last; refers to a pack owned elsewhere
  PackRecord* held;
  PackRecord* current;  // the video pack just read
  PackListNode* header_head;
  PackListNode* header_tail;
  PackListNode* inter_head;
  PackListNode* inter_tail;
  int64_t inter_bytes;
  int32_t header_packs;
  PackRecord* system;
  int32_t flags;
  bool more;  // the reader stands on a pack header
  bool out_of_memory;
  bool removable;  // the output is a regular file this cut created
  // Bytes were skipped to find the next pack header while the frames of the cut were still
  // being read: some of them may be missing or damaged.
  bool damaged;
  // Stream id of the packet the end of the input cut short, 0 when the input ends whole.
  int32_t cut_short_id;
  // The packs read before the start within the audio reader's lead of the last one.
  std::deque<PackPlace> places;
  CutAudio* audio_by_time;  // the audio of the cut, taken by time; null: left in its packs
  uint64_t video_start;     // PTS of the first frame the output shows
  // The latest PTS of the video packets written, as 90 kHz ticks after video_start; -1 before
  // any.
  int64_t last_video_pts;
  // Where the input's clock steps after the start (recordings joined, a channel switch), the
  // stamps of the packs read from there on are moved so that the output's run on: `shift` 90 kHz
  // ticks, found anew at each step. The input's own SCR of the pack read last, and the latest
  // PTS of the video read since the start (ticks after video_start, -1 before any).
  int64_t shift;
  uint64_t input_scr;
  bool have_input_scr;
  int64_t read_video_pts;
  // Where the input's video carries no stamps: the clock of its pictures, and its stream id.
  // Every video packet read in which a picture begins is given that picture's stamps.
  tracks::UnstampedClock clock;
  int32_t clock_video_id;
};

constexpr uint32_t kPackStartCode = 0x1BA;
constexpr uint32_t kProgramEndCode = 0x1B9;

void list_free(PackListNode** head, PackListNode** tail) {
  pack_list_free(*head);
  *head = nullptr;
  *tail = nullptr;
}

// Appends a pack to a list; the pack is freed when the node cannot be made.
void list_push(PackListNode** head, PackListNode** tail, PackRecord* pack, PsCut* c) {
  PackListNode* node = pack_list_append(*tail, pack);
  if (!node) {
    if (c->previous == pack) c->previous = nullptr;
    pack_free(pack);
    c->out_of_memory = true;
    return;
  }
  if (!*head) *head = node;
  *tail = node;
}

void free_header_queue(PsCut* c) {
  list_free(&c->header_head, &c->header_tail);
  c->header_packs = 0;
}

void free_interleave_queue(PsCut* c) {
  list_free(&c->inter_head, &c->inter_tail);
  c->inter_bytes = 0;
}

void push_header_pack(PsCut* c, PackRecord* pack) {
  if (c->header_packs >= kMaxHeaderPacks) free_header_queue(c);
  list_push(&c->header_head, &c->header_tail, pack, c);
  c->header_packs += 1;
}

void free_all(PsCut* c) {
  free_header_queue(c);
  free_interleave_queue(c);
  if (c->current == c->held) c->current = nullptr;
  if (c->system == c->held || c->system == c->current) c->system = nullptr;
  pack_free(c->held);
  pack_free(c->current);
  pack_free(c->system);
  c->held = c->current = c->system = nullptr;
}

int32_t report(PsCut* c, int32_t percent) {
  CutProgressFn fn = c->ops->progress ? c->ops->progress : cutter_noop_progress;
  return fn(c->output_path, percent);
}

// Moves the reader to the next pack header. Any other start code where a pack should begin is
// damage (a program end code followed by more packs is not): the reader goes on to the next pack
// header, and the cut is marked damaged when that happens while its frames are still read.
void look_for_next_pack(PsCut* c) {
  for (;;) {
    if (sr_next_start_code(c->reader) == 0) {
      c->more = false;
      return;
    }
    const uint32_t code = sr_show_bits(c->reader, 32);
    if (code == kPackStartCode) {
      c->more = true;
      return;
    }
    if (code != kProgramEndCode && c->previous && c->state.phase != kPhaseDone) c->damaged = true;
    sr_skip_bits(c->reader, 32);
  }
}

void remember_place(PsCut* c, int64_t offset, const PackRecord* pack) {
  const uint64_t scr = pack_get_scr(pack);
  try {
    // A clock that steps back starts the record afresh.
    if (!c->places.empty() && scr < c->places.back().scr) c->places.clear();
    c->places.push_back(PackPlace{offset, scr});
    while (c->places.size() > kMaxPackPlaces ||
           c->places.front().scr + kAudioLookBack < scr)
      c->places.pop_front();
  } catch (const std::bad_alloc&) {
    c->places.clear();
  }
}

// --- Reading ahead for the leading B pictures of an I picture ---

constexpr size_t kMaxLookAheadBytes = size_t{16} << 20;

// Scans video bytes for the B pictures that follow a picture in coded order, adding up the
// frames beyond one each that they show. Stops at the first picture that is not a B picture, at
// a sequence or GOP header, or after `count` of them.
struct LeadingScan {
  int32_t count;
  int32_t field_order;
  size_t pos = 0;
  int32_t seen = 0;
  bool in_b = false;  // inside a B picture whose coding extension has not been met
  bool done = false;
  int64_t extra = 0;

  // Scans what there is; stops early where a header's bytes are still to come.
  void scan(const std::vector<uint8_t>& v) {
    constexpr size_t kHeaderBytes = 8;
    while (!done && pos + 3 < v.size()) {
      if (!(v[pos] == 0 && v[pos + 1] == 0 && v[pos + 2] == 1)) {
        ++pos;
        continue;
      }
      if (pos + kHeaderBytes >= v.size()) return;  // wait for more
      const uint8_t code = v[pos + 3];
      if (code == 0x00) {
        if (((v[pos + 5] >> 3) & 7) != 3 || seen >= count) {
          done = true;
          return;
        }
        in_b = true;
        ++seen;
      } else if (code == 0xB5 && in_b && (v[pos + 4] >> 4) == 8) {
        in_b = false;
        const int32_t structure = v[pos + 6] & 3;
        const int32_t tff = (v[pos + 7] >> 7) & 1;
        const int32_t rff = (v[pos + 7] >> 1) & 1;
        if (structure == 3) extra += picture_display_frames(true, tff, rff, field_order) - 1;
      } else if (code == 0xB3 || code == 0xB7 || code == 0xB8) {
        done = true;
        return;
      }
      pos += 3;
    }
  }
};

void append_video(std::vector<uint8_t>* v, const PackRecord* pack, int32_t id) {
  ByteSpan* span = gather_video_span(pack, id);
  if (span && span->length > 0) v->insert(v->end(), span->data, span->data + span->length);
  span_free(span);
}

// The reader stands on the next pack header: the packs from there on are read for the scan and
// the reader is put back.
int64_t leading_frames_ahead(void* context, const ByteSpan* span, int32_t at, int32_t count,
                             int32_t field_order) {
  PsCut* c = static_cast<PsCut*>(context);
  LeadingScan scan{count, field_order};
  std::vector<uint8_t> video;
  try {
    if (span && at + 4 < span->length) video.assign(span->data + at + 4, span->data + span->length);
    if (c->current) append_video(&video, c->current, c->video_id);
    scan.scan(video);
    if (!scan.done && c->more) {
      const int64_t back = sr_tell(c->reader);
      while (!scan.done && video.size() < kMaxLookAheadBytes &&
             sr_show_bits(c->reader, 32) == kPackStartCode) {
        PackRecord pack{};
        if (read_pack(c->reader, &pack) == 0) break;
        append_video(&video, &pack, c->video_id);
        pack_free_contents(&pack);
        scan.scan(video);
        if (sr_next_start_code(c->reader) == 0) break;
      }
      sr_seek(c->reader, back, 0);
    }
  } catch (const std::bad_alloc&) {
    c->out_of_memory = true;
  }
  return scan.extra;
}

// The earliest video PTS within a second of the input's clock from `pack` on (the pack just read;
// the reader stands after it and is put back): the time the first picture of a new stretch of
// the input shows. False when no video packet there has one.
bool first_video_time_ahead(PsCut* c, const PackRecord* pack, uint64_t* earliest) {
  constexpr int64_t kScanTicks = 90000;
  constexpr int64_t kMaxScanBytes = int64_t{16} << 20;
  const uint64_t from = pack_get_scr(pack);
  bool found = false;
  auto take = [&](const PackRecord* p) {
    for (const ChunkNode* n = p->packets; n; n = n->next) {
      uint64_t pts = 0;
      if (n->used <= 3 || n->data[3] != c->video_id || !packet_pts(n, &pts)) continue;
      if (!found || stamp_difference(pts, *earliest) < 0) *earliest = pts;
      found = true;
    }
  };
  take(pack);
  if (!c->more) return found;
  const int64_t back = sr_tell(c->reader);
  int64_t bytes = 0;
  uint64_t previous = from;
  while (bytes < kMaxScanBytes && sr_show_bits(c->reader, 32) == kPackStartCode) {
    PackRecord p{};
    if (read_pack(c->reader, &p) == 0) break;
    const uint64_t scr = pack_get_scr(&p);
    const bool within = !pack_clock_steps(previous, scr) && stamp_difference(scr / 300, from / 300) <= kScanTicks;
    if (within) take(&p);
    bytes += pack_size(&p);
    pack_free_contents(&p);
    previous = scr;
    if (!within || sr_next_start_code(c->reader) == 0) break;
  }
  sr_seek(c->reader, back, 0);
  return found;
}

// Follows the input's clock: where it steps after the output has begun, the new stretch's first
// picture is placed one frame after the last picture read before it, and every pack from there
// on is moved by as much (the audio reader is told, so that its stamps move with them). With no
// video time to go by, the pack goes on at the clock of the one before it.
void follow_input_clock(PsCut* c, int64_t offset, PackRecord* pack) {
  const uint64_t scr = pack_get_scr(pack);
  if (c->out.stream && c->have_input_scr && pack_clock_steps(c->input_scr, scr)) {
    const int64_t before = c->shift;
    uint64_t first = 0;
    if (first_video_time_ahead(c, pack, &first)) {
      int64_t end = cut_state_written_time(&c->state);
      if (c->read_video_pts >= 0)
        end = std::max(end, c->read_video_pts + cut_state_frames_time(&c->state, 1));
      c->shift = stamp_difference(c->video_start + static_cast<uint64_t>(end), first);
    } else {
      c->shift = before + stamp_difference(c->input_scr / 300, scr / 300);
    }
    cut_audio_note_step(c->audio_by_time, offset, c->shift);
  }
  c->input_scr = scr;
  c->have_input_scr = true;
  pack_shift_time(pack, c->shift);
  if (!c->out.stream) return;
  for (const ChunkNode* p = pack->packets; p; p = p->next) {
    uint64_t pts = 0;
    if (p->used <= 3 || p->data[3] != c->video_id || !packet_pts(p, &pts)) continue;
    c->read_video_pts = std::max(c->read_video_pts, stamp_difference(pts, c->video_start));
  }
}

// --- Video without stamps ---

// The clock of the input's pictures when its video carries no stamp at all, from a reader of its
// own over the input's video (it stops at the first video stamp); inactive otherwise.
void read_unstamped_clock(PsCut* c) {
  // The first sound stamp is looked for near the start only.
  constexpr int64_t kSoundLook = 4 << 20;
  const FileSource* src = c->reader->source;
  if (!src || !src->table || src->table->count < 1) return;
  StreamReader* r = sr_open(src->table->entries[0].path);
  if (!r) return;
  sr_seek(r, 0, 0);
  tracks::PictureScan scan;
  bool stamped = false, have_sound = false;
  uint64_t first_sound = 0;
  int32_t video_id = 0;
  try {
    while (!stamped && !scan.full() && sr_next_start_code(r) != 0) {
      if (sr_show_bits(r, 32) != kPackStartCode) {
        sr_skip_bits(r, 32);
        continue;
      }
      const int64_t offset = sr_tell(r);
      PackRecord pack{};
      if (read_pack(r, &pack) == 0) break;
      int64_t at = offset + chain_length(pack.header);
      for (const ChunkNode* p = pack.packets; p && !stamped; at += p->used, p = p->next) {
        if (at < kSoundLook) tracks::note_sound_stamp(p->data, p->used, &have_sound, &first_sound);
        if (p->used <= 3 || (p->data[3] & 0xF0) != 0xE0) continue;
        if (video_id == 0) video_id = p->data[3];
        if (p->data[3] != video_id) continue;
        const ts::PesStamps st = ts::find_pes_stamps(p->data, p->used);
        stamped = st.pts_at >= 0;
        if (!stamped && st.payload_at < p->used)
          scan.feed(p->data + st.payload_at, p->used - st.payload_at, at + st.payload_at, false, 0);
      }
      pack_free_contents(&pack);
    }
    scan.finish();
    if (!stamped && have_sound) {
      c->clock = tracks::unstamped_clock(scan, first_sound);
      c->clock_video_id = video_id;
    }
  } catch (const std::bad_alloc&) {
    c->clock = tracks::UnstampedClock{};
  }
  sr_close(r);
}

// Gives each video packet of a pack just read (at input offset `offset`) in which a picture
// begins that picture's stamps from the clock.
void stamp_unstamped_video(PsCut* c, int64_t offset, PackRecord* pack) {
  if (!c->clock.active) return;
  int64_t at = offset + chain_length(pack->header);
  for (ChunkNode* p = pack->packets; p; p = p->next) {
    const int32_t length = p->used;  // as the input holds it
    if (length > 3 && p->data[3] == c->clock_video_id) {
      const int32_t payload = packet_payload_offset(p);
      const int64_t k = tracks::clock_picture_in(c->clock, at + payload, at + length);
      uint64_t pts = 0;
      if (k >= 0 && !packet_pts(p, &pts))
        packet_give_stamps(p, c->clock.shown[static_cast<size_t>(k)], c->clock.decoded[static_cast<size_t>(k)]);
    }
    at += length;
  }
}

// Reads the next pack; null at the end of the input for the cut.
PackRecord* read_next_pack(PsCut* c) {
  if (!c->more) return nullptr;
  PackRecord* pack = static_cast<PackRecord*>(std::calloc(1, sizeof(PackRecord)));
  if (!pack) {
    c->out_of_memory = true;
    c->more = false;
    return nullptr;
  }
  const int64_t offset = sr_tell(c->reader);
  if (read_pack(c->reader, pack) == 0) {
    pack_free(pack);
    c->more = false;
    return nullptr;
  }
  stamp_unstamped_video(c, offset, pack);
  follow_input_clock(c, offset, pack);
  if (c->previous) pack_set_duration(c->previous, pack_get_scr(pack) - pack_get_scr(c->previous));
  c->previous = pack;
  if (pack->cut_short_id != 0) c->cut_short_id = pack->cut_short_id;
  if (c->state.phase != kPhaseCopy && c->state.phase != kPhaseDone) remember_place(c, offset, pack);
  look_for_next_pack(c);
  if (c->out.stream) cut_audio_note_read(c->audio_by_time, c->more ? sr_tell(c->reader) : INT64_MAX);
  return pack;
}

// Makes the system pack a padding copy of itself when it is a pack that is also kept as video.
void detach_system_pack(PsCut* c, const PackRecord* video_pack) {
  if (!c->system || c->system != video_pack) return;
  PackRecord* copy = static_cast<PackRecord*>(std::calloc(1, sizeof(PackRecord)));
  if (copy && !pack_clone_as_padding(video_pack, copy)) {
    std::free(copy);
    copy = nullptr;
  }
  if (!copy) c->out_of_memory = true;
  c->system = copy;
}

// Notes the latest PTS of a video pack about to be written.
void note_video_time(PsCut* c, const PackRecord* pack) {
  if (!pack) return;
  for (const ChunkNode* p = pack->packets; p; p = p->next) {
    uint64_t pts = 0;
    if (p->used <= 3 || p->data[3] != c->video_id || !packet_pts(p, &pts)) continue;
    int64_t d = static_cast<int64_t>((pts - c->video_start) & (kPtsWrap - 1));
    if (d >= static_cast<int64_t>(kPtsWrap / 2)) d -= static_cast<int64_t>(kPtsWrap);
    if (d > c->last_video_pts) c->last_video_pts = d;
  }
}

// How far the video written so far plays, in 90 kHz ticks after its start. While the cut runs,
// by the fields written. Once the cut has run to the end of the input's video, the last
// picture shown is the one with the latest PTS: an input whose stamps leave a gap that the
// fields do not see plays that much longer.
int64_t written_video_time(const PsCut* c, bool complete) {
  const int64_t by_fields = cut_state_written_time(&c->state);
  if (!complete || c->state.reached_end_frame || c->last_video_pts < 0) return by_fields;
  const int64_t by_stamps = c->last_video_pts + cut_state_frames_time(&c->state, 1);
  return by_stamps > by_fields ? by_stamps : by_fields;
}

// The audio frames that play before the end of the video written so far.
// How far past the video's end, by the clock of the packs, the sound of that time may stand.
constexpr int64_t kLateSoundMargin = 3 * 90000;

void write_due_audio(PsCut* c, bool complete = false) {
  if (!c->audio_by_time) return;
  const int64_t until = written_video_time(c, complete);
  // Once the video is complete, what the input still holds of its time is read: multiplexers
  // that stamp a pack with the time its first packet plays deliver the last sound late.
  if (complete) cut_audio_read_ahead(c->audio_by_time, until + kLateSoundMargin);
  while (PackRecord* pack = cut_audio_next_pack(c->audio_by_time, until, c->out.last_scr)) {
    c->out.without_audio = false;
    write_pack(pack, &c->out, c->audio);
    c->out.without_audio = true;
    pack_free(pack);
  }
}

// Where the first picture start code of a video packet's payload begins, -1 when none does:
// the picture the packet's time stamps belong to.
int32_t first_picture_in_packet(const ChunkNode* p) {
  const int32_t from = packet_payload_offset(p);
  for (int32_t i = from; i + 3 < p->used; ++i)
    if (p->data[i] == 0 && p->data[i + 1] == 0 && p->data[i + 2] == 1) {
      if (p->data[i + 3] == 0) return i - from;
      i += 2;
    }
  return -1;
}

// The start picture's PTS when the packet it begins in has stamps of a picture before it (a
// large packet holds several pictures): from the next stamped packet whose first picture lies in
// the same group, back by their temporal references. `after` is the packet the start picture
// begins in; the packets scanned are those after it in the held pack (whose pictures the cut
// has already renumbered from tref_base) and those of the video pack read after it.
bool start_time_from_later_stamp(const PsCut* c, const ChunkNode* after, uint64_t* start) {
  const CutState& s = c->state;
  auto from_packet = [&](const ChunkNode* p, bool renumbered, bool* stop) {
    uint64_t pts = 0;
    if (p->used <= 3 || p->data[3] != c->video_id) return false;
    const int32_t at = first_picture_in_packet(p);
    const int32_t from = packet_payload_offset(p);
    // A group or sequence header in front of the picture: it belongs to another group.
    for (int32_t i = from; i + 3 < (at < 0 ? p->used : from + at); ++i)
      if (p->data[i] == 0 && p->data[i + 1] == 0 && p->data[i + 2] == 1 &&
          (p->data[i + 3] == 0xB3 || p->data[i + 3] == 0xB8)) {
        *stop = true;
        return false;
      }
    if (at < 0 || !packet_pts(p, &pts) || from + at + 5 >= p->used) return false;
    int32_t tref = (p->data[from + at + 4] << 2) | (p->data[from + at + 5] >> 6);
    if (renumbered) tref = (tref + s.tref_base) & 1023;
    // Later in display order, or one of the leading pictures shown in front of it.
    const int32_t ahead = tref_diff(tref, s.start_tref);
    if (ahead == 0) return false;
    *start = pts - static_cast<uint64_t>(cut_state_frames_time(&s, ahead));
    return true;
  };
  bool stop = false;
  for (const ChunkNode* p = after->next; p && !stop; p = p->next)
    if (from_packet(p, true, &stop)) return true;
  for (const ChunkNode* p = c->current ? c->current->packets : nullptr; p && !stop; p = p->next)
    if (from_packet(p, false, &stop)) return true;
  return false;
}

// The PTS (90 kHz) of the first frame the output shows: the start picture's, from the video
// packet in which its start code begins (or the pack's first video PTS, or its SCR, when that
// packet has none), less the leading frames kept in front of it. When that packet's stamps
// belong to a picture in front of the start picture, they are taken out of it (nothing of that
// picture is written) and the time comes from the next stamp of the start picture's group.
uint64_t output_start_time(PsCut* c) {
  int32_t at = c->state.start_code_at;
  ChunkNode* found = nullptr;
  const ChunkNode* first_timed = nullptr;
  uint64_t pts = 0;
  int32_t packet_begins = 0;  // where the packet found begins in the pack's video
  for (ChunkNode* p = c->held->packets; p; p = p->next) {
    if (p->used <= 3 || p->data[3] != c->video_id) continue;
    if (!first_timed && packet_pts(p, &pts)) first_timed = p;
    const int32_t length = packet_payload_length(p);
    if (!found && at >= 0 && at < length) {
      found = p;
      packet_begins = c->state.start_code_at - at;
    }
    at -= length;
  }
  uint64_t start = pack_get_scr(c->held) / 300;
  if (found && packet_pts(found, &pts)) {
    if (c->state.picture_before_start_at >= packet_begins) {
      packet_strip_timestamps(found);
      if (!start_time_from_later_stamp(c, found, &start)) start = pts;
    } else {
      start = pts;
    }
  } else if (first_timed && packet_pts(first_timed, &pts)) {
    start = pts;
  }
  return start - static_cast<uint64_t>(cut_state_frames_time(&c->state, c->state.start_lead_frames));
}

// From the start on, the cut's audio is read by time with a reader of its own, from a little
// before the start pack. Without that reader the audio stays in its packs.
void start_audio(PsCut* c) {
  c->video_start = output_start_time(c) & (kPtsWrap - 1);
  c->last_video_pts = -1;
  c->read_video_pts = -1;
  const FileSource* src = c->reader->source;
  if (!src || !src->table || src->table->count < 1) return;
  c->audio_by_time = cut_audio_open(src->table->entries[0].path);
  if (!c->audio_by_time) return;
  const int64_t from = c->places.empty() ? 0 : c->places.front().offset;
  cut_audio_begin(c->audio_by_time, from, c->video_start, c->held);
  cut_audio_note_read(c->audio_by_time, c->more ? sr_tell(c->reader) : INT64_MAX);
  c->out.without_audio = true;
  c->places.clear();
}

// A pack without video: kept in the interleave queue while the packs run on without a gap.
// While copying: the held pack is scanned without its continuation and written with the packs
// queued after it, so that a long run of packs without video is not all held in memory. When
// the cut ended in an earlier pack, neither belongs to the output.
void flush_interleave_queue(PsCut* c) {
  bool copying = true;
  if (c->held) {
    copying = (process_video_pack(c->held, nullptr, &c->state) & kVideoCopying) != 0;
    if (copying) {
      note_video_time(c, c->held);
      write_pack(c->held, &c->out, c->audio);
    }
    pack_free(c->held);
    c->held = nullptr;
  }
  if (copying) pack_list_write(c->inter_head, &c->out, c->audio);
  free_interleave_queue(c);
  write_due_audio(c);
}

void queue_other_pack(PsCut* c, PackRecord* pack, bool copying) {
  if (!pack_list_contiguous(c->inter_tail, pack)) {
    free_interleave_queue(c);
  } else if (c->inter_bytes > kMaxInterleaveBytes) {
    if (copying)
      flush_interleave_queue(c);
    else
      free_interleave_queue(c);
  }
  c->inter_bytes += pack_size(pack);
  list_push(&c->inter_head, &c->inter_tail, pack, c);
}

uint64_t minus_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

CutStatus close_output(PsCut* c, CutStatus status) {
  if (c->out.stream && std::fclose(c->out.stream) != 0) c->out.failed = true;
  c->out.stream = nullptr;
  kept_block_give(c->out_buffer, kOutputBuffer);
  c->out_buffer = nullptr;
  if (status == kCutOk && c->out.failed) status = kCutWriteError;
  return status;
}

// Whether the output path names the input file itself (which must never be written).
bool output_is_input(PsCut* c) {
  struct stat in, out;
  const FileSource* src = c->reader->source;
  if (!src || !src->table || src->table->count < 1) return false;
  if (fstat(src->table->entries[0].descriptor, &in) != 0 || stat(c->output_path, &out) != 0)
    return false;
  return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// The held pack holds the start picture: create the output and write the kept packs.
bool start_output(PsCut* c) {
  if (output_is_input(c)) return false;
  c->out.stream = std::fopen(c->output_path, "wb");
  if (!c->out.stream) return false;
  c->removable = cut_output_removable(c->out.stream);
  c->out_buffer = static_cast<char*>(kept_block_take(kOutputBuffer));
  if (c->out_buffer) setvbuf(c->out.stream, c->out_buffer, _IOFBF, kOutputBuffer);
  if (c->flags & kVideoSequenceHeader) free_header_queue(c);
  PackRecord* first = c->held;
  // Packs taken from in front of the start keep their headers but not the data of other
  // streams: that data would stand cut off from the rest of its stream in the output.
  // Their video's time stamps belong to the start picture when it follows the header group
  // directly (they stay as they are, while the packs move up to the start pack), and else to
  // pictures that are not written (they go, or a demultiplexer would give them to the start
  // picture).
  for (PackListNode* n = c->header_head; n; n = n->next) {
    pack_pad_other_streams(n->pack, c->video_id);
    if (!c->state.start_follows_header) pack_strip_timestamps(n->pack, c->video_id);
  }
  if (c->header_head) {
    uint64_t held_scr = pack_get_scr(c->held);
    uint64_t span = pack_list_duration(c->header_head);
    pack_list_restamp_clock(c->header_head, minus_or_zero(held_scr, span));
    first = c->header_head->pack;
  }
  if (pack_has_system_header(first)) {
    pack_free(c->system);
  } else if (c->system) {
    pack_pad_other_streams(c->system, -1);
    pack_set_scr(c->system, minus_or_zero(pack_get_scr(first), pack_duration(c->system)));
    write_pack(c->system, &c->out, c->audio);
    pack_free(c->system);
  }
  c->system = nullptr;
  pad_video_before_sequence_header(first, c->video_id);
  pack_list_write(c->header_head, &c->out, c->audio);
  free_header_queue(c);
  note_video_time(c, c->held);
  write_pack(c->held, &c->out, c->audio);
  pack_free(c->held);
  c->held = c->current;
  c->current = nullptr;
  pack_list_write(c->inter_head, &c->out, c->audio);
  free_interleave_queue(c);
  write_due_audio(c);
  return true;
}

// Writes the end code, closes the output, trims the audio edges and reports 100.
CutStatus finish(PsCut* c) {
  free_all(c);
  write_due_audio(c, true);
  if (cut_audio_failed(c->audio_by_time)) c->out_of_memory = true;
  write_program_end_code(&c->out);
  CutStatus status = close_output(c, c->out_of_memory ? kCutOutOfMemory : kCutOk);
  if (status != kCutOk) return status;
  if (c->trim && !audio_edge_table_empty(c->audio) && !trim_audio_edges(c->output_path, c->audio))
    return kCutWriteError;
  if (c->damaged) return kCutInputDamaged;
  report(c, 100);
  return kCutOk;
}

// The input has ended while copying: the held pack is scanned without a continuation. When the
// cut still runs on after it, its last picture is cut off if the end of the input cut a packet
// of its video short.
CutStatus end_of_input(PsCut* c) {
  flush_interleave_queue(c);
  if (c->state.phase == kPhaseCopy && c->cut_short_id == c->video_id) c->damaged = true;
  return finish(c);
}

CutStatus copy_loop(PsCut* c) {
  for (;;) {
    if (c->out.failed) {
      free_all(c);
      return close_output(c, kCutWriteError);
    }
    if (report(c, cut_state_progress(&c->state)) != 0) {
      free_all(c);
      return close_output(c, kCutCancelled);  // closed as it stands
    }
    PackRecord* pack = read_next_pack(c);
    if (!pack) return end_of_input(c);
    if (pack_has_stream(pack, c->video_id)) {
      if (!c->held) {  // the held pack went out with a long run of other packs
        c->held = pack;
        continue;
      }
      c->current = pack;
      c->flags = process_video_pack(c->held, c->current, &c->state);
      if (!(c->flags & kVideoCopying)) return finish(c);  // the cut ended in an earlier pack
      note_video_time(c, c->held);
      write_pack(c->held, &c->out, c->audio);
      pack_free(c->held);
      pack_list_write(c->inter_head, &c->out, c->audio);
      free_interleave_queue(c);
      c->held = c->current;
      c->current = nullptr;
      write_due_audio(c);
    } else {
      queue_other_pack(c, pack, true);
    }
  }
}

// The held pack has been scanned as the main pack and holds the start picture.
CutStatus begin_copy(PsCut* c) {
  detach_system_pack(c, c->current);
  start_audio(c);
  if (!start_output(c)) {
    free_all(c);
    return kCutOutputNotCreated;
  }
  if (!c->more) return end_of_input(c);
  return copy_loop(c);
}

CutStatus before_start_loop(PsCut* c) {
  for (;;) {
    if (report(c, cut_state_progress(&c->state)) != 0) {
      free_all(c);
      return kCutCancelled;
    }
    PackRecord* pack = read_next_pack(c);
    if (!pack) break;
    if (c->video_id == 0) {
      c->video_id = pack_video_stream_id(pack);
      cut_state_set_video_id(&c->state, c->video_id);
    }
    bool system = pack_has_system_header(pack);
    if (system) {
      pack_free(c->system);
      c->system = pack;
    }
    if (c->video_id != 0 && pack_has_stream(pack, c->video_id)) {
      c->current = pack;
      if (c->held) {
        c->flags = process_video_pack(c->held, c->current, &c->state);
        if (c->flags & kVideoCopying) return begin_copy(c);
        if (c->flags & kVideoSequenceHeader) {
          free_header_queue(c);
          push_header_pack(c, c->held);
        } else if (c->flags & kVideoHeaderGoesOn) {
          push_header_pack(c, c->held);
        } else {
          pack_free(c->held);
        }
        c->held = nullptr;
      }
      // The packs without video read before this one lie in front of the new held pack.
      free_interleave_queue(c);
      c->held = c->current;
      c->current = nullptr;
      detach_system_pack(c, c->held);
    } else if (!system) {
      queue_other_pack(c, pack, false);
    }
    if (c->state.phase == kPhaseDone) break;  // the input's own sequence end came first
  }
  // The input has ended: the held pack has been scanned only as a continuation so far, and the
  // start picture may lie in it.
  if (c->held && c->state.phase != kPhaseDone) {
    c->flags = process_video_pack(c->held, nullptr, &c->state);
    if (c->flags & kVideoCopying) {
      c->more = false;
      return begin_copy(c);
    }
  }
  free_all(c);
  if (c->out_of_memory) return kCutOutOfMemory;
  return c->state.no_start_in_range ? kCutNoIFrameInRange : kCutNoStart;
}

}  // namespace

int32_t ps_cutter_open(const char* path, CutterOps* ops) {
  if (!ops) return 0;
  StreamReader* reader = sr_open(path);
  if (!reader) return 0;
  sr_seek(reader, 0, 0);
  ops->reader = reader;
  ops->cut = ps_cut;
  ops->close = ps_cutter_close;
  return 1;
}

void ps_cutter_close(CutterOps* ops) {
  if (!ops) return;
  sr_close(ops->reader);
  cutter_ops_reset(ops);
}

namespace {

// Whether clock reference a (27 MHz) stands before b, the 33-bit bases taken across their wrap.
bool clock_before(uint64_t a, uint64_t b) {
  const int64_t half = static_cast<int64_t>(kPtsWrap / 2);
  int64_t d = static_cast<int64_t>((a / 300 - b / 300) & (kPtsWrap - 1));
  if (d >= half) d -= static_cast<int64_t>(kPtsWrap);
  return d < 0 || (d == 0 && a % 300 < b % 300);
}

}  // namespace

bool write_pack(PackRecord* pack, CutOutput* out, AudioEdgeTable* table) {
  if (!pack || !out || !out->stream) return true;
  bool has_audio = false;
  bool has_other = false;
  for (const ChunkNode* p = pack->packets; p; p = p->next) {
    if (cut_audio_packet(p->data, p->used))
      has_audio = true;
    else
      has_other = true;
  }
  if (pack->header) {
    // The clock never steps back: a pack the input stamped earlier than the one written before
    // it (multiplexers that stamp a pack with the time its first packet plays) goes out at the
    // clock of that one.
    if (out->position > 0 && clock_before(pack_get_scr(pack), out->last_scr)) pack_set_scr_only(pack, out->last_scr);
    out->last_scr = pack_get_scr(pack);
  }
  if (!out->without_audio || !has_audio) {
    record_pack_audio_offsets(pack, out->position, table);
    bool ok = chain_write(pack->header, out->stream) && chain_write(pack->packets, out->stream);
    out->position += static_cast<uint64_t>(pack_size(pack));
    if (!ok) out->failed = true;
    return ok;
  }
  // The audio goes by time, elsewhere: the pack without its audio packets, or not at all when
  // nothing else is left in it.
  if (!has_other && !pack_has_system_header(pack)) return true;
  bool ok = chain_write(pack->header, out->stream);
  out->position += static_cast<uint64_t>(chain_length(pack->header));
  for (const ChunkNode* p = pack->packets; p; p = p->next) {
    if (cut_audio_packet(p->data, p->used)) continue;
    ok = std::fwrite(p->data, 1, static_cast<size_t>(p->used), out->stream) ==
             static_cast<size_t>(p->used) && ok;
    out->position += static_cast<uint64_t>(p->used);
  }
  if (!ok) out->failed = true;
  return ok;
}

bool pack_list_write(PackListNode* head, CutOutput* out, AudioEdgeTable* table) {
  bool ok = true;
  for (; head; head = head->next) ok = write_pack(head->pack, out, table) && ok;
  return ok;
}

bool write_program_end_code(CutOutput* out) {
  static const uint8_t kEnd[4] = {0, 0, 1, 0xB9};
  if (!out || !out->stream) return false;
  bool ok = std::fwrite(kEnd, 1, 4, out->stream) == 4;
  out->position += 4;
  if (!ok) out->failed = true;
  return ok;
}

CutStatus ps_cut(CutterOps* ops, const char* output_path, int64_t first, int64_t end) {
  AudioEdgeTable table;
  return ps_cut_with_table(ops, output_path, first, end, &table, true);
}

CutStatus ps_cut_with_table(CutterOps* ops, const char* output_path, int64_t first, int64_t end,
                            AudioEdgeTable* table, bool trim) {
  if (!ops || !ops->reader || !output_path || !table) return kCutNoStart;
  PsCut* c = new (std::nothrow) PsCut{};
  if (!c) return kCutOutOfMemory;
  c->ops = ops;
  c->output_path = output_path;
  c->reader = ops->reader;
  c->audio = table;
  c->trim = trim;
  cut_state_init(&c->state, first, end);
  c->state.field_order = ops->field_order;
  c->state.leading_frames = leading_frames_ahead;
  c->state.leading_context = c;
  audio_edge_table_clear(table);
  read_unstamped_clock(c);
  sr_seek(c->reader, 0, 0);
  look_for_next_pack(c);
  CutStatus status = before_start_loop(c);
  if (status == kCutNoStart && c->damaged) status = kCutInputDamaged;
  discard_failed_output(output_path, c->removable, status);
  cut_audio_close(c->audio_by_time);
  delete c;
  return status;
}
